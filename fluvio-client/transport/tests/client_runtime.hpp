// The client side of a transport test: its own io_context on its own
// threads, as the cluster client runs in the daemon.
#pragma once

#include "testing/client_runtime.hpp"

namespace transport_test {

using ClientRuntime = ::testbed::ClientRuntime;

}  // namespace transport_test

// The transport hands response bodies around as the codec's shared bytes, so
// a frame read from the socket reaches the decoder, and record values the
// consumer, without a copy.
#pragma once

#include "fluvio/codec/bytes.hpp"

namespace fluvio::transport {
using Bytes = fluvio::codec::Bytes;
}

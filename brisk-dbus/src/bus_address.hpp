#pragma once

#include <string>

namespace brisk_dbus {

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS when it is set and valid
// UTF-8, else the standard socket. Read anew on every call, so each start
// attempt sees the current environment.
std::string system_bus_address();

}  // namespace brisk_dbus

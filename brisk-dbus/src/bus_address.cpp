#include "bus_address.hpp"

#include <cstdlib>

#include "brisk_dbus/dbus_service.hpp"
#include "platform/utf8.hpp"

namespace brisk_dbus {

std::string system_bus_address() {
  const char* value = std::getenv(kBusAddressVariable);
  // A value that is not valid UTF-8 is no address: lossy repair would change it.
  if (value != nullptr && platform::utf8_valid(value)) return value;
  return kDefaultBusAddress;
}

}  // namespace brisk_dbus

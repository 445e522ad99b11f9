#pragma once

#include <string>

namespace brisk_dbus {

// The element describing org.veridane.Claiming1, six lines indented from
// the given depth in steps of two spaces.
std::string claiming_interface_xml(int depth);

// The whole introspection document of /org/veridane/Claiming: the standard
// interfaces the connection answers, then ours. sd-bus would generate its own
// layout, so the object answers Introspect with this text itself.
const std::string& claiming_object_xml();

}  // namespace brisk_dbus

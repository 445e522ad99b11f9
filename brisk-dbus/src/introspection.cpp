/*
 * Builds the XML a caller gets when it introspects the claiming object. claiming_object_xml()
 * joins a fixed header, the standard interfaces and the element from claiming_interface_xml(),
 * then closes the node. Our own element is indented through line(), while the standard ones carry
 * their spaces in the literals, so a change of layout touches both. The text is not derived from
 * the code that answers the calls, so a changed method signature has to be changed here as well.
 */
#include "introspection.hpp"

#include <fmt/format.h>

#include "brisk_dbus/dbus_service.hpp"

namespace brisk_dbus {

namespace {

// The depth must not be negative: the cast would turn -1 into a huge count and append would throw.
void line(std::string& out, int depth, std::string_view text) {
  out.append(static_cast<std::size_t>(depth), ' ');
  out.append(text);
  out.push_back('\n');
}

}  // namespace

// With d = 2 the interface tags get 2 spaces, the method tags 4 and the arguments 6.
std::string claiming_interface_xml(int d) {
  std::string out;
  line(out, d, fmt::format("<interface name=\"{}\">", kInterface));
  line(out, d + 2, "<method name=\"UpdateChallenge\">");
  line(out, d + 4, "<arg name=\"name\" type=\"s\" direction=\"in\"/>");
  line(out, d + 4, "<arg type=\"s\" direction=\"out\"/>");
  line(out, d + 2, "</method>");
  line(out, d, "</interface>");
  return out;
}

const std::string& claiming_object_xml() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language runs this initialiser once even when threads race to it.
  static const std::string xml = [] {
    std::string out =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n";
    // The standard interfaces, in the same layout as ours.
    out +=
        "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
        "    <method name=\"Ping\">\n"
        "    </method>\n"
        "    <method name=\"GetMachineId\">\n"
        "      <arg type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "    <method name=\"Introspect\">\n"
        "      <arg type=\"s\" direction=\"out\"/>\n"
        "    </method>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "    <method name=\"Get\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg type=\"v\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <method name=\"Set\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <method name=\"GetAll\">\n"
        "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
        "    </method>\n"
        "    <signal name=\"PropertiesChanged\">\n"
        "      <arg name=\"interface_name\" type=\"s\"/>\n"
        "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
        "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
        "    </signal>\n"
        "  </interface>\n";
    out += claiming_interface_xml(2);
    out += "</node>\n";
    return out;
  }();
  return xml;
}

}  // namespace brisk_dbus

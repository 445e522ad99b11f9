/*
 * Turns an AdminError into text, either for users (display) or as a debug form. The error is a
 * variant: a missing resource with its name, or a code with an optional text. Both paths test for
 * NoResourceFound first and treat the rest as Code.
 */
#include "fluvio/codec/admin_error.hpp"

namespace fluvio::codec {

namespace {

// Returns nullptr for kinds without a wording of their own, which sends display() on to its next
// source.
const char* fixed_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TopicNotFound: return "Topic not found";
    case ErrorKind::TopicAlreadyExists: return "Topic already exists";
    case ErrorKind::TopicInvalidName:
      return "Invalid topic name: topic name may only include lowercase letters (a-z), numbers "
             "(0-9), and hyphens (-).";
    case ErrorKind::ManagedConnectorNotFound: return "Connector not found";
    case ErrorKind::ManagedConnectorAlreadyExists: return "Connector already exists";
    case ErrorKind::SmartModuleNotFound: return "SmartModule not found";
    case ErrorKind::TableFormatNotFound: return "TableFormat not found";
    case ErrorKind::TableFormatAlreadyExists: return "TableFormat already exists";
    case ErrorKind::MirrorNotFound: return "Mirror not found";
    default: return nullptr;
  }
}

}  // namespace

std::string AdminError::display() const {
  if (const auto* n = std::get_if<NoResourceFound>(&v_)) return "No resource found: " + n->name;
  const auto& c = std::get<Code>(v_);
  // Fixed wording outranks the attached text: TopicNotFound with the text "x" still shows "Topic
  // not found". The code's own display comes last.
  if (const char* fixed = fixed_text(c.code.kind())) return fixed;
  if (c.text) return *c.text;
  return c.code.display();
}

void AdminError::debug_to(DebugOut& out) const {
  if (const auto* n = std::get_if<NoResourceFound>(&v_)) {
    // Qualified with codec:: because the member debug_to hides the free functions of that name.
    out.tuple("NoResourceFound").entry([&](DebugOut& o) { codec::debug_to(o, n->name); }).finish();
    return;
  }
  const auto& c = std::get<Code>(v_);
  out.tuple("Code")
      .entry([&](DebugOut& o) { codec::debug_to(o, c.code); })
      .entry([&](DebugOut& o) { codec::debug_to(o, c.text); })
      .finish();
}

std::string AdminError::debug() const {
  DebugOut out(false);
  debug_to(out);
  return out.take();
}

std::string AdminError::debug_pretty() const {
  DebugOut out(true);
  debug_to(out);
  return out.take();
}

}  // namespace fluvio::codec

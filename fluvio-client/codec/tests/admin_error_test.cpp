// Texts and debug forms of the administration errors.
#include "fluvio/codec/admin_error.hpp"

#include <gtest/gtest.h>

using namespace fluvio::codec;

// Shows when the optional message counts. A kind with an administration text of its own, such as
// TopicNotFound, gives that text with or without "x". OffsetOutOfRange has none, so the message is
// shown if there is one, and the error code's own text if not.
TEST(AdminError, Texts) {
  struct Case {
    AdminError error;
    const char* text;
  };
  // Keep both TopicNotFound rows and both OffsetOutOfRange rows: each pair differs only in the
  // message, and one half alone would not show which text takes precedence. The
  // SmartModuleNotFound row also shows that the payload name "sm" is left out.
  const Case cases[] = {
      {AdminError::code(ErrorCode(ErrorKind::TopicNotFound), "x"), "Topic not found"},
      {AdminError::code(ErrorCode(ErrorKind::TopicNotFound)), "Topic not found"},
      {AdminError::code(ErrorCode(ErrorKind::TopicAlreadyExists), "x"), "Topic already exists"},
      {AdminError::code(ErrorCode(ErrorKind::TopicInvalidName)),
       "Invalid topic name: topic name may only include lowercase letters (a-z), numbers (0-9), "
       "and hyphens (-)."},
      {AdminError::code(ErrorCode(ErrorKind::ManagedConnectorNotFound)), "Connector not found"},
      // Not the error code's own text, which is that of ManagedConnectorError.
      {AdminError::code(ErrorCode(ErrorKind::ManagedConnectorAlreadyExists)),
       "Connector already exists"},
      {AdminError::code(ErrorCode(ErrorKind::SmartModuleNotFound, error_payload::Name{"sm"}), "x"),
       "SmartModule not found"},
      {AdminError::code(ErrorCode(ErrorKind::TableFormatNotFound)), "TableFormat not found"},
      {AdminError::code(ErrorCode(ErrorKind::TableFormatAlreadyExists)),
       "TableFormat already exists"},
      {AdminError::code(ErrorCode(ErrorKind::MirrorNotFound), "x"), "Mirror not found"},
      {AdminError::code(ErrorCode(ErrorKind::OffsetOutOfRange), "x"), "x"},
      {AdminError::code(ErrorCode(ErrorKind::OffsetOutOfRange)), "Offset out of range"},
      {AdminError::code(ErrorCode::other("boom")), "Other error: boom"},
      {AdminError::no_resource_found("t1"), "No resource found: t1"},
  };
  // Several rows expect the same text, so the debug form is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
}

TEST(AdminError, DebugForms) {
  auto code = AdminError::code(ErrorCode(ErrorKind::TopicNotFound), "x");
  EXPECT_EQ(code.debug(), "Code(TopicNotFound, Some(\"x\"))");
  // "o" is the payload inside the code and None is the absent message; the two must not be mixed
  // up.
  EXPECT_EQ(AdminError::code(ErrorCode::other("o")).debug(), "Code(Other(\"o\"), None)");
  EXPECT_EQ(AdminError::no_resource_found("t1").debug(), "NoResourceFound(\"t1\")");
  // The pretty form indents by four spaces per level and ends each nested value with a comma, the
  // one inside Some included.
  EXPECT_EQ(code.debug_pretty(),
            "Code(\n"
            "    TopicNotFound,\n"
            "    Some(\n"
            "        \"x\",\n"
            "    ),\n"
            ")");
  EXPECT_EQ(AdminError::no_resource_found("t1").debug_pretty(), "NoResourceFound(\n    \"t1\",\n)");
}

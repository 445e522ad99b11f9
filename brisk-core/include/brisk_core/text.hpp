// Text checks shared by the configuration and the command line: values that
// reach us from files, the environment and argv are bytes, but every setting
// is a UTF-8 text.
#pragma once

#include <string_view>

namespace brisk_core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Removes leading and trailing Unicode white space (the White_Space property,
// line ends included). Bytes that do not decode stop the trimming.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace brisk_core

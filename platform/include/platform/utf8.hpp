// UTF-8 repair for text that comes from outside (file names, peers' bytes).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Replaces every invalid UTF-8 sequence of `bytes` by U+FFFD: a sequence that
// breaks off is replaced once, up to the byte where it broke, and reading
// resumes there (the usual "maximal subpart" rule).
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform

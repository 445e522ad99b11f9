// Shared by the codec fuzz targets: a log sink that formats every event and
// keeps none, so that the trace paths run too, and a bound on what a decoded
// value may hold relative to its input.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "platform/log.hpp"

namespace codec_fuzz {

class DiscardSink : public platform::log::Sink {
 public:
  void write(const platform::log::Record&) override {}
};

inline void install_sink() {
  static const bool installed = [] {
    platform::log::set_sink(std::make_shared<DiscardSink>());
    return true;
  }();
  (void)installed;
}

// Every decoded element consumed at least one byte of the input.
inline void check_bounded(std::size_t elements, std::size_t input_size) {
  if (elements > input_size) std::abort();
}

}  // namespace codec_fuzz

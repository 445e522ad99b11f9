// TEMPORARY stand-in for the bridge messages until they land.
#pragma once
#include <string>
#include <variant>

namespace brisk_core {
struct CodeChallenge {
  std::string text;
};
struct TalvikMessage {};
struct PeriodicResult {};
using FluvioEvent = std::variant<TalvikMessage, PeriodicResult, CodeChallenge>;
}  // namespace brisk_core

// The error of the cluster administration interface: a request to the
// controller that failed with an error code (and maybe a text from the
// controller), or a named object the controller does not have. The daemon
// issues no administration request; the type is part of the client error.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "fluvio/codec/error_code.hpp"

namespace fluvio::codec {

class AdminError {
 public:
  struct Code {
    ErrorCode code;
    std::optional<std::string> text;  // from the controller
    friend bool operator==(const Code&, const Code&) = default;
  };
  struct NoResourceFound {
    std::string name;
    friend bool operator==(const NoResourceFound&, const NoResourceFound&) = default;
  };

  AdminError(Code c) : v_(std::move(c)) {}             // NOLINT: implicit by design
  AdminError(NoResourceFound n) : v_(std::move(n)) {}  // NOLINT
  static AdminError code(ErrorCode c, std::optional<std::string> text = std::nullopt) {
    return Code{std::move(c), std::move(text)};
  }
  static AdminError no_resource_found(std::string name) { return NoResourceFound{std::move(name)}; }

  const std::variant<Code, NoResourceFound>& value() const { return v_; }

  // A fixed text for the codes the administration interface names, whatever
  // the controller said; otherwise the controller's text, or the code's own.
  std::string display() const;
  // Code(TopicNotFound, Some("x")), NoResourceFound("t1"); the pretty form
  // puts each payload on its own indented line.
  std::string debug() const;
  std::string debug_pretty() const;

  friend bool operator==(const AdminError&, const AdminError&) = default;

 private:
  void debug_to(DebugOut& out) const;
  std::variant<Code, NoResourceFound> v_;
};

}  // namespace fluvio::codec

// The error of the cluster glue. Only its text form is ever shown: the
// variant's prefix followed by the text of the underlying failure.
#pragma once

#include <string>
#include <utility>

namespace brisk_fluvio {

class FluvioLinkError {
 public:
  enum class Kind { MessageSend, Consumer };

  // Every failure of publishing one message.
  static FluvioLinkError message_send(std::string cause) {
    return {Kind::MessageSend, std::move(cause)};
  }
  // A failure to open the command consumer.
  static FluvioLinkError consumer(std::string cause) { return {Kind::Consumer, std::move(cause)}; }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  // "Unable to send message to topic: ..." or "Consumer Error: ..."
  std::string display() const {
    return (kind_ == Kind::MessageSend ? "Unable to send message to topic: " : "Consumer Error: ") +
           cause_;
  }

  friend bool operator==(const FluvioLinkError&, const FluvioLinkError&) = default;

 private:
  FluvioLinkError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;
};

}  // namespace brisk_fluvio

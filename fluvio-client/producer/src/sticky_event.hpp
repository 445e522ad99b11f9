// StickyEvent: the end signal of a partition task. Once set it stays set
// and wakes every wait.
//
// Its wait is a select branch that traces which look at the flag found it
// set: the one made before any listener exists ("before, flag is set"), or
// the one made right after the listener was registered ("after flag is
// set": the set came in between). A wait woken by a set while it listened
// says nothing, nor does any later look of the same wait.
//
// Threads: set() from any thread; a wait belongs to the one select that
// polls it.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "accumulator.hpp"
#include "platform/event.hpp"
#include "platform/log.hpp"
#include "platform/waiter.hpp"

namespace fluvio::producer {

class StickyEvent {
  using Flag = decltype(std::declval<const platform::Event&>().select_branch());

 public:
  void set() { flag_.set(); }
  bool is_set() const { return flag_.is_set(); }

  class Wait {
   public:
    using value_type = std::monostate;
    Wait(Flag flag, platform::log::Span span) : flag_(std::move(flag)), span_(std::move(span)) {}

    std::optional<value_type> try_take() {
      if (!flag_.try_take()) return std::nullopt;
      if (!listened_) BRISK_TRACE_S(span_, kProducerTarget, "before, flag is set");
      return value_type{};
    }
    // The flag's own watch registers the listener and looks at the flag
    // under one lock: a set just before it is seen here, one just after it
    // fires the listener. Either way the wait has passed its first look,
    // so the select's next try_take says nothing.
    bool watch(const platform::WaiterPtr& w, const boost::asio::any_io_executor& ex) {
      const bool set = flag_.watch(w, ex);
      if (set && !listened_) BRISK_TRACE_S(span_, kProducerTarget, "after flag is set");
      listened_ = true;
      return set;
    }
    void unwatch(const platform::WaiterPtr& w) { flag_.unwatch(w); }

   private:
    Flag flag_;
    platform::log::Span span_;
    bool listened_ = false;
  };

  // A wait whose trace lines are made in `span`.
  Wait wait(platform::log::Span span) const { return Wait(flag_.select_branch(), std::move(span)); }

 private:
  platform::Event flag_;
};

}  // namespace fluvio::producer

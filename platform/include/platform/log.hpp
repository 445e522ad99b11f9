// Structured logging: every event has a level, a target naming the module
// that emitted it, the source file and line, a message and typed fields.
// There is no level filter; every event reaches the process-wide sink.
//
//   BRISK_INFO("brisk_core::talvik", "Received request: {}", req.debug());
//   BRISK_WARN_F("brisk_core::init", (platform::log::Fields{{"attempt", "3"}}), "...");
//
// Spans: an operation runs inside spans (a name, a level, fields) and every
// record it makes carries them. A Span value is the whole chain, outermost
// first; it is an immutable shared node, cheap to copy (one reference count),
// and is passed along explicitly rather than kept in a thread-local, since a
// coroutine resumes on whichever thread its executor picks. An operation takes
// its caller's Span (by value in a coroutine: a reference may dangle across a
// suspension), extends it with child() and logs through the _S macros:
//
//   using platform::log::Fields; using platform::log::Level; using platform::log::Span;
//   asio::awaitable<void> send(Span parent, int32_t id) {
//     auto span = parent.child("send", Level::Info, {{"correlation_id", std::to_string(id)}});
//     BRISK_DEBUG_S(span, "fluvio_socket::multiplexing", "sending");
//     co_await step(span);  // the callee extends `span` in turn
//     BRISK_TRACE_SF(span, "fluvio_socket::multiplexing", (Fields{{"n", "1"}}), "done");
//   }
//
// A record made inside spans carries each span field like one of its own;
// where two share a name the inner span's wins, and the record's own field
// above all. The span names, outermost first joined by ":", go in the field
// `SPAN`. Span() is "inside no span"; the plain macros log outside any span.
// Deep synchronous helpers that log with the plain macros (the wire codec)
// are put inside a span by a SpanScope around the call (never across a
// co_await). A CaptureSink (log_capture.hpp) keeps the span path and the carried span
// fields of each record too: CapturedRecord::field(name) reads either.
//
// The macros format a record only while a sink is installed, so hot paths
// need no check of their own (see BRISK_LOG_F).
//
// Threads: every macro, emit() and Span may be used from any thread; Span
// values are immutable. set_sink() runs before other threads start; the
// sink's write() is called from every thread at once and serialises itself.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);
// Journal priorities: error 3, warn 4, info 5, debug 6, trace 7.
int priority(Level level);

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

class Span {
 public:
  Span() = default;

  // This chain with one more span inside it.
  Span child(std::string_view name, Level level, Fields fields = {}) const;
  // The same for hot paths: while no sink is installed (no record would be
  // kept) this chain comes back unchanged and `make_fields` is not called.
  template <class MakeFields>
  Span child_lazy(std::string_view name, Level level, MakeFields&& make_fields) const;

  bool empty() const { return node_ == nullptr; }
  // The innermost span's name, level and fields (empty(): "", Trace, none).
  std::string_view name() const;
  Level level() const;
  const Fields& fields() const;
  std::size_t depth() const;

  // The span names, outermost first, joined by ":" ("" outside every span).
  std::string path() const;
  void append_path(std::string& out) const;

  // Calls `f(const Field&)` for every span field that a record with the
  // fields `own` carries: outermost span first, each in its own order,
  // leaving out a field whose name an inner span or `own` also has.
  template <class F>
  void for_each_field(const Fields& own, F&& f) const {
    if (node_) visit(node_.get(), own, f);
  }
  Fields carried_fields(const Fields& own) const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string name;
    Level level;
    Fields fields;
    std::size_t depth;
  };

  static bool shadowed(const Node* innermost, const Node* at, const Fields& own,
                       std::string_view name);

  template <class F>
  void visit(const Node* n, const Fields& own, F& f) const {
    if (n->parent) visit(n->parent.get(), own, f);
    for (const auto& field : n->fields) {
      if (!shadowed(node_.get(), n, own, field.name)) f(field);
    }
  }

  std::shared_ptr<const Node> node_;
};

namespace detail {
// Set while a sink is installed (see set_sink).
extern std::atomic<bool> g_enabled;
}  // namespace detail

// True while a sink is installed. A cheap check for hot paths (the wire
// codec traces every primitive) so that they skip formatting events that
// would be dropped anyway; it filters nothing that a sink would receive.
inline bool enabled() { return detail::g_enabled.load(std::memory_order_relaxed); }

template <class MakeFields>
Span Span::child_lazy(std::string_view name, Level level, MakeFields&& make_fields) const {
  if (!enabled()) return *this;
  return child(name, level, std::forward<MakeFields>(make_fields)());
}

// Puts the records of a stretch of code that never suspends inside `span`
// without passing it down: deep synchronous helpers (the wire codec traces
// every primitive) log with the plain macros, and a record made without a
// span of its own, on this thread while the scope lives, gets `span`. Never
// let a scope live across a co_await: the coroutine may resume on another
// thread, and this thread would go on logging inside the wrong operation.
class SpanScope {
 public:
  explicit SpanScope(const Span& span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  const Span* previous_;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  unsigned line;
  std::string message;
  Fields fields;
  // The spans the record was made in; null: none. Valid during write() only.
  const Span* span = nullptr;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; implementations serialise themselves.
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (nullptr: events are dropped). Install it
// before any other thread starts; the sink stays alive until replaced.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

void emit(Record record);

// The message of a record. A text the caller made whole and hands over
// ("{}" with one std::string rvalue) becomes the message as it is: formatted,
// a command's megabyte would be copied twice more into fresh pages (fmt's
// buffer, then the string made from it).
template <class... Args>
std::string format_message(fmt::format_string<Args...> format, Args&&... args) {
  if constexpr (sizeof...(Args) == 1 &&
                (std::is_same_v<Args, std::string> && ...)) {  // an rvalue: Args is no reference
    const fmt::string_view text = format;
    if (std::string_view(text.data(), text.size()) == "{}") return std::string(std::move(args)...);
  }
  return fmt::format(format, std::forward<Args>(args)...);
}

template <class... Args>
void emit(Level level, std::string_view target, std::string_view file, unsigned line, Fields fields,
          fmt::format_string<Args...> format, Args&&... args) {
  emit(Record{level, target, file, line, format_message(format, std::forward<Args>(args)...),
              std::move(fields)});
}

template <class... Args>
void emit(Level level, std::string_view target, std::string_view file, unsigned line,
          const Span& span, Fields fields, fmt::format_string<Args...> format, Args&&... args) {
  emit(Record{level, target, file, line, format_message(format, std::forward<Args>(args)...),
              std::move(fields), span.empty() ? nullptr : &span});
}

}  // namespace platform::log

// Every record is formatted (and its fields and arguments evaluated) only
// while a sink is installed: without one it would be dropped after the work.
// So no call site needs a check of its own, and an argument must not be an
// expression whose side effect the caller relies on.
#define BRISK_LOG_F(level, target, fields, ...)                                      \
  do {                                                                               \
    if (::platform::log::enabled())                                                  \
      ::platform::log::emit(level, target, __FILE__, __LINE__, fields, __VA_ARGS__); \
  } while (0)
#define BRISK_LOG(level, target, ...) \
  BRISK_LOG_F(level, target, ::platform::log::Fields{}, __VA_ARGS__)

#define BRISK_ERROR(target, ...) BRISK_LOG(::platform::log::Level::Error, target, __VA_ARGS__)
#define BRISK_WARN(target, ...) BRISK_LOG(::platform::log::Level::Warn, target, __VA_ARGS__)
#define BRISK_INFO(target, ...) BRISK_LOG(::platform::log::Level::Info, target, __VA_ARGS__)
#define BRISK_DEBUG(target, ...) BRISK_LOG(::platform::log::Level::Debug, target, __VA_ARGS__)
#define BRISK_TRACE(target, ...) BRISK_LOG(::platform::log::Level::Trace, target, __VA_ARGS__)

#define BRISK_ERROR_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Error, target, fields, __VA_ARGS__)
#define BRISK_WARN_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Warn, target, fields, __VA_ARGS__)
#define BRISK_INFO_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Info, target, fields, __VA_ARGS__)
#define BRISK_DEBUG_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Debug, target, fields, __VA_ARGS__)
#define BRISK_TRACE_F(target, fields, ...) \
  BRISK_LOG_F(::platform::log::Level::Trace, target, fields, __VA_ARGS__)

// The same inside spans: the first argument is the Span the record is made in.
#define BRISK_LOG_SF(level, span, target, fields, ...)                                     \
  do {                                                                                     \
    if (::platform::log::enabled())                                                        \
      ::platform::log::emit(level, target, __FILE__, __LINE__, span, fields, __VA_ARGS__); \
  } while (0)
#define BRISK_LOG_S(level, span, target, ...) \
  BRISK_LOG_SF(level, span, target, ::platform::log::Fields{}, __VA_ARGS__)

#define BRISK_ERROR_S(span, target, ...) \
  BRISK_LOG_S(::platform::log::Level::Error, span, target, __VA_ARGS__)
#define BRISK_WARN_S(span, target, ...) \
  BRISK_LOG_S(::platform::log::Level::Warn, span, target, __VA_ARGS__)
#define BRISK_INFO_S(span, target, ...) \
  BRISK_LOG_S(::platform::log::Level::Info, span, target, __VA_ARGS__)
#define BRISK_DEBUG_S(span, target, ...) \
  BRISK_LOG_S(::platform::log::Level::Debug, span, target, __VA_ARGS__)
#define BRISK_TRACE_S(span, target, ...) \
  BRISK_LOG_S(::platform::log::Level::Trace, span, target, __VA_ARGS__)

#define BRISK_ERROR_SF(span, target, fields, ...) \
  BRISK_LOG_SF(::platform::log::Level::Error, span, target, fields, __VA_ARGS__)
#define BRISK_WARN_SF(span, target, fields, ...) \
  BRISK_LOG_SF(::platform::log::Level::Warn, span, target, fields, __VA_ARGS__)
#define BRISK_INFO_SF(span, target, fields, ...) \
  BRISK_LOG_SF(::platform::log::Level::Info, span, target, fields, __VA_ARGS__)
#define BRISK_DEBUG_SF(span, target, fields, ...) \
  BRISK_LOG_SF(::platform::log::Level::Debug, span, target, fields, __VA_ARGS__)
#define BRISK_TRACE_SF(span, target, fields, ...) \
  BRISK_LOG_SF(::platform::log::Level::Trace, span, target, fields, __VA_ARGS__)

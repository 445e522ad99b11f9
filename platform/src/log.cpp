/*
 * Hands log records from any thread to one process-wide sink and keeps the chain of spans that
 * gives a record its context. emit() fills in the thread's current span where the record has none,
 * takes its own reference to the sink and writes on the calling thread; without a sink the record
 * is discarded. Spans are immutable nodes that own their parents, so a child keeps its whole chain
 * alive. The capture sink stores copies under its mutex and answers queries from them.
 */
#include "platform/log.hpp"

#include <atomic>

#include "platform/log_capture.hpp"

namespace platform::log {

// Only a hint that a sink is set: emit() tests the sink pointer itself, so a stale value here
// can't cause a call through null.
std::atomic<bool> detail::g_enabled{false};

namespace {
// The sink is read on every event from any thread; atomic shared_ptr access
// keeps a replacement safe while events are in flight.
std::shared_ptr<Sink> g_sink;
// Not owned: the span given to a SpanScope must outlive that scope.
thread_local const Span* t_scope = nullptr;
}  // namespace

// An empty span hides the outer one instead of inheriting it. Scopes must end in reverse order on
// the thread that opened them, since each restores what it found.
SpanScope::SpanScope(const Span& span) : previous_(t_scope) {
  t_scope = span.empty() ? nullptr : &span;
}
SpanScope::~SpanScope() { t_scope = previous_; }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

// Depends on the numeric values of Level: reordering its enumerators changes the priorities.
int priority(Level level) { return 3 + static_cast<int>(level); }

void set_sink(std::shared_ptr<Sink> s) {
  detail::g_enabled.store(s != nullptr, std::memory_order_relaxed);
  std::atomic_store(&g_sink, std::move(s));
}
std::shared_ptr<Sink> sink() { return std::atomic_load(&g_sink); }

Span Span::child(std::string_view name, Level level, Fields fields) const {
  Span s;
  // A root has depth 1, an empty span 0; append_path() sizes its array from this.
  s.node_ = std::make_shared<const Node>(
      Node{node_, std::string(name), level, std::move(fields), node_ ? node_->depth + 1 : 1});
  return s;
}

std::string_view Span::name() const { return node_ ? std::string_view(node_->name) : ""; }
Level Span::level() const { return node_ ? node_->level : Level::Trace; }
const Fields& Span::fields() const {
  static const Fields none;
  return node_ ? node_->fields : none;
}
std::size_t Span::depth() const { return node_ ? node_->depth : 0; }

std::string Span::path() const {
  std::string out;
  append_path(out);
  return out;
}

void Span::append_path(std::string& out) const {
  // Walk inward from the outermost node: collect the chain first.
  const Node* chain[32];
  std::vector<const Node*> deep;
  std::size_t n = depth();
  const Node** nodes = chain;
  if (n > std::size(chain)) {
    deep.resize(n);
    nodes = deep.data();
  }
  std::size_t i = n;
  // Parents are reached innermost first, so the slots fill from the back: for a, b, c the depth is
  // 3, c lands in slot 2 and a in slot 0, giving "a:b:c".
  for (const Node* p = node_.get(); p; p = p->parent.get()) nodes[--i] = p;
  for (i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.append(nodes[i]->name);
  }
}

// Whether a field of this name is hidden by the record's own fields or by a span further in than
// `at`, which is itself not searched. `at` must be on the chain from `innermost`, or null to
// search all of it.
bool Span::shadowed(const Node* innermost, const Node* at, const Fields& own,
                    std::string_view name) {
  for (const auto& f : own) {
    if (f.name == name) return true;
  }
  for (const Node* p = innermost; p != at; p = p->parent.get()) {
    for (const auto& f : p->fields) {
      if (f.name == name) return true;
    }
  }
  return false;
}

Fields Span::carried_fields(const Fields& own) const {
  Fields out;
  for_each_field(own, [&](const Field& f) { out.push_back(f); });
  return out;
}

void emit(Record record) {
  if (!record.span) record.span = t_scope;
  // The local reference keeps a sink that is replaced meanwhile alive until its write returns.
  if (auto s = sink()) s->write(record);
}

void CaptureSink::write(const Record& r) {
  LockGuard lock(mu_);
  // The record holds views and a plain span pointer that may not outlive this call, so text, path
  // and span fields are all copied.
  CapturedRecord c{
      r.level, std::string(r.target), std::string(r.file), r.line, r.message, r.fields, {}, {}};
  if (r.span) {
    c.span = r.span->path();
    c.span_fields = r.span->carried_fields(r.fields);
  }
  records_.push_back(std::move(c));
}

// The record's own fields win over its span's. The pointer is into this record; null means no such
// field.
const std::string* CapturedRecord::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  for (const auto& f : span_fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::vector<CapturedRecord> CaptureSink::records() const {
  LockGuard lock(mu_);
  return records_;
}

std::vector<std::string> CaptureSink::messages() const {
  LockGuard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureSink::messages(Level level) const {
  LockGuard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.level == level) out.push_back(r.message);
  return out;
}

std::size_t CaptureSink::count(Level level, std::string_view message) const {
  LockGuard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : records_) n += r.level == level && r.message == message;
  return n;
}

bool CaptureSink::contains(Level level, std::string_view message) const {
  return count(level, message) > 0;
}

void CaptureSink::clear() {
  LockGuard lock(mu_);
  records_.clear();
}

// Replaces the current sink for the whole process and leaves the new one in place.
std::shared_ptr<CaptureSink> CaptureSink::install() {
  auto s = std::make_shared<CaptureSink>();
  set_sink(s);
  return s;
}

}  // namespace platform::log

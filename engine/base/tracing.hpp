#pragma once

// The engine's structured logging: events (level, target, message, named fields) and spans
// whose attributes may be recorded after the span was opened. With no sink installed every
// call costs one relaxed atomic load. Tests install a CapturingSink; QUORVEL_LOG installs a
// stderr sink (see install_sink_from_env). Every sink receives messages, field values and
// span attributes with the registered credentials already replaced (engine/base/redaction.hpp).

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::trace {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct FieldView {
  std::string_view name;
  std::string_view value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::uint64_t span_id = 0;  // 0: emitted outside any span

  // The value of the named field, if the event has one.
  std::optional<std::string> field(std::string_view name) const;
};

struct SpanAttribute {
  std::string name;
  std::optional<std::string> value;  // declared but empty until recorded
};

struct SpanData {
  std::uint64_t id = 0;
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<SpanAttribute> attributes;
  bool closed = false;

  const SpanAttribute* attribute(std::string_view name) const;
};

// Receives everything the engine emits. Called from any thread; implementations lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_open(const SpanData& span) {}
  virtual void on_span_record(std::uint64_t span_id, std::string_view name,
                              std::string_view value) {}
  virtual void on_span_close(std::uint64_t span_id) {}
};

// Installs the process-wide sink (nullptr removes it) and returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Installs a stderr sink filtered by QUORVEL_LOG ("info", "quorvel_executor=debug,warn", ...)
// when that variable is set; does nothing otherwise.
void install_sink_from_env();

namespace detail {
extern std::atomic<bool> g_active;
std::shared_ptr<Sink> current_sink();
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (!detail::g_active.load(std::memory_order_relaxed)) return false;
  auto sink = detail::current_sink();
  return sink && sink->enabled(level, target);
}

void emit_to(const std::shared_ptr<Sink>& sink, Level level, std::string_view target,
             std::string message, std::initializer_list<FieldView> fields,
             std::uint64_t span_id = 0);

// Emits one event. Callers that build an expensive message check enabled() first.
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<FieldView> fields = {}) {
  if (!detail::g_active.load(std::memory_order_relaxed)) return;
  auto sink = detail::current_sink();
  if (sink && sink->enabled(level, target)) {
    emit_to(sink, level, target, std::string(message), fields);
  }
}

// An open span. Attributes recorded on a span that no sink saw opened are dropped.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>
           attributes);
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  void record(std::string_view name, std::string_view value);
  // Emits an event inside this span under the span's target.
  void event(Level level, std::string_view message, std::initializer_list<FieldView> fields = {});
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<Sink> sink_;
  std::uint64_t id_ = 0;
  std::string target_;
};

// Keeps everything in memory for tests to inspect.
class CapturingSink : public Sink {
 public:
  explicit CapturingSink(Level min_level = Level::Trace) : min_level_(min_level) {}

  bool enabled(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;
  void on_span_open(const SpanData& span) override;
  void on_span_record(std::uint64_t span_id, std::string_view name,
                      std::string_view value) override;
  void on_span_close(std::uint64_t span_id) override;

  std::vector<Event> events() const;
  std::vector<SpanData> spans() const;
  // Events whose message equals `message`.
  std::vector<Event> find(std::string_view message) const;

 private:
  Level min_level_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<SpanData> spans_;
};

// Installs a sink for the lifetime of the object and restores the previous one afterwards.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace quorvel::trace

/*
 * Routes trace events and spans to one process-wide sink that set_sink can swap at run time. A
 * relaxed flag lets callers skip all work when no sink is set. The sink itself is read under a
 * mutex and held by shared_ptr, so a span or event keeps the sink it fetched even after a swap.
 * Messages, field values and span attribute values are redacted before any sink sees them. The
 * stderr sink is built from the QUORVEL_LOG spec.
 */
#include "engine/base/tracing.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "engine/base/redaction.hpp"

namespace quorvel::trace {

namespace detail {
std::atomic<bool> g_active{false};

namespace {
std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;
// Starting at 1 keeps real ids apart from the 0 a moved-from Span holds.
std::atomic<std::uint64_t> g_next_span{1};
}  // namespace

// The shared_ptr is copied under the lock, so the caller keeps the sink alive even if set_sink
// replaces it at the same time.
std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "?";
}

// Linear scan; when names repeat, the first field's value is returned.
std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// The pointer points into attributes and stays valid only while this SpanData lives and its vector
// is not resized.
const SpanAttribute* SpanData::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Returns the previous sink. Passing null turns tracing off. The flag is stored under the same
// lock as the swap, so concurrent calls leave flag and sink in agreement.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(detail::g_sink_mu);
  detail::g_active.store(sink != nullptr, std::memory_order_relaxed);
  std::swap(detail::g_sink, sink);
  return sink;
}

// Does not check enabled; callers do. The target and field names are copied as they are, and only
// the message and field values are redacted.
void emit_to(const std::shared_ptr<Sink>& sink, Level level, std::string_view target,
             std::string message, std::initializer_list<FieldView> fields, std::uint64_t span_id) {
  Event ev{level, std::string(target), std::move(message), {}, span_id};
  redact_in_place(ev.message);
  ev.fields.reserve(fields.size());
  for (const auto& f : fields) {
    ev.fields.push_back({std::string(f.name), std::string(f.value)});
    redact_in_place(ev.fields.back().value);
  }
  sink->on_event(ev);
}

Span::Span(
    Level level, std::string_view target, std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> attributes)
    : target_(target) {
  // If no sink is set, or the sink is not enabled for this level and target, sink_ stays empty, so
  // record and close do nothing. target_ is still kept for event().
  if (!detail::g_active.load(std::memory_order_relaxed)) return;
  auto sink = detail::current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  SpanData data;
  data.id = detail::g_next_span.fetch_add(1, std::memory_order_relaxed);
  data.level = level;
  data.target = std::string(target);
  data.name = std::string(name);
  for (const auto& [key, value] : attributes) {
    data.attributes.push_back(
        {std::string(key), value ? std::optional<std::string>(std::string(*value)) : std::nullopt});
    // An attribute given as nullopt is declared without a value, so record can fill it later.
    if (auto& recorded = data.attributes.back().value) redact_in_place(*recorded);
  }
  sink->on_span_open(data);
  // sink_ and id_ are set only after on_span_open, so a sink never gets a close for a span it did
  // not see opened.
  sink_ = std::move(sink);
  id_ = data.id;
}

Span::Span(Span&& other) noexcept
    : sink_(std::move(other.sink_)),
      id_(std::exchange(other.id_, 0)),
      target_(std::move(other.target_)) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span this object held before is closed before it takes over the other's.
    if (sink_) sink_->on_span_close(id_);
    sink_ = std::move(other.sink_);
    id_ = std::exchange(other.id_, 0);
    target_ = std::move(other.target_);
  }
  return *this;
}

Span::~Span() {
  if (sink_) sink_->on_span_close(id_);
}

void Span::record(std::string_view name, std::string_view value) {
  if (!sink_) return;
  // Redacts a copy, leaving the caller's text untouched.
  std::string shown(value);
  redact_in_place(shown);
  sink_->on_span_record(id_, name, shown);
}

void Span::event(Level level, std::string_view message, std::initializer_list<FieldView> fields) {
  if (!detail::g_active.load(std::memory_order_relaxed)) return;
  // A span that did not open still emits, through whatever sink is current now, filtered by its
  // own target.
  auto sink = sink_ ? sink_ : detail::current_sink();
  if (sink && sink->enabled(level, target_)) {
    emit_to(sink, level, target_, std::string(message), fields, id_);
  }
}

bool CapturingSink::enabled(Level level, std::string_view) const { return level >= min_level_; }

void CapturingSink::on_event(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

void CapturingSink::on_span_open(const SpanData& span) {
  std::lock_guard lock(mu_);
  spans_.push_back(span);
}

// Only attributes declared when the span opened are updated; an unknown name is dropped.
void CapturingSink::on_span_record(std::uint64_t span_id, std::string_view name,
                                   std::string_view value) {
  std::lock_guard lock(mu_);
  for (auto& span : spans_) {
    if (span.id != span_id) continue;
    for (auto& attr : span.attributes) {
      if (attr.name == name) attr.value = std::string(value);
    }
  }
}

void CapturingSink::on_span_close(std::uint64_t span_id) {
  std::lock_guard lock(mu_);
  for (auto& span : spans_) {
    // The span is kept and only marked closed, so spans() still returns it.
    if (span.id == span_id) span.closed = true;
  }
}

std::vector<Event> CapturingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<SpanData> CapturingSink::spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

// Matches the message exactly, on its redacted text; fields are ignored.
std::vector<Event> CapturingSink::find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Event> found;
  for (const auto& e : events_) {
    if (e.message == message) found.push_back(e);
  }
  return found;
}

namespace {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Case-insensitive: "DEBUG" gives Debug, and "warning" is accepted as well as "warn".
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

// A target directive matches the target itself and everything below it ("a" covers "a::b").
bool target_matches(std::string_view directive, std::string_view target) {
  // For example, directive "net" matches "net" and "net::http" but not "network", because the next
  // two characters must be "::".
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

class StderrSink : public Sink {
 public:
  // The spec is comma-separated. "name=level" sets a level for a target and everything below it, a
  // bare level sets the default, and a bare name enables that target at Trace. A part whose level
  // after '=' is unknown is dropped. For example, "warn,engine::http=debug" gives a default of
  // Warn and engine::http at Debug.
  explicit StderrSink(std::string_view spec) {
    size_t pos = 0;
    // The <= makes sure the part after the last comma is read; pos then becomes size + 1, which
    // ends the loop.
    while (pos <= spec.size()) {
      size_t comma = spec.find(',', pos);
      if (comma == std::string_view::npos) comma = spec.size();
      std::string_view part = spec.substr(pos, comma - pos);
      pos = comma + 1;
      if (part.empty()) continue;
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        if (auto level = parse_level(part.substr(eq + 1))) {
          directives_.emplace_back(std::string(part.substr(0, eq)), *level);
        }
      } else if (auto level = parse_level(part)) {
        default_ = *level;
      } else {
        directives_.emplace_back(std::string(part), Level::Trace);
      }
    }
  }

  bool enabled(Level level, std::string_view target) const override {
    // The longest matching directive wins, as in the usual env-filter syntax.
    std::optional<Level> chosen;
    size_t best = 0;
    for (const auto& [name, min] : directives_) {
      // The >= lets a later directive of equal length override an earlier one. With a=info and
      // a::b=trace, target a::b::c takes Trace.
      if (target_matches(name, target) && name.size() >= best) {
        best = name.size();
        chosen = min;
      }
    }
    // When no directive matches and the spec had no bare level, nothing is enabled.
    auto min = chosen ? chosen : default_;
    return min && level >= *min;
  }

  void on_event(const Event& event) override {
    // The line is built before taking the lock, so only the write is serialised.
    std::string line =
        fmt::format("{:>5} {}: {}", level_name(event.level), event.target, event.message);
    for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, f.value);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::optional<Level> default_;
  std::vector<std::pair<std::string, Level>> directives_;
  std::mutex mu_;
};

}  // namespace

void install_sink_from_env() {
  const char* spec = std::getenv("QUORVEL_LOG");
  // An unset or empty QUORVEL_LOG leaves any sink already set in place.
  if (spec == nullptr || *spec == '\0') return;
  set_sink(std::make_shared<StderrSink>(spec));
}

}  // namespace quorvel::trace

// The sink behind `quorvel.log_to_python`: the engine's events and the close of each span are
// queued here, and a Python thread of the package takes them (`_log_take`) and hands them to
// `logging`. The engine's threads never call into Python.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "engine/base/tracing.hpp"
#include "engine/python/functions.hpp"

namespace quorvel::py {
namespace {

struct Entry {
  trace::Level level;
  std::string target;
  std::string message;
  std::vector<trace::Field> fields;
};

class QueueSink final : public trace::Sink {
 public:
  // Beyond this many waiting entries the oldest go: a reader that stalls must not make the
  // engine's memory grow without end.
  static constexpr std::size_t kMaxWaiting = 10000;

  explicit QueueSink(trace::Level min_level) : min_level_(min_level) {}

  bool enabled(trace::Level level, std::string_view) const override { return level >= min_level_; }

  void on_event(const trace::Event& event) override {
    push({event.level, event.target, event.message, event.fields});
  }

  void on_span_open(const trace::SpanData& span) override {
    std::lock_guard lock(mu_);
    spans_[span.id] = span;
  }

  void on_span_record(std::uint64_t span_id, std::string_view name,
                      std::string_view value) override {
    std::lock_guard lock(mu_);
    auto it = spans_.find(span_id);
    if (it == spans_.end()) return;
    for (auto& attribute : it->second.attributes) {
      if (attribute.name == name) attribute.value = std::string(value);
    }
  }

  // A span becomes one entry when it closes, with every attribute it has by then.
  void on_span_close(std::uint64_t span_id) override {
    trace::SpanData span;
    {
      std::lock_guard lock(mu_);
      auto it = spans_.find(span_id);
      if (it == spans_.end()) return;
      span = std::move(it->second);
      spans_.erase(it);
    }
    Entry entry{span.level, std::move(span.target), std::move(span.name), {}};
    for (auto& attribute : span.attributes) {
      if (attribute.value) entry.fields.push_back({attribute.name, std::move(*attribute.value)});
    }
    push(std::move(entry));
  }

  std::deque<Entry> take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !waiting_.empty(); });
    return std::exchange(waiting_, {});
  }

 private:
  void push(Entry entry) {
    std::lock_guard lock(mu_);
    if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
    waiting_.push_back(std::move(entry));
    cv_.notify_one();
  }

  trace::Level min_level_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> waiting_;
  std::unordered_map<std::uint64_t, trace::SpanData> spans_;
};

std::mutex g_queue_mu;
std::shared_ptr<QueueSink> g_queue;  // guarded by g_queue_mu

}  // namespace

PyObject* log_start(PyObject*, PyObject* arg) {
  const long level = PyLong_AsLong(arg);
  if (level == -1 && PyErr_Occurred()) return nullptr;
  if (level < 0 || level > static_cast<long>(trace::Level::Error)) {
    PyErr_SetString(PyExc_ValueError, "level must be from 0 (trace) to 4 (error)");
    return nullptr;
  }
  auto sink = std::make_shared<QueueSink>(static_cast<trace::Level>(level));
  {
    std::lock_guard lock(g_queue_mu);
    g_queue = sink;
  }
  trace::set_sink(sink);
  Py_RETURN_NONE;
}

PyObject* log_take(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  std::shared_ptr<QueueSink> sink;
  {
    std::lock_guard lock(g_queue_mu);
    sink = g_queue;
  }
  if (!sink) return PyList_New(0);
  std::deque<Entry> entries;
  const auto timeout =
      std::chrono::milliseconds(static_cast<long long>(std::clamp(seconds, 0.0, 60.0) * 1000));
  bool failed = false;
  // Nothing may unwind while the lock is released: the error is raised once it is back.
  Py_BEGIN_ALLOW_THREADS try { entries = sink->take(timeout); } catch (...) {
    failed = true;
  }
  Py_END_ALLOW_THREADS if (failed) return raise_cpp_error("waiting for the engine's events failed");
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& entry : entries) {
    Ref fields(PyList_New(0));
    if (!fields) return nullptr;
    for (const auto& field : entry.fields) {
      Ref pair(Py_BuildValue("(NN)", to_str(field.name), to_str(field.value)));
      if (!pair || PyList_Append(fields.get(), pair.get()) < 0) return nullptr;
    }
    Ref item(Py_BuildValue("(iNNO)", static_cast<int>(entry.level), to_str(entry.target),
                           to_str(entry.message), fields.get()));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace quorvel::py

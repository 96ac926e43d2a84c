// Runs the package drives: `_core._start(...)` starts a run on the shared runtime and returns a
// `_core._Run` through which Python receives the run's events and its outcome.
//
// The engine never calls into Python here. Its threads put events in a queue under a mutex and
// make an eventfd readable; the consuming thread (blocking iteration, with `wait`) or the event
// loop (asyncio's add_reader on `fileno`) takes them with `take`.

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <variant>

#include "engine/base/ids.hpp"
#include "engine/base/runtime.hpp"
#include "engine/exec/spec_run.hpp"
#include "engine/exec/waves.hpp"
#include "engine/exec/workflow_checks.hpp"
#include "engine/journal/journal.hpp"
#include "engine/journal/journal_writer.hpp"
#include "engine/journal/stored_work.hpp"
#include "engine/python/async_bridge.hpp"
#include "engine/python/errors.hpp"
#include "engine/python/functions.hpp"
#include "engine/python/journal_runs.hpp"
#include "engine/python/node_spec.hpp"
#include "engine/python/run_start.hpp"

namespace quorvel::py {
namespace {

struct TasksEvent {
  std::vector<std::string> ids;
};
struct StartedEvent {
  std::string id;
};
struct WarningEvent {
  std::string text;
};
using Event = std::variant<TasksEvent, StartedEvent, TaskRecord, WarningEvent>;

// How a run ended: its outputs or error, and a spec run's tasks that did not complete.
struct Outcome {
  Result<RunOutputs> result;
  std::vector<TaskProblem> problems;
};

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::unexpected<Error> run_cancelled() {
  return fail(ErrorKind::Cancelled, "the run was cancelled");
}

// Shared by the run and its Python handle. A live channel tells every event as it comes; a
// quiet one (a run read only for its outcome) keeps the task list and the ended records for
// a report, drops the starts, and wakes its reader only at the end.
class RunChannel final : public RunObserver {
 public:
  explicit RunChannel(bool live) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), live_(live) {}
  ~RunChannel() override {
    writer_.reset();  // its thread may still be delivering
    if (fd_ >= 0) close(fd_);
  }
  RunChannel(const RunChannel&) = delete;
  RunChannel& operator=(const RunChannel&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void tasks_known(std::vector<std::string> task_ids) override {
    push(TasksEvent{std::move(task_ids)});
  }
  void task_started(const std::string& task_id) override {
    if (live_) push(StartedEvent{task_id});
  }
  void task_ended(TaskRecord record) override {
    // Told only once stored (the writer hands it back then); a record taken from the journal
    // is there already.
    if (writer_ && !record.replayed) {
      writer_->add(std::move(record));
      return;
    }
    push(std::move(record));
  }

  // Every record of the run goes to `journal` (under `run_id`) before it is reported, and
  // the run's end is stored there too. Called once, before the run starts.
  void attach_journal(std::shared_ptr<Journal> journal, std::string run_id, bool stored) {
    journal_ = journal;
    run_id_ = run_id;
    stored_ = stored;
    writer_ = std::make_unique<JournalWriter>(
        std::move(journal), std::move(run_id),
        [this](std::vector<TaskRecord> records) { push_records(std::move(records)); });
  }
  // Stores the new run `record` in the journal; once it is there, its end is stored too.
  Result<void> begin_run(const RunRecord& record) {
    auto begun = journal_->begin_run(record);
    if (begun) stored_ = true;
    return begun;
  }

  // The journal's first failure, if any: the run's records are no longer all stored.
  std::optional<Error> journal_error() {
    if (!writer_) return std::nullopt;
    if (auto failed = writer_->error()) journal_failed(*failed);
    std::lock_guard lock(mu_);
    return journal_error_;
  }
  // Warnings wake the reader even of a quiet run: they are told before the first call.
  void warn(std::string text) {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    events_.push_back(WarningEvent{std::move(text)});
    ++warnings_waiting_;
    notify_locked();
  }

  // The warnings among the waiting events, taken out of the queue in order.
  std::vector<std::string> take_warnings() {
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    if (warnings_waiting_ == 0) return texts;
    std::deque<Event> rest;
    for (auto& event : events_) {
      if (auto* warning = std::get_if<WarningEvent>(&event)) {
        texts.push_back(std::move(warning->text));
      } else {
        rest.push_back(std::move(event));
      }
    }
    events_ = std::move(rest);
    warnings_waiting_ = 0;
    if (!live_ && !outcome_) {
      // Nothing else wakes a quiet run's reader before the end: stop looking readable.
      std::uint64_t count = 0;
      while (read(fd_, &count, sizeof count) > 0) {
      }
      signalled_ = false;
    }
    return texts;
  }

  void finish(Result<RunOutputs> outcome, std::vector<TaskProblem> problems) {
    if (writer_ && !done()) {
      // Every record is stored and told before the end is.
      writer_->close();
      if (auto failed = writer_->error()) journal_failed(*failed);
      if (stored_) end_in_journal(outcome, problems);
    }
    std::lock_guard lock(mu_);
    if (outcome_) return;
    // A run whose records could not all be stored does not end as if they had been.
    if (journal_error_ && outcome) outcome = std::unexpected(*journal_error_);
    outcome_ = std::make_shared<const Outcome>(Outcome{std::move(outcome), std::move(problems)});
    notify_locked();
  }

  // Every event so far; the eventfd is readable again only when more arrive or the run ends.
  std::deque<Event> take() {
    std::lock_guard lock(mu_);
    std::uint64_t count = 0;
    while (read(fd_, &count, sizeof count) > 0) {
    }
    signalled_ = false;
    warnings_waiting_ = 0;
    return std::exchange(events_, {});
  }

  // Waits up to `timeout` for an event or the end; true when either is there.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return (live_ ? !events_.empty() : warnings_waiting_ > 0) || outcome_ != nullptr;
    });
  }

  bool done() const {
    std::lock_guard lock(mu_);
    return outcome_ != nullptr;
  }

  // The outcome once done (events may still be waiting to be taken).
  // Shared rather than copied: the outputs of a large run are not small.
  std::shared_ptr<const Outcome> outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  void push(Event event) {
    std::lock_guard lock(mu_);
    if (outcome_) return;  // nothing is told after the end
    events_.push_back(std::move(event));
    if (live_) notify_locked();
  }

  void push_records(std::vector<TaskRecord> records) {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    for (auto& record : records) events_.push_back(std::move(record));
    if (live_) notify_locked();
  }

  void journal_failed(const Error& error) {
    std::lock_guard lock(mu_);
    if (!journal_error_) journal_error_ = error;
  }

  void end_in_journal(const Result<RunOutputs>& outcome, const std::vector<TaskProblem>& problems) {
    RunStatus status = RunStatus::Completed;
    if (!outcome) {
      status =
          outcome.error().kind == ErrorKind::Cancelled ? RunStatus::Cancelled : RunStatus::Failed;
    } else if (!problems.empty()) {
      status = RunStatus::Failed;
    }
    if (auto ok = journal_->finish_run(run_id_, status, unix_now()); !ok) {
      journal_failed(ok.error());
    }
  }

  void notify_locked() {
    cv_.notify_all();
    if (signalled_) return;
    signalled_ = true;
    const std::uint64_t one = 1;
    // Only EAGAIN (a counter at its maximum) can refuse it, and the fd is readable then anyway.
    (void)!write(fd_, &one, sizeof one);
  }

  int fd_;
  const bool live_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::size_t warnings_waiting_ = 0;
  bool signalled_ = false;
  std::shared_ptr<const Outcome> outcome_;
  std::shared_ptr<Journal> journal_;
  std::string run_id_;
  std::atomic<bool> stored_ = false;
  // Last: its thread, which delivers into this channel, ends before anything else goes.
  std::unique_ptr<JournalWriter> writer_;
  std::optional<Error> journal_error_;
};

// What a run was given to do.
struct Work {
  std::optional<std::string> path;
  std::optional<WorkflowIr> ir;
  std::optional<std::vector<NodeSpec>> specs;
  RunInputs inputs;
  UndeclaredInputs undeclared = UndeclaredInputs::Warn;
  // A new journalled run: stored once its work is known, before its first task.
  std::optional<RunRecord> record;
};

// Stores a new journalled run with the work about to run (nothing to do for another run);
// false when that failed, and the run then ended with the journal's error.
bool store_run(RunChannel& channel, Work& work, std::string work_json, std::size_t task_count) {
  if (!work.record) return true;
  RunRecord& record = *work.record;
  record.workflow_json = std::move(work_json);
  record.task_count = task_count;
  if (!record.source_path.empty()) record.source_hash = file_hash(record.source_path);
  auto begun = channel.begin_run(record);
  if (!begun) channel.finish(std::unexpected(std::move(begun.error())), {});
  return begun.has_value();
}

// Ends the channel with a cancellation when the run's frame goes without having ended it
// (its own runtime stopped by a cancel, or the shared one shut down at interpreter exit).
struct FinishOnExit {
  std::shared_ptr<RunChannel> channel;
  ~FinishOnExit() {
    if (channel) {
      channel->finish(run_cancelled(), {});
    }
  }
};

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

net::awaitable<void> drive(std::shared_ptr<RunChannel> channel, Work work,
                           std::shared_ptr<const RunContext> run) {
  FinishOnExit guard{channel};
  Result<RunOutputs> outcome = fail("");
  std::vector<TaskProblem> problems;
  try {
    if (work.specs) {
      if (!store_run(*channel, work, specs_to_json(*work.specs), work.specs->size())) {
        guard.channel.reset();
        co_return;
      }
      auto report = co_await execute_specs_report(std::move(*work.specs), run);
      if (report) {
        outcome = std::move(report->outputs);
        problems = std::move(report->problems);
      } else {
        outcome = std::unexpected(std::move(report.error()));
      }
    } else {
      if (work.path) {
        auto ir = co_await await_on_script_thread<WorkflowIr>(
            loading(std::move(*work.path), ScriptName::Path));
        if (!ir) {
          channel->finish(std::unexpected(load_error(std::move(ir.error()))), {});
          guard.channel.reset();
          co_return;
        }
        work.ir = std::move(*ir);
      }
      // Before any model call: a mistake found here costs nothing.
      auto checked = check_workflow(*work.ir, std::move(work.inputs), work.undeclared);
      if (!checked) {
        channel->finish(std::unexpected(std::move(checked.error())), {});
        guard.channel.reset();
        co_return;
      }
      for (auto& text : checked->warnings) channel->warn(std::move(text));
      if (!store_run(*channel, work, workflow_ir_to_json(*work.ir), work.ir->tasks.size())) {
        guard.channel.reset();
        co_return;
      }
      outcome = co_await run_workflow_ir(std::move(*work.ir), std::move(checked->inputs), run);
    }
    if (!outcome) outcome.error().message.insert(0, "Execution error: ");
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) throw;
    outcome = run_cancelled();
  }
  channel->finish(std::move(outcome), std::move(problems));
  guard.channel.reset();
}

// ---------------------------------------------------------------------------------------
// The Python type.

struct PyRun {
  PyObject_HEAD std::shared_ptr<RunChannel>* channel;
  Detached* started;  // a run on the process-wide runtime
  Runtime* runtime;   // or the runtime of its own that a blocking reader's run has
  std::string* run_id;
};

// Stopping a run's own runtime ends the run (its frame is destroyed, which ends the channel
// as cancelled) and joins its threads, which never take the interpreter lock.
void stop_own_runtime(PyRun* run) {
  Runtime* runtime = std::exchange(run->runtime, nullptr);
  if (runtime == nullptr) return;
  RunChannel* channel = run->channel ? run->channel->get() : nullptr;
  Py_BEGIN_ALLOW_THREADS delete runtime;
  // A run stopped before its coroutine first ran was never told it ended: its frame went
  // without the guard that does so.
  if (channel != nullptr) channel->finish(run_cancelled(), {});
  Py_END_ALLOW_THREADS
}

PyTypeObject* g_run_type = nullptr;

PyRun* as_run(PyObject* self) { return reinterpret_cast<PyRun*>(self); }

void run_dealloc(PyObject* self) {
  PyRun* run = as_run(self);
  // Nobody can read the run any more: let it stop rather than pay for its model calls.
  try {
    if (run->started != nullptr && run->channel != nullptr && !(*run->channel)->done()) {
      run->started->cancel();
    }
  } catch (...) {
    // Out of memory posting the cancellation: the run ends on its own; a destructor cannot
    // report it.
  }
  stop_own_runtime(run);
  delete run->channel;
  delete run->started;
  delete run->run_id;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* optional_count(const std::optional<std::uint32_t>& count) {
  if (!count) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*count);
}

PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return to_str(*text);
}

PyObject* record_tuple_of(const TaskRecord& r) {
  PyObject* finish =
      r.call.finish_reason ? to_str(finish_reason_name(*r.call.finish_reason)) : Py_NewRef(Py_None);
  return Py_BuildValue("(NNNNNNNNIddN)", to_str(r.task_id), to_str(task_status_name(r.status)),
                       to_str(r.text), to_str(r.call.model), to_str(r.call.provider),
                       optional_count(r.call.input_tokens), optional_count(r.call.output_tokens),
                       finish, r.call.attempts, r.started_at, r.latency_s, optional_text(r.error));
}

PyObject* event_tuple(const Event& event) {
  if (const auto* tasks = std::get_if<TasksEvent>(&event)) {
    Ref ids(PyList_New(0));
    if (!ids) return nullptr;
    for (const auto& id : tasks->ids) {
      Ref text(to_str(id));
      if (!text || PyList_Append(ids.get(), text.get()) < 0) return nullptr;
    }
    return Py_BuildValue("(sO)", "tasks", ids.get());
  }
  if (const auto* started = std::get_if<StartedEvent>(&event)) {
    return Py_BuildValue("(sN)", "started", to_str(started->id));
  }
  if (const auto* warning = std::get_if<WarningEvent>(&event)) {
    return Py_BuildValue("(sN)", "warning", to_str(warning->text));
  }
  return Py_BuildValue("(sN)", "ended", record_tuple_of(std::get<TaskRecord>(event)));
}

PyObject* run_take(PyObject* self, PyObject*) {
  auto channel = *as_run(self)->channel;
  if (auto unstored = channel->journal_error()) return raise_error(*unstored, "", true);
  std::deque<Event> events = channel->take();
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& event : events) {
    Ref item(event_tuple(event));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* run_take_warnings(PyObject* self, PyObject*) {
  std::vector<std::string> texts = (*as_run(self)->channel)->take_warnings();
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& text : texts) {
    Ref item(to_str(text));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* run_wait(PyObject* self, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  auto channel = *as_run(self)->channel;
  const auto timeout =
      std::chrono::milliseconds(static_cast<long long>(std::clamp(seconds, 0.0, 3600.0) * 1000));
  bool ready = false;
  bool failed = false;
  // Nothing may unwind while the lock is released: the error is raised once it is back.
  Py_BEGIN_ALLOW_THREADS try { ready = channel->wait(timeout); } catch (...) {
    failed = true;
  }
  Py_END_ALLOW_THREADS if (failed) return raise_cpp_error("waiting for the run's events failed");
  return PyBool_FromLong(ready);
}

PyObject* run_fileno(PyObject* self, PyObject*) {
  return PyLong_FromLong((*as_run(self)->channel)->fd());
}

PyObject* run_cancel(PyObject* self, PyObject*) {
  PyRun* run = as_run(self);
  if (run->started != nullptr) run->started->cancel();
  if (!(*run->channel)->done()) stop_own_runtime(run);
  Py_RETURN_NONE;
}

PyObject* run_result(PyObject* self, PyObject*) {
  auto outcome = (*as_run(self)->channel)->outcome();
  if (!outcome) {
    PyErr_SetString(PyExc_RuntimeError, "the run has not finished");
    return nullptr;
  }
  auto& [result, problems] = *outcome;
  if (!result) return raise_error(result.error(), "", true);
  if (!warn_task_problems(problems)) return nullptr;
  return outputs_to_dict(*result);
}

PyObject* run_get_done(PyObject* self, void*) {
  return PyBool_FromLong((*as_run(self)->channel)->done());
}

PyObject* run_get_id(PyObject* self, void*) { return to_str(*as_run(self)->run_id); }

PyMethodDef run_methods[] = {
    {"take", &guarded<run_take, PyObject*, PyObject*>, METH_NOARGS,
     "take($self, /)\n--\n\nEvery event since the last call: ('warning', text), ('tasks', [ids]), "
     "('started', id) and ('ended', record)."},
    {"take_warnings", &guarded<run_take_warnings, PyObject*, PyObject*>, METH_NOARGS,
     "take_warnings($self, /)\n--\n\nThe warnings among the waiting events, taken out."},
    {"wait", &guarded<run_wait, PyObject*, PyObject*>, METH_O,
     "wait($self, timeout, /)\n--\n\nWait up to timeout seconds for an event or the end; True if "
     "there is "
     "one."},
    {"fileno", &guarded<run_fileno, PyObject*, PyObject*>, METH_NOARGS,
     "fileno($self, /)\n--\n\nA descriptor that is readable while events are waiting or the run "
     "ended."},
    {"cancel", &guarded<run_cancel, PyObject*, PyObject*>, METH_NOARGS,
     "cancel($self, /)\n--\n\nAsk the run to stop."},
    {"result", &guarded<run_result, PyObject*, PyObject*>, METH_NOARGS,
     "result($self, /)\n--\n\nThe outputs of the ended run, or its exception."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef run_getset[] = {
    {"done", &guarded<run_get_done, PyObject*, void*>, nullptr, nullptr, nullptr},
    {"run_id", &guarded<run_get_id, PyObject*, void*>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_doc, const_cast<char*>("A run started by _start(), read by the package.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(run_dealloc)},
    {Py_tp_methods, run_methods},
    {Py_tp_getset, run_getset},
    {0, nullptr},
};

PyType_Spec run_spec = {
    "quorvel._core._Run",
    sizeof(PyRun),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    run_slots,
};

}  // namespace

PyTypeObject* run_handle_type(PyObject* module) {
  if (g_run_type == nullptr) {
    g_run_type =
        reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &run_spec, nullptr));
  }
  return g_run_type;
}

PyObject* record_tuple(const TaskRecord& record) { return record_tuple_of(record); }

namespace {

std::string options_json(const RunOptions& options, const RunCall& call, const JournalCall& j) {
  Json out = Json::object();
  out["timeout"] = options.timeout_s;
  out["connect_timeout"] = options.connect_timeout_s;
  out["retries"] = options.max_retries;
  if (options.max_concurrency) out["max_concurrency"] = *options.max_concurrency;
  out["strict_inputs"] = call.strict_inputs;
  out["cache"] = j.cache;
  return out.dump();
}

}  // namespace

PyObject* start_run(PyObject*, PyObject* args, PyObject* kwargs) {
  auto journal_call = journal_call_args(kwargs);
  if (!journal_call) return nullptr;
  JournalCall& jc = *journal_call;
  PyObject* call_args = args;
  Ref resume_args;
  if (jc.resume) {
    // The journal holds the work and its inputs; the call gives neither.
    const Py_ssize_t given = PyTuple_Size(args);
    if (given < 0) return nullptr;
    if ((given > 0 && PyTuple_GetItem(args, 0) != Py_None) ||
        (given > 1 && PyTuple_GetItem(args, 1) != Py_None)) {
      PyErr_SetString(PyExc_ValueError,
                      "a resumed run takes its workflow and inputs from the journal: pass "
                      "neither");
      return nullptr;
    }
    resume_args = Ref(PyTuple_New(given > 0 ? given : 1));
    if (!resume_args) return nullptr;
    PyTuple_SetItem(resume_args.get(), 0, PyUnicode_FromString(""));
    for (Py_ssize_t i = 1; i < given; ++i) {
      PyTuple_SetItem(resume_args.get(), i, Py_NewRef(PyTuple_GetItem(args, i)));
    }
    call_args = resume_args.get();
  }
  auto call = run_call_args(call_args, jc.rest ? jc.rest.get() : kwargs, "O|OOOO$ppp:_start");
  if (!call) return nullptr;
  Work work;
  std::string run_id = jc.resume ? *jc.resume : new_run_id();
  std::shared_ptr<Journal> journal;
  std::shared_ptr<const std::unordered_map<std::string, TaskRecord>> done_before;
  if (jc.path) {
    journal = open_journal_for_run(*jc.path);
    if (!journal) return nullptr;
  }
  if (jc.resume) {
    auto resumed = resume_from_journal(*journal, *jc.path, run_id, jc.force);
    if (!resumed) return nullptr;
    if (auto* ir = std::get_if<WorkflowIr>(&resumed->work)) {
      work.ir = std::move(*ir);
    } else {
      work.specs = std::move(std::get<std::vector<NodeSpec>>(resumed->work));
    }
    work.inputs = std::move(resumed->inputs);
    done_before = std::move(resumed->done);
  } else {
    if (call->specs) {
      work.specs = std::move(call->specs);
    } else if (is_workflow_ir(call->source)) {
      work.ir = workflow_of(call->source);
      if (!work.ir) return nullptr;
    } else {
      auto path = path_arg(call->source, "source");
      if (!path) return nullptr;
      work.path = std::move(*path);
    }
    work.inputs = std::move(call->inputs);
  }
  work.undeclared = call->strict_inputs ? UndeclaredInputs::Refuse : UndeclaredInputs::Warn;

  auto channel = std::make_shared<RunChannel>(call->live);
  if (!channel->ok()) return PyErr_SetFromErrno(PyExc_OSError);
  auto run = run_context_for(*call, channel);
  if (!run) return nullptr;
  if (journal) {
    channel->attach_journal(journal, run_id, jc.resume.has_value());
    if (!jc.resume) {
      RunRecord record;
      record.run_id = run_id;
      record.started_at = unix_now();
      if (work.path) {
        std::error_code ec;
        auto absolute = std::filesystem::weakly_canonical(*work.path, ec);
        record.source_path = ec ? *work.path : absolute.string();
      }
      record.inputs = work.inputs;
      record.options_json = options_json((*run)->options, *call, jc);
      work.record = std::move(record);
    }
    if (jc.cache || done_before) {
      auto with_journal = std::make_shared<RunContext>(**run);
      if (jc.cache) with_journal->cache = journal_cache(journal);
      with_journal->done_before = std::move(done_before);
      *run = std::move(with_journal);
    }
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_run_type, Py_tp_alloc));
  Ref self(alloc(g_run_type, 0));
  if (!self) return nullptr;
  PyRun* handle = as_run(self.get());
  handle->channel = new std::shared_ptr<RunChannel>(channel);
  handle->run_id = new std::string(run_id);
  if (call->blocking) {
    try {
      handle->runtime = new Runtime();
    } catch (const std::exception& e) {
      return raise_runtime("Failed to build the async runtime: ", e.what());
    }
    net::co_spawn(handle->runtime->executor(), drive(channel, std::move(work), std::move(*run)),
                  [](std::exception_ptr) {});
    return self.release();
  }
  auto started = start_detached(drive(channel, std::move(work), std::move(*run)));
  if (!started) return nullptr;
  handle->started = new Detached(std::move(*started));
  return self.release();
}

}  // namespace quorvel::py

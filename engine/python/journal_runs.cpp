/*
 * Connects the Python entry points to the run journal. It splits the journal keyword arguments
 * from the rest and opens the SQLite journal. It rebuilds a recorded run for resumption, serves
 * the journal as a response cache, and lists or reads recorded runs as Python tuples. Every
 * journal access goes through unlocked, which releases the interpreter lock and turns anything
 * thrown into an error. Failures are raised with raise_error as classified exceptions with no
 * prefix.
 */
#include "engine/python/journal_runs.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/base/tracing.hpp"
#include "engine/python/errors.hpp"

namespace quorvel::py {

namespace {

constexpr std::string_view kCacheTarget = "quorvel_journal::cache";

// Runs `work` without the interpreter lock; whatever it throws comes back as an error.
template <class Work>
auto unlocked(Work work) -> decltype(work()) {
  using Out = decltype(work());
  // Stays empty when `work` throws, which is how the check after the lock is retaken tells a throw
  // from a returned result.
  std::optional<Out> out;
  std::string thrown;
  // Exceptions are caught inside the block, because one escaping it would skip retaking the
  // interpreter lock; no Python API may be touched in here.
  Py_BEGIN_ALLOW_THREADS try { out.emplace(work()); } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  // A thrown "disk I/O error" comes back as the error "journal: disk I/O error".
  Py_END_ALLOW_THREADS if (!out) return Out(fail("journal: " + thrown));
  return std::move(*out);
}

class JournalCache final : public ResponseCache {
 public:
  explicit JournalCache(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // A failed lookup is logged and treated as a miss.
  std::optional<TaskRecord> lookup(const CacheKey& key) override {
    auto found = journal_->cache_lookup(key);
    if (!found) {
      // The request is sent instead: a cache that cannot be read costs a call, not the run.
      trace::event(trace::Level::Warn, kCacheTarget, "Response cache lookup failed",
                   {{"error", found.error().message}});
      return std::nullopt;
    }
    return std::move(*found);
  }

  // A failed store is only logged; the run goes on without the record cached.
  void store(const CacheKey& key, const TaskRecord& record) override {
    if (auto ok = journal_->cache_store(key, record); !ok) {
      trace::event(trace::Level::Warn, kCacheTarget, "Response cache store failed",
                   {{"error", ok.error().message}});
    }
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// An absent or None flag is false; nullopt with the error set when it has no truth value.
std::optional<bool> flag(PyObject* value) {
  // A missing or None flag is false; an object whose truth test raises gives nullopt with that
  // error set.
  if (value == nullptr || value == Py_None) return false;
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return std::nullopt;
  return truth != 0;
}

PyObject* optional_float(const std::optional<double>& value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*value);
}

PyObject* info_tuple(const RunInfo& info) {
  // The tuple holds, in order: run id, status name, source path, start time, end time or None,
  // task count, tasks completed, tasks recorded, input tokens and output tokens. "N" hands over
  // the new string references.
  return Py_BuildValue(
      "(NNNdNnnnKK)", to_str(info.run.run_id), to_str(run_status_name(info.status)),
      to_str(info.run.source_path), info.run.started_at, optional_float(info.ended_at),
      static_cast<Py_ssize_t>(info.run.task_count), static_cast<Py_ssize_t>(info.tasks_completed),
      static_cast<Py_ssize_t>(info.tasks_recorded),
      static_cast<unsigned long long>(info.input_tokens),
      static_cast<unsigned long long>(info.output_tokens));
}

}  // namespace

std::optional<JournalCall> journal_call_args(PyObject* kwargs) {
  JournalCall call;
  // Without keyword arguments, every field keeps its default and rest stays empty.
  if (kwargs == nullptr) return call;
  // The dict is copied so the four journal keys can be removed without changing the caller's dict;
  // the remaining keyword arguments stay in rest.
  call.rest = Ref(PyDict_Copy(kwargs));
  if (!call.rest) return std::nullopt;
  // A reference is taken before deleting the key, because the borrowed value could be freed by the
  // deletion.
  auto pop = [&](const char* name) -> PyObject* {
    PyObject* value = PyDict_GetItemString(call.rest.get(), name);  // borrowed
    if (value == nullptr) return nullptr;
    Py_INCREF(value);
    PyDict_DelItemString(call.rest.get(), name);
    return value;
  };
  Ref journal(pop("journal"));
  Ref resume(pop("resume"));
  Ref cache(pop("cache"));
  Ref force(pop("force"));
  if (journal && journal.get() != Py_None) {
    auto path = path_arg(journal.get(), "journal");
    if (!path) return std::nullopt;
    if (path->empty()) {
      PyErr_SetString(PyExc_ValueError, "journal must name a file, not ''");
      return std::nullopt;
    }
    call.path = std::move(*path);
  }
  if (resume && resume.get() != Py_None) {
    auto id = text_arg(resume.get(), "resume");
    if (!id) return std::nullopt;
    call.resume = std::move(*id);
  }
  // Both flags treat a missing value or None as false.
  auto cached = flag(cache.get());
  auto forced = flag(force.get());
  if (!cached || !forced) return std::nullopt;
  call.cache = *cached;
  call.force = *forced;
  // Resume and cache each need a journal path; force alone does not.
  if (!call.path && call.resume) {
    PyErr_SetString(PyExc_ValueError,
                    "resume needs a journal: pass journal= or set QUORVEL_JOURNAL");
    return std::nullopt;
  }
  if (!call.path && call.cache) {
    PyErr_SetString(PyExc_ValueError,
                    "cache=True needs a journal: pass journal= or set QUORVEL_JOURNAL");
    return std::nullopt;
  }
  return call;
}

std::shared_ptr<Journal> open_journal_for_run(const std::string& path) {
  auto opened = unlocked([&]() -> Result<std::shared_ptr<Journal>> {
    JournalOptions options;
    // Commits are batched and not flushed for power loss (see below).
    options.durability = Durability::Batched;
    // A commit survives the process being killed at any moment; one that must also survive
    // the machine losing power costs a disk flush per batch.
    options.power_safe = false;
    auto journal = open_sqlite_journal(path, options);
    // The journal is held by a shared owner, so a JournalCache and the run can both keep it.
    if (!journal) return std::unexpected(std::move(journal.error()));
    return std::shared_ptr<Journal>(std::move(*journal));
  });
  if (!opened) {
    raise_error(opened.error(), "", true);
    return nullptr;
  }
  return std::move(*opened);
}

// Hashes the file's whole content. An empty string stands for a file that could not be opened or
// read, and resume reports that as "is gone".
std::string file_hash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return {};
  return content_hash(bytes.view());
}

std::optional<Resumption> resume_from_journal(Journal& journal, const std::string& journal_path,
                                              const std::string& run_id, bool force) {
  auto resumed = unlocked([&]() -> Result<Resumption> {
    auto found = journal.find_run(run_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // The outer error is a journal failure; the empty inner value means no run has this id.
    if (!*found) return fail(fmt::format("No run {} in the journal {}", run_id, journal_path));
    RunInfo& info = **found;
    // The check is skipped when the run recorded no source path or when force is set. An edited
    // file reads "has changed", a missing one "is gone", and the kind Script makes it a
    // WorkflowError.
    if (!info.run.source_path.empty() && !force) {
      std::string now = file_hash(info.run.source_path);
      if (now != info.run.source_hash) {
        return fail(
            ErrorKind::Script,
            fmt::format("The workflow file {} {} since run {} started; resume it with "
                        "force=True (--force) to run the workflow as it was then",
                        info.run.source_path, now.empty() ? "is gone" : "has changed", run_id));
      }
    }
    // The workflow is rebuilt from the JSON stored with the run, not from the file, so a forced
    // resume runs the workflow as recorded.
    auto work = stored_work_from_json(info.run.workflow_json);
    if (!work) {
      return fail(
          fmt::format("journal {}: run {}: {}", journal_path, run_id, work.error().message));
    }
    auto done = journal.completed_tasks(run_id);
    if (!done) return std::unexpected(std::move(done.error()));
    // Completed tasks are keyed by task id; for a duplicate id, emplace keeps the first record.
    auto map = std::make_shared<std::unordered_map<std::string, TaskRecord>>();
    map->reserve(done->size());
    for (auto& [id, record] : *done) map->emplace(id, std::move(record));
    // Called only after the stored workflow and the completed tasks were read, so an earlier
    // failure leaves it uncalled.
    if (auto ok = journal.resume_run(run_id); !ok) return std::unexpected(std::move(ok.error()));
    return Resumption{std::move(*work), std::move(info.run.inputs), info.run.source_path,
                      std::move(map)};
  });
  if (!resumed) {
    raise_error(resumed.error(), "", true);
    return std::nullopt;
  }
  return std::move(*resumed);
}

std::shared_ptr<ResponseCache> journal_cache(std::shared_ptr<Journal> journal) {
  return std::make_shared<JournalCache>(std::move(journal));
}

PyObject* journal_runs(PyObject*, PyObject* args) {
  PyObject* path_obj = nullptr;
  Py_ssize_t limit = 0;
  if (!PyArg_ParseTuple(args, "On:_journal_runs", &path_obj, &limit)) return nullptr;
  // A negative limit is refused before the journal is opened.
  if (limit < 0) {
    PyErr_SetString(PyExc_ValueError, "limit must be 0 or more");
    return nullptr;
  }
  auto path = path_arg(path_obj, "journal");
  if (!path) return nullptr;
  auto journal = open_journal_for_run(*path);
  if (!journal) return nullptr;
  auto runs = unlocked([&] { return journal->list_runs(static_cast<std::size_t>(limit)); });
  if (!runs) return raise_error(runs.error(), "", true);
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const RunInfo& info : *runs) {
    Ref item(info_tuple(info));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* journal_run(PyObject*, PyObject* args) {
  PyObject* path_obj = nullptr;
  const char* run_id = nullptr;
  if (!PyArg_ParseTuple(args, "Os:_journal_run", &path_obj, &run_id)) return nullptr;
  auto path = path_arg(path_obj, "journal");
  if (!path) return nullptr;
  auto journal = open_journal_for_run(*path);
  if (!journal) return nullptr;
  const std::string id(run_id);
  // Holds the run's info, its task ids in workflow order and its records keyed by task id, all
  // read without the interpreter lock.
  struct Read {
    RunInfo info;
    std::vector<std::string> order;
    std::map<std::string, TaskRecord> records;
  };
  auto read = unlocked([&]() -> Result<std::optional<Read>> {
    auto found = journal->find_run(id);
    if (!found) return std::unexpected(std::move(found.error()));
    // An unknown run is an empty value, not an error; it is raised as "No run ..." once the lock
    // is back.
    if (!*found) return std::optional<Read>();
    Read out{std::move(**found), {}, {}};
    // Unlike resumption, a stored workflow that does not decode is not fatal here: the order stays
    // empty and the records are still returned.
    if (auto work = stored_work_from_json(out.info.run.workflow_json)) {
      out.order = stored_task_ids(*work);
    }
    auto records = journal->task_records(id);
    if (!records) return std::unexpected(std::move(records.error()));
    out.records = std::move(*records);
    return std::optional<Read>(std::move(out));
  });
  if (!read) return raise_error(read.error(), "", true);
  if (!*read) {
    return raise_error(Error{fmt::format("No run {} in the journal {}", id, *path)}, "", true);
  }
  Read& r = **read;
  Ref order(PyList_New(0));
  Ref records(PyList_New(0));
  if (!order || !records) return nullptr;
  for (const auto& task_id : r.order) {
    Ref text(to_str(task_id));
    if (!text || PyList_Append(order.get(), text.get()) < 0) return nullptr;
  }
  // Records come out in std::map order, sorted by task id; the order list gives workflow order
  // separately.
  for (const auto& [task_id, record] : r.records) {
    Ref item(record_tuple(record));
    if (!item || PyList_Append(records.get(), item.get()) < 0) return nullptr;
  }
  // The info tuple's reference is handed over by "N"; "O" adds references to the two lists, and
  // their Refs drop their own.
  return Py_BuildValue("(NOO)", info_tuple(r.info), order.get(), records.get());
}

}  // namespace quorvel::py

#pragma once

// The run journal as the package uses it: the journal options of `_core._start`, what a
// resumed run takes from the journal, and `_core._journal_runs` / `_core._journal_run`.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/exec/response_cache.hpp"
#include "engine/exec/waves.hpp"
#include "engine/journal/journal.hpp"
#include "engine/journal/stored_work.hpp"
#include "engine/python/py.hpp"

namespace quorvel::py {

// The journal options of a call, and its other keyword arguments.
struct JournalCall {
  std::optional<std::string> path;
  std::optional<std::string> resume;  // the run id to resume
  bool cache = false;
  bool force = false;
  Ref rest;  // the call's keyword arguments without these (a new dict, or null)
};

// Takes journal=, resume=, cache= and force= out of `kwargs` (which is left untouched);
// nullopt with TypeError or ValueError set for a wrong type or combination.
std::optional<JournalCall> journal_call_args(PyObject* kwargs);

// Opens the journal at `path` for a run, without the interpreter lock (another process may
// hold the file for a moment); nullptr with QuorvelError set naming the path.
std::shared_ptr<Journal> open_journal_for_run(const std::string& path);

// What a resumed run takes from its journal.
struct Resumption {
  StoredWork work;
  RunInputs inputs;
  std::string source_path;
  std::shared_ptr<const std::unordered_map<std::string, TaskRecord>> done;
};

// Reads run `run_id` back for resuming it, and marks it running again. Refused, naming the
// file, when its workflow file changed since (or is gone), unless `force`. Without the
// interpreter lock; nullopt with QuorvelError set.
std::optional<Resumption> resume_from_journal(Journal& journal, const std::string& journal_path,
                                              const std::string& run_id, bool force);

// content_hash of the file's bytes; "" when it cannot be read.
std::string file_hash(const std::string& path);

// A response cache kept in `journal`.
std::shared_ptr<ResponseCache> journal_cache(std::shared_ptr<Journal> journal);

// The record as the tuple `_Run.take` gives: (task_id, status, text, model, provider,
// input_tokens, output_tokens, finish_reason, attempts, started_at, latency_s, error).
PyObject* record_tuple(const TaskRecord& record);

// _journal_runs(path, limit, /) and _journal_run(path, run_id, /).
PyObject* journal_runs(PyObject* module, PyObject* args);
PyObject* journal_run(PyObject* module, PyObject* args);

}  // namespace quorvel::py

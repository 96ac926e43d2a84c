#pragma once

// The run journal: where a run's records are kept so that the run survives its process. Each
// task's record is stored when the task ends, a run can be resumed from the tasks it completed,
// and an identical model request can be answered from an earlier response.
//
// Schema (version 1). Written once for both backends: only types, keys and statements that
// SQLite and PostgreSQL read alike (TEXT, INTEGER, REAL/DOUBLE PRECISION, ON CONFLICT upserts).
//
//   schema_version(version INTEGER NOT NULL)                     one row
//   runs(run_id TEXT PRIMARY KEY, started_at REAL NOT NULL, ended_at REAL,
//        status TEXT NOT NULL,            -- "running", "completed", "failed", "cancelled"
//        source_path TEXT NOT NULL, source_hash TEXT NOT NULL,
//        workflow_json TEXT NOT NULL, options_json TEXT NOT NULL,
//        task_count INTEGER NOT NULL)
//   run_inputs(run_id TEXT REFERENCES runs ON DELETE CASCADE, position INTEGER,
//              name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (run_id, position))
//   tasks(run_id TEXT REFERENCES runs ON DELETE CASCADE, task_id TEXT,
//         status TEXT NOT NULL,           -- task_status_name()
//         text TEXT NOT NULL, model TEXT NOT NULL, provider TEXT NOT NULL,
//         input_tokens INTEGER, output_tokens INTEGER,   -- NULL: the service did not say
//         finish_reason TEXT,             -- finish_reason_name(), NULL when unknown
//         attempts INTEGER NOT NULL, started_at REAL NOT NULL, latency_s REAL NOT NULL,
//         error TEXT, PRIMARY KEY (run_id, task_id))     -- a task recorded again replaces it
//   responses(key_hash TEXT PRIMARY KEY, key_text TEXT NOT NULL,
//             task_id ... error: the record's columns as in tasks, stored_at REAL NOT NULL)
//
// The response cache is looked up by the hash of the key and answers only when the whole key
// text matches too, so that a hash collision is a miss, never another prompt's answer. Neither
// credentials nor headers appear in any record, and none may be added.
//
// For a PostgreSQL backend behind the same interface: the same tables, REAL as DOUBLE
// PRECISION. Several workers sharing one run claim its tasks with a `task_claims(run_id,
// task_id, worker, claimed_at)` table and
//   SELECT task_id FROM task_claims WHERE run_id = $1 AND worker IS NULL
//   ORDER BY task_id LIMIT 1 FOR UPDATE SKIP LOCKED
// followed by an UPDATE in the same transaction, so that two workers never call the same task
// and neither waits for the other's lock. SQLite has one writer at a time and needs no claim:
// a run belongs to the one process that runs it. Connections come from a pool (one per
// recording thread) rather than one connection behind a mutex, and batching maps to one
// transaction per batch just as here.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/exec/response_cache.hpp"
#include "engine/exec/run_events.hpp"

namespace quorvel {

enum class RunStatus { Running, Completed, Failed, Cancelled };

// "running", "completed", "failed", "cancelled".
std::string_view run_status_name(RunStatus status);

// What a run was started with: enough to tell what ran and to run it again.
struct RunRecord {
  std::string run_id;
  double started_at = 0;  // Unix seconds
  std::string source_path;
  std::string source_hash;    // content_hash() of the source file's bytes
  std::string workflow_json;  // the workflow, or the task specs, as JSON text
  std::vector<std::pair<std::string, std::string>> inputs;  // name, value; in the given order
  std::string options_json;
  std::size_t task_count = 0;  // tasks in the workflow
  bool operator==(const RunRecord&) const = default;
};

struct RunInfo {
  RunRecord run;
  RunStatus status = RunStatus::Running;
  std::optional<double> ended_at;  // nullopt while running, or when the process died
  std::size_t tasks_recorded = 0;
  std::size_t tasks_completed = 0;  // completed or cached
  std::uint64_t input_tokens = 0;   // sums of the counts the tasks' records give
  std::uint64_t output_tokens = 0;
};


// The key's fields in one unambiguous text (each field length-prefixed, absent options told
// apart from any value). Stable across processes and versions: a changed layout is a new
// schema version.
std::string cache_key_text(const CacheKey& key);
// 16 lowercase hex digits of the 64-bit FNV-1a hash of `bytes`: the source hash of a run and
// the lookup hash of a cache key. Not a defence against a chosen collision; the cache checks
// the whole key.
std::string content_hash(std::string_view bytes);

// How records reach the disk.
enum class Durability {
  // record_task commits before it returns.
  Immediate,
  // record_task keeps the record in memory and commits a batch of batch_size records in one
  // transaction; flush() commits what is pending. The engine calls flush() before it reports a
  // task's record to its caller (and before anything it says depends on the record).
  Batched,
};

struct JournalOptions {
  Durability durability = Durability::Immediate;
  std::size_t batch_size = 128;
  // Whether a commit is on the disk before it returns (an fsync per commit, milliseconds on a
  // disk), so that it survives the machine losing power. Without it a commit survives the
  // process being killed at any moment, and a power loss may lose the last commits but never
  // damages the file.
  bool power_safe = true;
};

// A run journal. Every method may be called from any thread, at once from several: a journal
// serialises its own calls. Several journals (in one process or several) may share one file;
// a writer waits up to 5 s for another's transaction before it fails. Failures come back as
// errors whose message names the journal's path; nothing throws.
class Journal {
 public:
  virtual ~Journal() = default;

  // Stores a new run, status running. Fails when the run id is already there.
  virtual Result<void> begin_run(const RunRecord& run) = 0;
  // Sets a stored run running again (a resumed run), its end time cleared. Fails when there
  // is no such run.
  virtual Result<void> resume_run(const std::string& run_id) = 0;
  // Stores the record of one task of a started run, replacing an earlier record of that task.
  // Immediate: durable when it returns. Batched: durable after the next flush() (or when its
  // batch fills; a failure then is reported by the call that filled it, and that batch is lost).
  virtual Result<void> record_task(const std::string& run_id, const TaskRecord& record) = 0;
  // Makes every record given so far durable. Costs nothing when none is pending.
  virtual Result<void> flush() = 0;
  // Flushes, then sets the run's status and end time.
  virtual Result<void> finish_run(const std::string& run_id, RunStatus status, double ended_at) = 0;

  // The latest record of each task of the run whose latest record is completed (or cached): the tasks a
  // resumed run does not call again. Empty for an unknown run. Reads see pending records.
  virtual Result<std::map<std::string, TaskRecord>> completed_tasks(const std::string& run_id) = 0;
  // The latest record of every task of the run, whatever its status.
  virtual Result<std::map<std::string, TaskRecord>> task_records(const std::string& run_id) = 0;
  // nullopt when there is no such run.
  virtual Result<std::optional<RunInfo>> find_run(const std::string& run_id) = 0;
  // At most `limit` runs, the latest started first.
  virtual Result<std::vector<RunInfo>> list_runs(std::size_t limit) = 0;

  // The record stored under this key (the task that first got the response), or nullopt.
  virtual Result<std::optional<TaskRecord>> cache_lookup(const CacheKey& key) = 0;
  // Stores a completed record's response under the key (replacing one stored before) and
  // commits it. A record that is not completed is never stored: the call does nothing.
  virtual Result<void> cache_store(const CacheKey& key, const TaskRecord& record) = 0;
};

// Opens the SQLite journal at `path`, creating the file and its schema when missing. Fails,
// naming the path, when the file is not a journal or cannot be written (a read-only file or
// folder), or when its schema is of a newer version.
Result<std::unique_ptr<Journal>> open_sqlite_journal(const std::string& path,
                                                     JournalOptions options = {});

}  // namespace quorvel

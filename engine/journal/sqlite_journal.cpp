/*
 * Implements the journal on one SQLite file, holding runs, their inputs, per-task records and a
 * response cache keyed by request contents. open_sqlite_journal loads the SQLite table, and open()
 * then sets up the connection, creates or checks the schema and prepares every statement once.
 * Every public method takes the one mutex, so calls from several threads run one at a time on the
 * single connection. Task records are either written at once or queued in pending_, and reads of
 * runs and tasks, run updates and the destructor first write that queue in one transaction, so
 * they see every record queued before them.
 */
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <iterator>
#include <mutex>

#include "engine/journal/journal.hpp"
#include "engine/journal/sqlite_api.hpp"

namespace quorvel {

// These names are what the runs table stores and what read_runs parses back through kRunStatuses,
// so renaming one makes existing rows unreadable. A value outside the enum falls back to "failed".
std::string_view run_status_name(RunStatus status) {
  switch (status) {
    case RunStatus::Running:
      return "running";
    case RunStatus::Completed:
      return "completed";
    case RunStatus::Failed:
      return "failed";
    case RunStatus::Cancelled:
      return "cancelled";
  }
  return "failed";
}

// For each byte it xors the byte in and then multiplies, with 64-bit wrapping arithmetic, and it
// prints the result as 16 zero-padded lowercase hex digits. Distinct texts can share a hash, which
// is why cache_lookup compares the stored key text before it uses a row.
std::string content_hash(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

// Each field is written as name=length:value followed by a newline, so a value that holds newlines
// or '=' cannot run into the next field: the prompt "a" becomes prompt=1:a. Fields come in a fixed
// order, and changing the order or a name changes every key, so no earlier cached response would
// match.
std::string cache_key_text(const CacheKey& key) {
  std::string out;
  auto field = [&out](std::string_view name, std::string_view value) {
    fmt::format_to(std::back_inserter(out), "{}={}:{}\n", name, value.size(), value);
  };
  field("provider", key.provider);
  field("base_url", key.base_url);
  field("model", key.model);
  field("system", key.system);
  field("prompt", key.prompt);
  // An absent option has no '=' at all, so it never reads as any value.
  if (key.temperature) {
    // fmt's default formatting of a double gives the same text for the same value, so 0.7 always
    // becomes temperature=3:0.7.
    field("temperature", fmt::format("{}", *key.temperature));
  } else {
    out += "temperature\n";
  }
  if (key.max_tokens) {
    field("max_tokens", fmt::format("{}", *key.max_tokens));
  } else {
    out += "max_tokens\n";
  }
  return out;
}

namespace {

// Every SQLite call goes through the loaded table (see sqlite_api.hpp).
const sqlite::Api& lib() { return sqlite::loaded(); }

// Written into schema_version on a new file. check_version accepts a stored version equal to or
// below this one as it is and refuses only a higher one.
constexpr int kSchemaVersion = 1;
// How long a statement waits on a lock held by another connection before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// IF NOT EXISTS lets this run on every open without touching tables that already exist. The
// columns of tasks after run_id, and those of responses between key_text and stored_at, follow
// QUORVEL_RECORD_COLUMNS. ON DELETE CASCADE acts only because open() turns foreign_keys on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS runs (
  run_id TEXT PRIMARY KEY,
  started_at REAL NOT NULL,
  ended_at REAL,
  status TEXT NOT NULL,
  source_path TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  workflow_json TEXT NOT NULL,
  options_json TEXT NOT NULL,
  task_count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS run_inputs (
  run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (run_id, position)
);
CREATE TABLE IF NOT EXISTS tasks (
  run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,
  task_id TEXT NOT NULL,
  status TEXT NOT NULL,
  text TEXT NOT NULL,
  model TEXT NOT NULL,
  provider TEXT NOT NULL,
  input_tokens INTEGER,
  output_tokens INTEGER,
  finish_reason TEXT,
  attempts INTEGER NOT NULL,
  started_at REAL NOT NULL,
  latency_s REAL NOT NULL,
  error TEXT,
  PRIMARY KEY (run_id, task_id)
);
CREATE TABLE IF NOT EXISTS responses (
  key_hash TEXT PRIMARY KEY,
  key_text TEXT NOT NULL,
  task_id TEXT NOT NULL,
  status TEXT NOT NULL,
  text TEXT NOT NULL,
  model TEXT NOT NULL,
  provider TEXT NOT NULL,
  input_tokens INTEGER,
  output_tokens INTEGER,
  finish_reason TEXT,
  attempts INTEGER NOT NULL,
  started_at REAL NOT NULL,
  latency_s REAL NOT NULL,
  error TEXT,
  stored_at REAL NOT NULL
);
)sql";

// The record's columns, in the order bind_record binds them and read_record reads them.
#define QUORVEL_RECORD_COLUMNS                                                           \
  "task_id, status, text, model, provider, input_tokens, output_tokens, finish_reason, " \
  "attempts, started_at, latency_s, error"
// Overwrites every record column except task_id, which is part of the conflict key, so a task
// recorded twice keeps only its latest record.
#define QUORVEL_RECORD_UPDATES                                                       \
  "status = excluded.status, text = excluded.text, model = excluded.model, "         \
  "provider = excluded.provider, input_tokens = excluded.input_tokens, "             \
  "output_tokens = excluded.output_tokens, finish_reason = excluded.finish_reason, " \
  "attempts = excluded.attempts, started_at = excluded.started_at, "                 \
  "latency_s = excluded.latency_s, error = excluded.error"
// Reads the run row plus four values computed from its tasks: how many are recorded, how many are
// completed or cached, and the two token sums. coalesce turns the sum over no rows, or over
// all-NULL rows, into 0. Callers append their WHERE or ORDER BY clause, and read_runs reads the
// columns by position, 0 to 12.
#define QUORVEL_RUN_INFO                                                                \
  "SELECT r.run_id, r.started_at, r.ended_at, r.status, r.source_path, r.source_hash, " \
  "r.workflow_json, r.options_json, r.task_count, "                                     \
  "(SELECT count(*) FROM tasks t WHERE t.run_id = r.run_id), "                          \
  "(SELECT count(*) FROM tasks t WHERE t.run_id = r.run_id "                            \
  " AND t.status IN ('completed', 'cached')), "                                         \
  "(SELECT coalesce(sum(t.input_tokens), 0) FROM tasks t WHERE t.run_id = r.run_id), "  \
  "(SELECT coalesce(sum(t.output_tokens), 0) FROM tasks t WHERE t.run_id = r.run_id) "  \
  "FROM runs r "

// Must equal the number of names in QUORVEL_RECORD_COLUMNS: cache_store binds stored_at at 3 + 12
// = 15, the last placeholder of its statement.
constexpr int kRecordColumnCount = 12;

// The deleters call through the loaded table. A unique_ptr never calls its deleter on null, so a
// statement left unprepared costs nothing.
struct DbClose {
  void operator()(sqlite3* db) const { lib().sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { lib().sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Returns a prepared statement to its unbound, unstarted state when the use ends, so that no
// statement keeps a read transaction open between calls.
class Use {
 public:
  // Holds only the raw pointer, so the Stmt must outlive the Use.
  explicit Use(const Stmt& stmt) : stmt_(stmt.get()) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  // Runs on every way out of the enclosing scope, including early returns on errors, so a
  // statement whose step failed is still ready for its next use.
  ~Use() {
    lib().sqlite3_reset(stmt_);
    lib().sqlite3_clear_bindings(stmt_);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// SQLITE_STATIC makes SQLite keep the pointer rather than a copy until the statement is reset or
// rebound. The text must therefore stay alive until the surrounding Use is destroyed, which is why
// cache_lookup and cache_store build their strings before declaring the Use.
void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty text stays an empty text.
  lib().sqlite3_bind_text(stmt, index, text.data() ? text.data() : "",
                          static_cast<int>(text.size()), SQLITE_STATIC);
}

// An empty optional binds NULL, which the nullable token columns keep apart from a real 0.
template <class T>
void bind_optional_int(sqlite3_stmt* stmt, int index, const std::optional<T>& value) {
  if (value) {
    lib().sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(*value));
  } else {
    lib().sqlite3_bind_null(stmt, index);
  }
}

// Binds the 12 record columns to placeholders first through first+11, in QUORVEL_RECORD_COLUMNS
// order. upsert_task starts at 2, after run_id, and cache_store starts at 3, after key_hash and
// key_text.
void bind_record(sqlite3_stmt* stmt, int first, const TaskRecord& record) {
  bind_text(stmt, first, record.task_id);
  bind_text(stmt, first + 1, task_status_name(record.status));
  bind_text(stmt, first + 2, record.text);
  bind_text(stmt, first + 3, record.call.model);
  bind_text(stmt, first + 4, record.call.provider);
  bind_optional_int(stmt, first + 5, record.call.input_tokens);
  bind_optional_int(stmt, first + 6, record.call.output_tokens);
  if (record.call.finish_reason) {
    bind_text(stmt, first + 7, finish_reason_name(*record.call.finish_reason));
  } else {
    lib().sqlite3_bind_null(stmt, first + 7);
  }
  lib().sqlite3_bind_int64(stmt, first + 8, record.call.attempts);
  lib().sqlite3_bind_double(stmt, first + 9, record.started_at);
  lib().sqlite3_bind_double(stmt, first + 10, record.latency_s);
  if (record.error) {
    bind_text(stmt, first + 11, *record.error);
  } else {
    lib().sqlite3_bind_null(stmt, first + 11);
  }
}

// A NULL column gives an empty string. The length comes from column_bytes, called after
// column_text, so text that holds zero bytes is kept whole.
std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(lib().sqlite3_column_text(stmt, column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(lib().sqlite3_column_bytes(stmt, column)));
}

bool column_null(sqlite3_stmt* stmt, int column) {
  return lib().sqlite3_column_type(stmt, column) == SQLITE_NULL;
}

// Compares the text against the name of each listed value in turn. Text that matches none gives
// nullopt, which callers report as a row they cannot read.
template <class Enum, std::size_t N, class NameOf>
std::optional<Enum> parse_name(std::string_view text, const std::array<Enum, N>& values,
                               NameOf name_of) {
  for (Enum value : values) {
    if (name_of(value) == text) return value;
  }
  return std::nullopt;
}

// The enum values a stored name may parse to. A value left out of these lists can still be written
// but fails when read back.
constexpr std::array kTaskStatuses{TaskStatus::Completed, TaskStatus::Failed, TaskStatus::Skipped,
                                   TaskStatus::Cancelled, TaskStatus::Cached};
constexpr std::array kFinishReasons{FinishReason::Stop, FinishReason::Length,
                                    FinishReason::ToolCalls};
constexpr std::array kRunStatuses{RunStatus::Running, RunStatus::Completed, RunStatus::Failed,
                                  RunStatus::Cancelled};

// Seconds since the Unix epoch as a double, with the fraction kept, in the same form as the REAL
// timestamp columns.
double now_unix_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite does no locking of its own. mutex_,
// taken by every public method, is what keeps the connection, its prepared statements and pending_
// to one thread at a time.
class SqliteJournal final : public Journal {
 public:
  SqliteJournal(std::string path, JournalOptions options)
      : path_(std::move(path)), options_(options) {}

  // Writes whatever is still queued while the statements and the connection still exist, since
  // members are destroyed only after this body.
  ~SqliteJournal() override {
    std::lock_guard lock(mutex_);
    // Nobody is left to tell of a failure here; a caller that cares calls flush() first.
    (void)write_pending();
  }

  // Called once by open_sqlite_journal before any other method and without the lock, since no
  // other thread can reach the object yet.
  Result<void> open() {
    sqlite3* raw = nullptr;
    int rc = lib().sqlite3_open_v2(path_.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // Kept even when the open fails, because SQLite may return a handle together with an error.
    // failure() reads the message from that handle, and the Db closes it either way.
    db_.reset(raw);
    if (rc != SQLITE_OK) return failure("cannot open the file");
    // From here on, error codes are extended codes; failure() masks them back to the primary code.
    lib().sqlite3_extended_result_codes(db_.get(), 1);
    lib().sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    // SQLite quietly opens a file it may not write read-only; a journal must be writable.
    if (lib().sqlite3_db_readonly(db_.get(), "main") == 1) {
      return fail(fmt::format("journal {}: cannot write: the file is read-only", path_));
    }
    // The first read of the file: a file that is not a database fails here.
    if (auto ok = exec("SELECT count(*) FROM sqlite_schema", "cannot read the file"); !ok) {
      return ok;
    }
    // NORMAL in WAL mode: a commit survives the process being killed, not the machine losing
    // power; FULL writes each commit through to the disk first.
    for (const char* pragma :
         {"PRAGMA journal_mode = WAL",
          options_.power_safe ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
          "PRAGMA foreign_keys = ON"}) {
      // WAL lets another connection, such as a second process reading the file, read while a run
      // writes. foreign_keys is a per-connection setting, so it must be set on each open for the
      // cascades and the task checks to apply.
      if (auto ok = exec(pragma, "cannot set up the file"); !ok) return ok;
    }
    // The schema must exist before prepare_all, because preparing a statement that names a missing
    // table fails.
    if (auto ok = create_schema(); !ok) return ok;
    return prepare_all();
  }

  // The run row and all its inputs commit together or not at all. Any failure rolls back and
  // returns the first error, and a run_id already in use fails on the primary key. Queued task
  // records are not written first.
  Result<void> begin_run(const RunRecord& run) override {
    std::lock_guard lock(mutex_);
    if (auto ok = step_done(begin_, "cannot start a transaction"); !ok) return ok;
    auto ok = insert_run(run);
    if (ok) ok = step_done(commit_, "cannot commit");
    if (!ok) (void)step_done(rollback_, "cannot roll back");
    return ok;
  }

  // An UPDATE that matches no row still succeeds, so sqlite3_changes is what tells a missing run
  // apart from a resumed one. Queued records are written before the status changes.
  Result<void> resume_run(const std::string& run_id) override {
    std::lock_guard lock(mutex_);
    if (auto ok = write_pending(); !ok) return ok;
    Use use(resume_run_);
    bind_text(use.get(), 1, run_status_name(RunStatus::Running));
    bind_text(use.get(), 2, run_id);
    if (auto ok = step_done(use.get(), "cannot resume run " + run_id); !ok) return ok;
    if (lib().sqlite3_changes(db_.get()) == 0) {
      return fail(fmt::format("journal {}: cannot resume run {}: no such run", path_, run_id));
    }
    return {};
  }

  // In Immediate mode each record is its own autocommit write. Otherwise it is queued, and the
  // queue is written once it holds batch_size records: with a batch_size of 3, the first two calls
  // return at once and the third writes all three in one transaction. A failure of that write is
  // reported to the call that triggered it, for the whole batch.
  Result<void> record_task(const std::string& run_id, const TaskRecord& record) override {
    std::lock_guard lock(mutex_);
    if (options_.durability == Durability::Immediate) return upsert_task(run_id, record);
    pending_.emplace_back(run_id, record);
    if (pending_.size() < options_.batch_size) return {};
    return write_pending();
  }

  Result<void> flush() override {
    std::lock_guard lock(mutex_);
    return write_pending();
  }

  // Queued records go first, so a run is never marked finished while some of its records are still
  // waiting in memory.
  Result<void> finish_run(const std::string& run_id, RunStatus status, double ended_at) override {
    std::lock_guard lock(mutex_);
    if (auto ok = write_pending(); !ok) return ok;
    Use use(finish_run_);
    bind_text(use.get(), 1, run_status_name(status));
    lib().sqlite3_bind_double(use.get(), 2, ended_at);
    bind_text(use.get(), 3, run_id);
    if (auto ok = step_done(use.get(), "cannot finish run " + run_id); !ok) return ok;
    if (lib().sqlite3_changes(db_.get()) == 0) {
      return fail(fmt::format("journal {}: cannot finish run {}: no such run", path_, run_id));
    }
    return {};
  }

  // Only records whose status is completed or cached. task_records below returns records of every
  // status.
  Result<std::map<std::string, TaskRecord>> completed_tasks(const std::string& run_id) override {
    return read_tasks(run_id, true);
  }

  Result<std::map<std::string, TaskRecord>> task_records(const std::string& run_id) override {
    return read_tasks(run_id, false);
  }

  // A missing run is an empty optional, not an error.
  Result<std::optional<RunInfo>> find_run(const std::string& run_id) override {
    std::lock_guard lock(mutex_);
    if (auto ok = write_pending(); !ok) return std::unexpected(ok.error());
    auto runs = read_runs(find_run_, [&](sqlite3_stmt* stmt) { bind_text(stmt, 1, run_id); });
    if (!runs) return std::unexpected(runs.error());
    if (runs->empty()) return std::optional<RunInfo>();
    return std::optional<RunInfo>(std::move(runs->front()));
  }

  // Newest first by start time; for runs that started at the same instant, rowid puts the one
  // inserted last first. The size_t limit is capped at INT64_MAX before it is bound as a signed
  // 64-bit value, and a limit of 0 returns no rows.
  Result<std::vector<RunInfo>> list_runs(std::size_t limit) override {
    std::lock_guard lock(mutex_);
    if (auto ok = write_pending(); !ok) return std::unexpected(ok.error());
    return read_runs(list_runs_, [&](sqlite3_stmt* stmt) {
      lib().sqlite3_bind_int64(stmt, 1,
                               static_cast<sqlite3_int64>(std::min<std::size_t>(limit, INT64_MAX)));
    });
  }

  // The key text and its hash are built before the lock is taken. This reads the cache without
  // writing queued records first.
  Result<std::optional<TaskRecord>> cache_lookup(const CacheKey& key) override {
    std::string text = cache_key_text(key);
    std::string hash = content_hash(text);
    std::lock_guard lock(mutex_);
    Use use(cache_lookup_);
    bind_text(use.get(), 1, hash);
    auto row = step_row(use.get(), "cannot read the response cache");
    if (!row) return std::unexpected(row.error());
    // No row, or a row stored for a different key that happens to share the hash, counts as a
    // miss.
    if (!*row || column_text(use.get(), 0) != text) return std::optional<TaskRecord>();
    // The record columns start at 1, after key_text.
    auto record = read_record(use.get(), 1);
    if (!record) return std::unexpected(record.error());
    return std::optional<TaskRecord>(std::move(*record));
  }

  // Only completed records are cached; any other status returns success without writing anything.
  // The upsert on key_hash replaces an older entry, including one whose key text collided with
  // this hash.
  Result<void> cache_store(const CacheKey& key, const TaskRecord& record) override {
    if (record.status != TaskStatus::Completed) return {};
    std::string text = cache_key_text(key);
    std::string hash = content_hash(text);
    std::lock_guard lock(mutex_);
    Use use(cache_store_);
    bind_text(use.get(), 1, hash);
    bind_text(use.get(), 2, text);
    bind_record(use.get(), 3, record);
    lib().sqlite3_bind_double(use.get(), 3 + kRecordColumnCount, now_unix_seconds());
    return step_done(use.get(), "cannot store a response");
  }

 private:
  // Binding 0 to ?2 turns the status filter off; binding 1 keeps only completed and cached rows.
  // The primary key keeps each task_id unique within a run, so the map gets one entry per row.
  Result<std::map<std::string, TaskRecord>> read_tasks(const std::string& run_id, bool done_only) {
    std::lock_guard lock(mutex_);
    if (auto ok = write_pending(); !ok) return std::unexpected(ok.error());
    Use use(read_tasks_);
    bind_text(use.get(), 1, run_id);
    lib().sqlite3_bind_int(use.get(), 2, done_only ? 1 : 0);
    std::map<std::string, TaskRecord> out;
    for (;;) {
      auto row = step_row(use.get(), "cannot read the tasks of run " + run_id);
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      auto record = read_record(use.get(), 0);
      if (!record) return std::unexpected(record.error());
      // task_id is copied out before the record is moved, so the key does not depend on which
      // argument happens to be evaluated first.
      std::string task_id = record->task_id;
      out.insert_or_assign(std::move(task_id), std::move(*record));
    }
  }

  // Builds the error from the connection's latest error. A null db_ means sqlite3_open_v2 gave no
  // handle at all, which SQLite does only when it cannot allocate one.
  std::unexpected<Error> failure(std::string_view what) const {
    if (!db_) return fail(fmt::format("journal {}: {}: out of memory", path_, what));
    int code = lib().sqlite3_errcode(db_.get()) & 0xff;  // the primary code of an extended one
    // SQLite says "unable to open database file" whether the file or its folder is at fault.
    std::string_view hint = code == SQLITE_CANTOPEN || code == SQLITE_READONLY
                                ? " (the journal needs its file and its folder writable)"
                                : "";
    return fail(
        fmt::format("journal {}: {}: {}{}", path_, what, lib().sqlite3_errmsg(db_.get()), hint));
  }

  // sqlite3_exec runs each statement in sql in turn, which is what lets kSchema create all its
  // tables in one call. It stops at the first failure.
  Result<void> exec(const char* sql, std::string_view what) {
    if (lib().sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return failure(what);
    return {};
  }

  Result<void> create_schema() {
    // IMMEDIATE: two processes creating one new journal at once take turns instead of one
    // failing on a lock it cannot upgrade.
    if (auto ok = exec("BEGIN IMMEDIATE", "cannot create the schema"); !ok) return ok;
    // The version check shares this transaction, so a new file never ends up with its tables but
    // without a version row.
    auto ok = exec(kSchema, "cannot create the schema");
    if (ok) ok = check_version();
    if (ok) ok = exec("COMMIT", "cannot create the schema");
    if (!ok) (void)exec("ROLLBACK", "cannot roll back");
    return ok;
  }

  // A NULL max() means the table is empty, as on a new file, so the current version is written.
  // These statements are used once, so they are prepared without the persistent flag and finalised
  // on return.
  Result<void> check_version() {
    Stmt select;
    if (auto ok = prepare(select, "SELECT max(version) FROM schema_version", 0); !ok) return ok;
    Use use(select);
    auto row = step_row(use.get(), "cannot read the schema version");
    if (!row) return std::unexpected(row.error());
    if (column_null(use.get(), 0)) {
      Stmt insert;
      if (auto ok = prepare(insert, "INSERT INTO schema_version (version) VALUES (?1)", 0); !ok) {
        return ok;
      }
      Use insert_use(insert);
      lib().sqlite3_bind_int(insert_use.get(), 1, kSchemaVersion);
      return step_done(insert_use.get(), "cannot write the schema version");
    }
    int version = lib().sqlite3_column_int(use.get(), 0);
    if (version > kSchemaVersion) {
      return fail(fmt::format("journal {}: schema version {} is newer than this engine's ({})",
                              path_, version, kSchemaVersion));
    }
    return {};
  }

  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be reused many times. The Stmt
  // is replaced only on success, so a failed prepare leaves it as it was.
  Result<void> prepare(Stmt& stmt, const char* sql, unsigned flags = SQLITE_PREPARE_PERSISTENT) {
    sqlite3_stmt* raw = nullptr;
    if (lib().sqlite3_prepare_v3(db_.get(), sql, -1, flags, &raw, nullptr) != SQLITE_OK) {
      return failure("cannot prepare a statement");
    }
    stmt.reset(raw);
    return {};
  }

  // The placeholder numbers here are what the binding code counts on. upsert_task takes run_id at
  // ?1 and the record at ?2 to ?13. cache_store takes the hash and key text at ?1 and ?2, the
  // record at ?3 to ?14 and stored_at at ?15. The first failure stops the loop, and open() then
  // fails.
  Result<void> prepare_all() {
    const std::pair<Stmt*, const char*> statements[] = {
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&insert_run_,
         "INSERT INTO runs (run_id, started_at, status, source_path, source_hash, "
         "workflow_json, options_json, task_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&insert_input_,
         "INSERT INTO run_inputs (run_id, position, name, value) VALUES (?1, ?2, ?3, ?4)"},
        {&upsert_task_, "INSERT INTO tasks (run_id, " QUORVEL_RECORD_COLUMNS
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                        "ON CONFLICT (run_id, task_id) DO UPDATE SET " QUORVEL_RECORD_UPDATES},
        {&finish_run_, "UPDATE runs SET status = ?1, ended_at = ?2 WHERE run_id = ?3"},
        {&resume_run_, "UPDATE runs SET status = ?1, ended_at = NULL WHERE run_id = ?2"},
        {&read_tasks_, "SELECT " QUORVEL_RECORD_COLUMNS " FROM tasks WHERE run_id = ?1 AND "
                       "(?2 = 0 OR status IN ('completed', 'cached'))"},
        {&find_run_, QUORVEL_RUN_INFO "WHERE r.run_id = ?1"},
        {&list_runs_, QUORVEL_RUN_INFO "ORDER BY r.started_at DESC, r.rowid DESC LIMIT ?1"},
        {&run_inputs_, "SELECT name, value FROM run_inputs WHERE run_id = ?1 ORDER BY position"},
        {&cache_lookup_,
         "SELECT key_text, " QUORVEL_RECORD_COLUMNS " FROM responses WHERE key_hash = ?1"},
        {&cache_store_, "INSERT INTO responses (key_hash, key_text, " QUORVEL_RECORD_COLUMNS
                        ", stored_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                        "?12, ?13, ?14, ?15) ON CONFLICT (key_hash) DO UPDATE SET "
                        "key_text = excluded.key_text, task_id = excluded.task_id, "
                        "stored_at = excluded.stored_at, " QUORVEL_RECORD_UPDATES},
    };
    for (const auto& [stmt, sql] : statements) {
      if (auto ok = prepare(*stmt, sql); !ok) return ok;
    }
    return {};
  }

  // A row counts as success as well as done, so a statement that returns rows is stepped once and
  // its remaining rows are dropped when the Use resets it.
  Result<void> step_done(sqlite3_stmt* stmt, std::string_view what) {
    int rc = lib().sqlite3_step(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return failure(what);
    return {};
  }
  // Wraps the step in a Use, so a shared statement such as begin_ or commit_ is reset right after
  // it runs.
  Result<void> step_done(const Stmt& stmt, std::string_view what) {
    Use use(stmt);
    return step_done(use.get(), what);
  }

  // Returns true for a row and false at the end. Anything else is an error, including a lock still
  // held when the busy timeout runs out.
  Result<bool> step_row(sqlite3_stmt* stmt, std::string_view what) {
    int rc = lib().sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return failure(what);
  }

  // The inner scope resets insert_run_ before the inputs are written. Each input is stored with
  // its index as position, and run_inputs_ orders by position, so the inputs read back in the
  // order given.
  Result<void> insert_run(const RunRecord& run) {
    {
      Use use(insert_run_);
      bind_text(use.get(), 1, run.run_id);
      lib().sqlite3_bind_double(use.get(), 2, run.started_at);
      bind_text(use.get(), 3, run_status_name(RunStatus::Running));
      bind_text(use.get(), 4, run.source_path);
      bind_text(use.get(), 5, run.source_hash);
      bind_text(use.get(), 6, run.workflow_json);
      bind_text(use.get(), 7, run.options_json);
      lib().sqlite3_bind_int64(use.get(), 8, static_cast<sqlite3_int64>(run.task_count));
      if (auto ok = step_done(use.get(), "cannot start run " + run.run_id); !ok) return ok;
    }
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
      Use use(insert_input_);
      bind_text(use.get(), 1, run.run_id);
      lib().sqlite3_bind_int64(use.get(), 2, static_cast<sqlite3_int64>(i));
      bind_text(use.get(), 3, run.inputs[i].first);
      bind_text(use.get(), 4, run.inputs[i].second);
      if (auto ok = step_done(use.get(), "cannot store the inputs of run " + run.run_id); !ok) {
        return ok;
      }
    }
    return {};
  }

  // Only SQLITE_DONE counts as success, since an upsert returns no rows. A run_id with no row in
  // runs fails here on the foreign key.
  Result<void> upsert_task(const std::string& run_id, const TaskRecord& record) {
    Use use(upsert_task_);
    bind_text(use.get(), 1, run_id);
    bind_record(use.get(), 2, record);
    int rc = lib().sqlite3_step(use.get());
    if (rc != SQLITE_DONE) {
      return failure(fmt::format("cannot record task {} of run {}", record.task_id, run_id));
    }
    return {};
  }

  // One transaction for every pending record. The batch is gone afterwards, stored or not:
  // a record that failed (say, of an unknown run) must not block every later one.
  Result<void> write_pending() {
    // An empty queue starts no transaction, so the many callers that write the queue first cost
    // nothing in Immediate mode.
    if (pending_.empty()) return {};
    auto ok = step_done(begin_, "cannot start a transaction");
    if (ok) {
      for (const auto& [run_id, record] : pending_) {
        ok = upsert_task(run_id, record);
        if (!ok) break;
      }
      if (ok) ok = step_done(commit_, "cannot commit");
      // Rolling back also drops the records already upserted in this batch, so a batch is stored
      // whole or not at all.
      if (!ok) (void)step_done(rollback_, "cannot roll back");
    }
    // With 5 records queued and a failure on the third, none of them is kept, and the message ends
    // in "(5 records not stored)".
    std::size_t lost = pending_.size();
    pending_.clear();
    if (!ok) {
      ok.error().message += fmt::format(" ({} records not stored)", lost);
    }
    return ok;
  }

  // Reads the 12 record columns from first onward, in bind_record's order. A status or finish
  // reason this code does not know fails the whole read instead of being guessed at.
  Result<TaskRecord> read_record(sqlite3_stmt* stmt, int first) {
    TaskRecord record;
    record.task_id = column_text(stmt, first);
    std::string status = column_text(stmt, first + 1);
    auto parsed = parse_name(status, kTaskStatuses, task_status_name);
    if (!parsed) {
      return fail(fmt::format("journal {}: task {} has an unknown status '{}'", path_,
                              record.task_id, status));
    }
    record.status = *parsed;
    record.text = column_text(stmt, first + 2);
    record.call.model = column_text(stmt, first + 3);
    record.call.provider = column_text(stmt, first + 4);
    if (!column_null(stmt, first + 5)) {
      record.call.input_tokens =
          static_cast<std::uint32_t>(lib().sqlite3_column_int64(stmt, first + 5));
    }
    if (!column_null(stmt, first + 6)) {
      record.call.output_tokens =
          static_cast<std::uint32_t>(lib().sqlite3_column_int64(stmt, first + 6));
    }
    if (!column_null(stmt, first + 7)) {
      std::string reason = column_text(stmt, first + 7);
      record.call.finish_reason = parse_name(reason, kFinishReasons, finish_reason_name);
      if (!record.call.finish_reason) {
        return fail(fmt::format("journal {}: task {} has an unknown finish reason '{}'", path_,
                                record.task_id, reason));
      }
    }
    record.call.attempts = static_cast<unsigned>(lib().sqlite3_column_int64(stmt, first + 8));
    record.started_at = lib().sqlite3_column_double(stmt, first + 9);
    record.latency_s = lib().sqlite3_column_double(stmt, first + 10);
    if (!column_null(stmt, first + 11)) record.error = column_text(stmt, first + 11);
    return record;
  }

  // All run rows are collected and their statement reset before any inputs are read, so the two
  // statements are never stepping at once. bind fills the run statement's parameters.
  template <class Bind>
  Result<std::vector<RunInfo>> read_runs(const Stmt& stmt, Bind bind) {
    std::vector<RunInfo> runs;
    {
      Use use(stmt);
      bind(use.get());
      for (;;) {
        auto row = step_row(use.get(), "cannot read the runs");
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        sqlite3_stmt* s = use.get();
        RunInfo info;
        info.run.run_id = column_text(s, 0);
        info.run.started_at = lib().sqlite3_column_double(s, 1);
        if (!column_null(s, 2)) info.ended_at = lib().sqlite3_column_double(s, 2);
        std::string status = column_text(s, 3);
        auto parsed = parse_name(status, kRunStatuses, run_status_name);
        if (!parsed) {
          return fail(fmt::format("journal {}: run {} has an unknown status '{}'", path_,
                                  info.run.run_id, status));
        }
        info.status = *parsed;
        info.run.source_path = column_text(s, 4);
        info.run.source_hash = column_text(s, 5);
        info.run.workflow_json = column_text(s, 6);
        info.run.options_json = column_text(s, 7);
        info.run.task_count = static_cast<std::size_t>(lib().sqlite3_column_int64(s, 8));
        info.tasks_recorded = static_cast<std::size_t>(lib().sqlite3_column_int64(s, 9));
        info.tasks_completed = static_cast<std::size_t>(lib().sqlite3_column_int64(s, 10));
        info.input_tokens = static_cast<std::uint64_t>(lib().sqlite3_column_int64(s, 11));
        info.output_tokens = static_cast<std::uint64_t>(lib().sqlite3_column_int64(s, 12));
        runs.push_back(std::move(info));
      }
    }
    for (RunInfo& info : runs) {
      Use use(run_inputs_);
      bind_text(use.get(), 1, info.run.run_id);
      for (;;) {
        auto row = step_row(use.get(), "cannot read the inputs of run " + info.run.run_id);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        info.run.inputs.emplace_back(column_text(use.get(), 0), column_text(use.get(), 1));
      }
    }
    return runs;
  }

  const std::string path_;
  const JournalOptions options_;
  std::mutex mutex_;
  Db db_;  // declared before the statements: they are finalised first
  // Prepared once by prepare_all and reused for the life of the journal.
  Stmt begin_, commit_, rollback_, insert_run_, insert_input_, upsert_task_, finish_run_,
      resume_run_, read_tasks_, find_run_, list_runs_, run_inputs_, cache_lookup_, cache_store_;
  // Queued pairs of run_id and record in the order record_task received them. It stays empty in
  // Immediate mode.
  std::vector<std::pair<std::string, TaskRecord>> pending_;
};

}  // namespace

// batch_size 0 is raised to 1, which writes each record as soon as it is queued. The SQLite table
// is loaded and checked before any journal exists, so SqliteJournal can call lib() without
// checking it. If open fails, the half-opened journal is destroyed here with nothing queued.
Result<std::unique_ptr<Journal>> open_sqlite_journal(const std::string& path,
                                                     JournalOptions options) {
  if (options.batch_size == 0) options.batch_size = 1;
  std::string why;
  if (sqlite::api(&why) == nullptr) return fail(fmt::format("journal {}: {}", path, why));
  auto journal = std::make_unique<SqliteJournal>(path, options);
  if (auto ok = journal->open(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Journal>(std::move(journal));
}

}  // namespace quorvel

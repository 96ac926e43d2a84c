/*
 * Tests the SQLite-backed journal through its public calls: runs and their task records round-trip
 * through the file, the latest record of each task decides what counts as completed, the response
 * cache answers only an identical request, and errors name the journal's path. Most tests open a
 * fresh journal in a TempDir, write through one connection and read back through another, so what
 * is checked came from the file. Concurrency is covered by threads on one or two connections and
 * by forked writer processes, and durability by a writer killed mid-run. The helpers start_child
 * and child_output fork, collect a child's output through a pipe and check its exit status. The
 * remaining tests cover the JournalWriter's commit-then-deliver order, the JSON round trip of
 * stored work, and a printout of what each durability setting costs per record.
 */
#include "engine/journal/journal.hpp"
#include "engine/journal/journal_writer.hpp"
#include "engine/journal/stored_work.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// A fresh folder, open to every user so that a child running as another user can use it.
class TempDir {
 public:
  // mkdtemp rewrites the trailing X's of pattern in place, so on success pattern holds the created
  // folder's name; path_ is set only then. Mode 0777 lets a child running under another user
  // create files here.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-journal-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
    ::chmod(path_.c_str(), 0777);
  }
  // Permissions are restored first because tests make folders 0555 and files 0444, and a folder
  // without write permission cannot have its entries removed. Errors go into an error_code so the
  // destructor never throws.
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::all, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      fs::permissions(entry.path(), fs::perms::all, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  // Only builds the path; nothing is created.
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; the failure is recorded with the message and nullptr returned, so callers follow with
// ASSERT_TRUE(journal) to stop the test.
std::unique_ptr<Journal> open_or_die(const std::string& path, JournalOptions options = {}) {
  auto journal = open_sqlite_journal(path, options);
  EXPECT_TRUE(journal) << journal.error().message;
  return journal ? std::move(*journal) : nullptr;
}

// Every field is set to a non-default value, and inputs include an empty value and quotes, so a
// lost or mangled field shows up in the round-trip comparisons; only run_id and started_at vary.
RunRecord run_record(std::string run_id, double started_at = 1700000000.25) {
  return RunRecord{.run_id = std::move(run_id),
                   .started_at = started_at,
                   .source_path = "/work/flows/review.quorvel",
                   .source_hash = content_hash("return {}"),
                   .workflow_json = R"({"tasks":[{"id":"a"}]})",
                   .inputs = {{"topic", "sqlite"}, {"empty", ""}, {"quote", "it's \"x\""}},
                   .options_json = R"({"max_concurrency":4})",
                   .task_count = 3};
}

// Every optional CallRecord field is set: 12 input and 34 output tokens, so two completed records
// of a run sum to 24 and 68 in ListsRunsLatestStartedFirstWithTheirCounts.
TaskRecord completed(std::string task_id, std::string text) {
  TaskRecord record;
  record.task_id = std::move(task_id);
  record.status = TaskStatus::Completed;
  record.text = std::move(text);
  record.call = CallRecord{"openai:gpt-4o-mini", "openai", 12, 34, FinishReason::Length, 2};
  record.started_at = 1700000001.5;
  record.latency_s = 0.75;
  return record;
}

// The opposite of completed for the optionals: tokens and finish reason absent, provider empty,
// zero attempts.
TaskRecord failed(std::string task_id, std::string error) {
  TaskRecord record;
  record.task_id = std::move(task_id);
  record.status = TaskStatus::Failed;
  record.call = CallRecord{"mystery-model", "", std::nullopt, std::nullopt, std::nullopt, 0};
  record.started_at = 1700000002;
  record.latency_s = 0;
  record.error = std::move(error);
  return record;
}

// Compared field by field rather than with ==, so a failure names the field and, through the
// streamed id, the task.
void expect_same(const TaskRecord& got, const TaskRecord& want) {
  EXPECT_EQ(got.task_id, want.task_id);
  EXPECT_EQ(got.status, want.status) << want.task_id;
  EXPECT_EQ(got.text, want.text) << want.task_id;
  EXPECT_EQ(got.call.model, want.call.model) << want.task_id;
  EXPECT_EQ(got.call.provider, want.call.provider) << want.task_id;
  EXPECT_EQ(got.call.input_tokens, want.call.input_tokens) << want.task_id;
  EXPECT_EQ(got.call.output_tokens, want.call.output_tokens) << want.task_id;
  EXPECT_EQ(got.call.finish_reason, want.call.finish_reason) << want.task_id;
  EXPECT_EQ(got.call.attempts, want.call.attempts) << want.task_id;
  EXPECT_EQ(got.started_at, want.started_at) << want.task_id;
  EXPECT_EQ(got.latency_s, want.latency_s) << want.task_id;
  EXPECT_EQ(got.error, want.error) << want.task_id;
}

// pid of the forked child and the read end of the pipe it writes its result to.
struct Child {
  pid_t pid;
  int output;
};

// Starts `body` in a forked child (as an unprivileged user when `unprivileged` and we are
// root); the child is killed by an alarm if it ever hangs. Fork only from the test's own
// thread: a child forked while another thread holds a lock may never get it.
Child start_child(const std::function<std::string()>& body, bool unprivileged = false) {
  // The pipe is made before the fork so parent and child share it.
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    // setgid must come before setuid: once the user id is no longer root, the group can no longer
    // be changed. Exit code 3 marks a failed drop, which child_output reports as a bad status.
    if (unprivileged && ::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    }
    // The returned string is the child's only result channel; _exit leaves without running the
    // static destructors and atexit handlers copied from the parent.
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so the read in child_output sees end-of-file as soon as
  // the child exits.
  return {pid, fds[0]};
}

// What the child wrote, once it has ended.
std::string child_output(Child child) {
  // The pipe is drained before waitpid, so a child writing more than the pipe buffer holds is
  // never left blocked while the parent waits for it.
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // A nonzero exit or a death by signal, such as the 60-second alarm, fails the test; the output
  // is still returned for the caller's own checks.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

std::string in_child(const std::function<std::string()>& body, bool unprivileged = false) {
  return child_output(start_child(body, unprivileged));
}

// Turns an open result into one string so tests can compare whole messages; "opened" makes an
// unexpected success visible in the diff.
std::string error_of(const Result<std::unique_ptr<Journal>>& journal) {
  return journal ? "opened" : journal.error().message;
}

// Five records cover Completed, Failed, Skipped and Cancelled, an absent versus a zero token
// count, and text with a NUL byte, invalid UTF-8 and SQL-like content. Batch size 2 makes the five
// batched records land as two full batches plus one left for flush().
TEST(JournalTest, RunsAndRecordsRoundTripEveryField) {
  const std::vector<TaskRecord> records = {
      completed("summary", "three words here"),
      failed("lookup", "HTTP 500 from openai"),
      [] {
        // The sv literal keeps the embedded NUL; built from a plain const char* the string would
        // end at "nul".
        TaskRecord r = completed("odd text", std::string("nul\0inside, bytes \xff\xfe, "sv) +
                                                 "'); DROP TABLE tasks; --");
        r.call.input_tokens = std::nullopt;  // the service said only how many it wrote
        r.call.finish_reason = FinishReason::ToolCalls;
        return r;
      }(),
      [] {
        TaskRecord r = failed("after lookup", "Dependency failed: lookup");
        r.status = TaskStatus::Skipped;
        return r;
      }(),
      [] {
        TaskRecord r = failed("cut short", "cancelled");
        r.status = TaskStatus::Cancelled;
        r.call.output_tokens = 0;  // zero is a count, not an unknown
        return r;
      }(),
  };
  for (Durability durability : {Durability::Immediate, Durability::Batched}) {
    SCOPED_TRACE(durability == Durability::Immediate ? "immediate" : "batched");
    TempDir dir;
    const std::string path = dir.file("runs.journal");
    const RunRecord run = run_record("run-1");
    {
      // The journal is destroyed at the end of this block, before the reading connection opens.
      auto journal = open_or_die(path, {durability, 2});
      ASSERT_TRUE(journal);
      ASSERT_TRUE(journal->begin_run(run));
      for (const TaskRecord& record : records) ASSERT_TRUE(journal->record_task("run-1", record));
      ASSERT_TRUE(journal->flush());
    }
    auto journal = open_or_die(path);  // another connection: what is read came from the file
    ASSERT_TRUE(journal);
    auto found = journal->find_run("run-1");
    ASSERT_TRUE(found && *found) << (found ? "no run" : found.error().message);
    EXPECT_EQ((*found)->run, run);
    EXPECT_EQ((*found)->status, RunStatus::Running);
    EXPECT_EQ((*found)->ended_at, std::nullopt);
    // All five records count as recorded, whatever their status.
    EXPECT_EQ((*found)->tasks_recorded, records.size());
    // Only "summary" and "odd text" are completed; failed, skipped and cancelled records do not
    // count.
    EXPECT_EQ((*found)->tasks_completed, 2u);

    auto stored = journal->task_records("run-1");
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_EQ(stored->size(), records.size());
    // at() throws when a task id is missing, which fails the test.
    for (const TaskRecord& record : records) expect_same(stored->at(record.task_id), record);

    // Until finish_run the run stays Running with no ended_at, as checked above.
    ASSERT_TRUE(journal->finish_run("run-1", RunStatus::Failed, 1700000009.5));
    found = journal->find_run("run-1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->status, RunStatus::Failed);
    EXPECT_EQ((*found)->ended_at, 1700000009.5);
  }
}

// Each case records task "t" several times in order; only the last record decides whether it is
// completed, so a later failure removes an earlier completion.
TEST(JournalTest, CompletedTasksHoldTheLatestRecordOfEachTask) {
  struct Case {
    std::vector<TaskRecord> recorded;  // in order, all of one task
    std::optional<std::string> completed_text;
  };
  const std::vector<Case> cases = {
      {{failed("t", "timeout"), completed("t", "second try")}, "second try"},
      {{completed("t", "first"), failed("t", "re-run failed")}, std::nullopt},
      {{completed("t", "first"), completed("t", "second")}, "second"},
      // An answer from the response cache is a completed task as much as a called one.
      {{failed("t", "timeout"), [] {
          TaskRecord r = completed("t", "from the cache");
          r.status = TaskStatus::Cached;
          return r;
        }()},
       "from the cache"},
      {{[] {
         TaskRecord r = failed("t", "Dependency failed: x");
         r.status = TaskStatus::Skipped;
         return r;
       }()},
       std::nullopt},
  };
  for (Durability durability : {Durability::Immediate, Durability::Batched}) {
    TempDir dir;
    // A batch size of 64 exceeds every case, so in batched mode nothing has been flushed when
    // completed_tasks reads.
    auto journal = open_or_die(dir.file("j"), {durability, 64});
    ASSERT_TRUE(journal);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string run_id = "run-" + std::to_string(i);
      ASSERT_TRUE(journal->begin_run(run_record(run_id)));
      for (const TaskRecord& r : cases[i].recorded) ASSERT_TRUE(journal->record_task(run_id, r));
      // Reads see records not flushed yet, so a resumed run never calls a task twice.
      auto done = journal->completed_tasks(run_id);
      ASSERT_TRUE(done) << done.error().message;
      if (cases[i].completed_text) {
        ASSERT_EQ(done->size(), 1u) << "case " << i;
        // The completed record returned must be the last one written, not the first completed one.
        expect_same(done->at("t"), cases[i].recorded.back());
      } else {
        EXPECT_TRUE(done->empty()) << "case " << i;
      }
    }
    // An unknown run gives an empty map, not an error.
    auto unknown = journal->completed_tasks("no-such-run");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->empty());
  }
}

TEST(JournalTest, ListsRunsLatestStartedFirstWithTheirCounts) {
  TempDir dir;
  auto journal = open_or_die(dir.file("j"));
  ASSERT_TRUE(journal);
  // Started out of order, and two at the same second: the one begun later lists first.
  for (auto [id, started] : std::vector<std::pair<std::string, double>>{
           {"old", 100}, {"newest", 300}, {"middle", 200}, {"middle-later", 200}}) {
    // "middle" and "middle-later" share started_at 200; the expected order puts middle-later
    // first, so ties go to the run begun later.
    ASSERT_TRUE(journal->begin_run(run_record(id, started)));
  }
  ASSERT_TRUE(journal->record_task("middle", completed("a", "x")));
  ASSERT_TRUE(journal->record_task("middle", completed("b", "y")));
  ASSERT_TRUE(journal->record_task("middle", failed("c", "boom")));
  ASSERT_TRUE(journal->finish_run("middle", RunStatus::Completed, 250));
  // A resumed run runs again until it ends again.
  ASSERT_TRUE(journal->finish_run("old", RunStatus::Failed, 150));
  // Resuming puts "old" back to Running with no ended_at, as checked on its row below; resuming an
  // unknown run fails.
  ASSERT_TRUE(journal->resume_run("old"));
  EXPECT_FALSE(journal->resume_run("nope"));

  auto runs = journal->list_runs(10);
  ASSERT_TRUE(runs) << runs.error().message;
  std::vector<std::string> order;
  for (const RunInfo& info : *runs) order.push_back(info.run.run_id);
  EXPECT_EQ(order, (std::vector<std::string>{"newest", "middle-later", "middle", "old"}));
  // Index 2 in the expected order newest, middle-later, middle, old.
  const RunInfo& middle = (*runs)[2];
  EXPECT_EQ(middle.tasks_recorded, 3u);
  EXPECT_EQ(middle.tasks_completed, 2u);
  EXPECT_EQ(middle.status, RunStatus::Completed);
  EXPECT_EQ(middle.ended_at, 250);
  EXPECT_EQ(middle.run.inputs, run_record("x").inputs);
  EXPECT_EQ(middle.input_tokens, 24u);  // two completed records of 12; the failed one says none
  // 68 = 2 × 34 output tokens; the failed record's absent counts add nothing.
  EXPECT_EQ(middle.output_tokens, 68u);
  EXPECT_EQ(middle.run.task_count, run_record("x").task_count);
  EXPECT_EQ((*runs)[0].tasks_recorded, 0u);
  EXPECT_EQ((*runs)[3].status, RunStatus::Running);
  EXPECT_FALSE((*runs)[3].ended_at);

  // The limit keeps the first entries of the same ordering rather than choosing others.
  auto first_two = journal->list_runs(2);
  ASSERT_TRUE(first_two);
  ASSERT_EQ(first_two->size(), 2u);
  EXPECT_EQ((*first_two)[1].run.run_id, "middle-later");

  auto missing = journal->find_run("nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Two connections to one file; the batched one with batch size 100 keeps records pending until
// flush.
TEST(JournalTest, MisuseFailsWithThePath) {
  TempDir dir;
  const std::string path = dir.file("j");
  auto immediate = open_or_die(path);
  auto batched = open_or_die(path, {Durability::Batched, 100});
  ASSERT_TRUE(immediate && batched);
  ASSERT_TRUE(immediate->begin_run(run_record("r")));

  // Beginning an existing run id again fails, with the path in the message.
  auto twice = immediate->begin_run(run_record("r"));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find(path), std::string::npos) << twice.error().message;

  auto unknown = immediate->record_task("no-run", completed("a", "x"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(
      unknown.error().message.find("journal " + path + ": cannot record task a of run no-run"),
      std::string::npos)
      << unknown.error().message;

  // A batched record of an unknown run fails at the flush, and does not poison later batches.
  ASSERT_TRUE(batched->record_task("no-run", completed("a", "x")));
  // The record itself was accepted; the unknown run is only detected when the pending batch is
  // written.
  auto flushed = batched->flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().message.find(path), std::string::npos) << flushed.error().message;
  // After the failed flush the next batch is written normally.
  ASSERT_TRUE(batched->record_task("r", completed("b", "y")));
  ASSERT_TRUE(batched->flush());
  // Read through the other connection, so "b" must have reached the file.
  auto done = immediate->completed_tasks("r");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->count("b"), 1u);

  auto finish = immediate->finish_run("no-run", RunStatus::Completed, 1);
  ASSERT_FALSE(finish);
  EXPECT_NE(finish.error().message.find(path), std::string::npos) << finish.error().message;
}

// Every field is set (temperature 0.5, max_tokens 256), so each change below alters exactly one
// part of the key.
CacheKey base_key() {
  return CacheKey{"openai",    "https://api.openai.com/v1", "gpt-4o-mini",
                  "Be brief.", "Summarise: {{doc}}",        0.5,
                  256};
}

TEST(JournalTest, CacheAnswersOnlyTheSameRequest) {
  TempDir dir;
  const std::string path = dir.file("j");
  const TaskRecord answer = completed("summary", "short answer");
  {
    auto journal = open_or_die(path);
    ASSERT_TRUE(journal);
    // Stored and the connection closed, so the hit below is read back from the file.
    ASSERT_TRUE(journal->cache_store(base_key(), answer));
  }
  auto journal = open_or_die(path);
  ASSERT_TRUE(journal);
  auto hit = journal->cache_lookup(base_key());
  ASSERT_TRUE(hit && *hit) << (hit ? "miss" : hit.error().message);
  expect_same(**hit, answer);

  const std::vector<std::pair<std::string, std::function<void(CacheKey&)>>> changes = {
      {"provider", [](CacheKey& k) { k.provider = "openrouter"; }},
      {"base_url", [](CacheKey& k) { k.base_url = "http://127.0.0.1:9/v1"; }},
      {"model", [](CacheKey& k) { k.model = "gpt-4o"; }},
      {"system", [](CacheKey& k) { k.system = ""; }},
      {"prompt", [](CacheKey& k) { k.prompt += " "; }},
      {"boundary",
       [](CacheKey& k) {
         // Moves "Summarise: " from prompt to system: the joined text is unchanged, but the
         // lengths go from 9 and 18 to 20 and 7, so the key text must keep fields apart.
         k.system += "Summarise: ";
         k.prompt = "{{doc}}";
       }},
      {"temperature", [](CacheKey& k) { k.temperature = 0.50000001; }},
      {"no temperature", [](CacheKey& k) { k.temperature = std::nullopt; }},
      {"no max_tokens", [](CacheKey& k) { k.max_tokens = std::nullopt; }},
      {"max_tokens", [](CacheKey& k) { k.max_tokens = 257; }},
  };
  for (const auto& [name, change] : changes) {
    CacheKey key = base_key();
    change(key);
    // The key text is checked as well as the lookup, so a miss caused by something else does not
    // pass.
    EXPECT_NE(cache_key_text(key), cache_key_text(base_key())) << name;
    auto miss = journal->cache_lookup(key);
    ASSERT_TRUE(miss) << miss.error().message;
    EXPECT_FALSE(*miss) << name;
  }

  // A failure is never an answer: not stored, and it does not replace the stored answer.
  CacheKey other = base_key();
  other.prompt = "another prompt";
  // Each store call succeeds, but nothing is stored for "other" and the answer under base_key is
  // kept.
  for (TaskStatus status : {TaskStatus::Failed, TaskStatus::Skipped, TaskStatus::Cancelled}) {
    TaskRecord bad = failed("summary", "HTTP 503");
    bad.status = status;
    ASSERT_TRUE(journal->cache_store(other, bad));
    ASSERT_TRUE(journal->cache_store(base_key(), bad));
  }
  auto still_miss = journal->cache_lookup(other);
  ASSERT_TRUE(still_miss);
  EXPECT_FALSE(*still_miss);
  auto still_hit = journal->cache_lookup(base_key());
  ASSERT_TRUE(still_hit && *still_hit);
  expect_same(**still_hit, answer);
}

TEST(JournalTest, CacheKeyAndContentHashAreStable) {
  // Stored keys must mean the same in every later version: these texts are what is on disk.
  EXPECT_EQ(content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(content_hash("a"), "af63dc4c8601ec8c");
  // Covers an empty field, an absent temperature and a multibyte character.
  CacheKey key{"p", "u", "m", "", "hé", std::nullopt, 7};
  // Each field is written as name=length:value with the length in bytes: "hé" is 3 because é takes
  // two bytes in UTF-8. An empty system gives "system=0:", the absent temperature is the bare name
  // with no '=', and max_tokens 7 is the text "1:7".
  EXPECT_EQ(cache_key_text(key),
            "provider=1:p\nbase_url=1:u\nmodel=1:m\nsystem=0:\nprompt=3:hé\ntemperature\n"
            "max_tokens=1:7\n");
}

// Ids t0 to t(count-1), each with the run id as its text so a reader can tell which writer wrote
// it; the ASSERT returns only from this helper.
void write_records(Journal& journal, const std::string& run_id, int count) {
  for (int i = 0; i < count; ++i) {
    auto ok = journal.record_task(run_id, completed("t" + std::to_string(i), run_id));
    ASSERT_TRUE(ok) << ok.error().message;
  }
}

// Reads through a fresh connection; each run must hold exactly count completed records, each with
// its own run id as text, so none landed under the wrong run.
void expect_all_records(const std::string& path, const std::vector<std::string>& run_ids,
                        int count) {
  auto journal = open_or_die(path);
  ASSERT_TRUE(journal);
  for (const std::string& run_id : run_ids) {
    auto done = journal->completed_tasks(run_id);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->size(), static_cast<std::size_t>(count)) << run_id;
    for (const auto& [id, record] : *done) EXPECT_EQ(record.text, run_id);
  }
}

TEST(JournalTest, TwoWritersOnOneFileFromTwoThreads) {
  TempDir dir;
  const std::string path = dir.file("j");
  // 300 = 18 × 16 + 12, so the batched writer still holds 12 records when its loop ends and needs
  // the flush.
  constexpr int kRecords = 300;
  {
    auto setup = open_or_die(path);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(setup->begin_run(run_record("a")));
    ASSERT_TRUE(setup->begin_run(run_record("b")));
  }
  auto first = open_or_die(path);
  auto second = open_or_die(path, {Durability::Batched, 16});
  ASSERT_TRUE(first && second);
  std::thread a([&] { write_records(*first, "a", kRecords); });
  std::thread b([&] {
    write_records(*second, "b", kRecords);
    // ASSERT in a thread's lambda returns only from that lambda; the failure is still recorded for
    // the test.
    ASSERT_TRUE(second->flush());
  });
  a.join();
  b.join();
  expect_all_records(path, {"a", "b"}, kRecords);
}

TEST(JournalTest, OneJournalSharedByThreads) {
  TempDir dir;
  const std::string path = dir.file("j");
  // Batch size 8 on one connection shared by four threads.
  auto journal = open_or_die(path, {Durability::Batched, 8});
  ASSERT_TRUE(journal);
  std::vector<std::string> runs = {"w0", "w1", "w2", "w3"};
  for (const auto& run : runs) ASSERT_TRUE(journal->begin_run(run_record(run)));
  std::vector<std::thread> threads;
  for (const auto& run : runs) {
    threads.emplace_back([&journal, run] {
      write_records(*journal, run, 200);
      // Each thread reads its own run right after writing, while some of its records may still be
      // unflushed.
      auto done = journal->completed_tasks(run);
      ASSERT_TRUE(done);
      EXPECT_EQ(done->size(), 200u);
    });
  }
  for (auto& t : threads) t.join();
  // No flush is called: the check after it needs the journal's destruction to have written any
  // pending records.
  journal.reset();
  expect_all_records(path, runs, 200);
}

TEST(JournalTest, TwoWriterProcessesOnOneFile) {
  TempDir dir;
  const std::string path = dir.file("j");
  constexpr int kRecords = 300;
  {
    auto setup = open_or_die(path);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(setup->begin_run(run_record("p0")));
    ASSERT_TRUE(setup->begin_run(run_record("p1")));
  }
  std::vector<Child> children;
  for (int p = 0; p < 2; ++p) {
    // The lambda captures p by reference, but the fork copies memory during this call, so each
    // child keeps the p it was started with.
    children.push_back(start_child([&] {
      auto journal =
          open_sqlite_journal(path, {p == 0 ? Durability::Immediate : Durability::Batched, 10});
      // Errors become the child's output so they show up in the results comparison instead of
      // being lost.
      if (!journal) return journal.error().message;
      std::string run_id = "p" + std::to_string(p);
      for (int i = 0; i < kRecords; ++i) {
        auto ok = (*journal)->record_task(run_id, completed("t" + std::to_string(i), run_id));
        if (!ok) return ok.error().message;
      }
      auto ok = (*journal)->flush();
      return ok ? std::string("done") : ok.error().message;
    }));
  }
  std::vector<std::string> results;
  for (const Child& child : children) results.push_back(child_output(child));
  EXPECT_EQ(results, (std::vector<std::string>{"done", "done"}));
  expect_all_records(path, {"p0", "p1"}, kRecords);
}

TEST(JournalTest, FilesThatCannotBeAJournalFailNamingThePath) {
  TempDir dir;
  // Not a database: left as it was.
  const std::string notes = dir.file("notes.txt");
  // 4096 bytes of 'x' cannot be an SQLite file.
  const std::string text(4096, 'x');
  std::ofstream(notes) << text;
  auto opened = open_sqlite_journal(notes);
  EXPECT_EQ(error_of(opened),
            "journal " + notes + ": cannot read the file: file is not a database");
  // A failed open must leave the file byte for byte as it was.
  std::stringstream after;
  after << std::ifstream(notes).rdbuf();
  EXPECT_EQ(after.str(), text);

  // A schema newer than this engine's.
  const std::string newer = dir.file("newer.journal");
  // A valid journal is made first, then its stored schema version raised directly through SQLite.
  ASSERT_TRUE(open_or_die(newer));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(error_of(open_sqlite_journal(newer)),
            "journal " + newer + ": schema version 2 is newer than this engine's (1)");

  // Read-only places, as a user who cannot write them (root could write anything).
  const std::string locked = dir.file("locked");
  fs::create_directory(locked);
  const std::string existing = (fs::path(locked) / "existing.journal").string();
  ASSERT_TRUE(open_or_die(existing));
  const std::string readonly_file = dir.file("readonly.journal");
  ASSERT_TRUE(open_or_die(readonly_file));
  ::chmod(locked.c_str(), 0555);
  ::chmod(existing.c_str(), 0666);
  ::chmod(readonly_file.c_str(), 0444);
  // Appended only where the cause is file or folder permissions.
  const std::string writable = " (the journal needs its file and its folder writable)";
  // Three cases: a new file in a read-only folder, a read-only file, and a writable file inside a
  // read-only folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(fs::path(locked) / "new.journal").string(),
       ": cannot open the file: unable to open database file" + writable},
      {readonly_file, ": cannot write: the file is read-only"},
      {existing, ": cannot read the file: attempt to write a readonly database" + writable},
  };
  for (const auto& [path, message] : cases) {
    // Runs in a child that drops root, since root bypasses permission bits; if it cannot drop them
    // it exits with 3.
    std::string got = in_child([&] { return error_of(open_sqlite_journal(path)); }, true);
    EXPECT_EQ(got, "journal " + path + message);
  }
}

// A writer killed at any moment leaves a sound journal that holds every record it committed.
TEST(JournalTest, KilledWriterLosesNothingCommitted) {
  for (Durability durability : {Durability::Immediate, Durability::Batched}) {
    SCOPED_TRACE(durability == Durability::Immediate ? "immediate" : "batched");
    TempDir dir;
    const std::string path = dir.file("j");
    {
      auto setup = open_or_die(path);
      ASSERT_TRUE(setup);
      ASSERT_TRUE(setup->begin_run(run_record("r")));
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::alarm(60);
      // Batch size 7 while flushing every 5 records, so some batches are written by the batch
      // limit between flushes.
      auto journal = open_sqlite_journal(path, {durability, 7});
      if (!journal) ::_exit(2);
      // The bound is far beyond what runs before the kill, so the child is still writing when it
      // dies.
      for (std::uint32_t i = 0; i < 1000000; ++i) {
        if (!(*journal)->record_task("r", completed("t" + std::to_string(i), "out"))) ::_exit(2);
        // A batched writer has committed only what its last flush made durable.
        if (durability == Durability::Batched && i % 5 != 4) continue;
        if (durability == Durability::Batched && !(*journal)->flush()) ::_exit(2);
        // Reports t0 to ti as committed: after each record when immediate, after each flush when
        // batched, so batched counts are 5, 10, 15 and so on.
        std::uint32_t committed = i + 1;
        if (::write(fds[1], &committed, sizeof committed) != sizeof committed) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::uint32_t committed = 0;
    std::uint32_t value = 0;
    bool killed = false;
    // Counts written before the kill are still drained from the pipe until end-of-file, so
    // committed may end above 300.
    while (::read(fds[0], &value, sizeof value) == sizeof value) {
      committed = value;
      if (!killed && committed >= 300) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child must have died from the kill, not by exiting or failing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_GE(committed, 300u);

    // Checked through a raw SQLite connection so the file's soundness does not depend on the
    // journal's own open.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);

    auto journal = open_or_die(path);
    ASSERT_TRUE(journal);
    auto done = journal->completed_tasks("r");
    ASSERT_TRUE(done) << done.error().message;
    // Every reported record must be present and complete; records written after the last report
    // may or may not be there.
    for (std::uint32_t i = 0; i < committed; ++i) {
      auto it = done->find("t" + std::to_string(i));
      ASSERT_NE(it, done->end()) << "committed record t" << i << " of " << committed << " lost";
      expect_same(it->second, completed("t" + std::to_string(i), "out"));
    }
  }
}

// Prints what a record costs; asserts only that every record was stored. An fsync per record
// costs milliseconds on a disk, so that case writes fewer records.
TEST(JournalWriterTest, DeliversEveryRecordOnceAndOnlyAfterItIsCommitted) {
  TempDir dir;
  // Converted from the unique_ptr because the writer takes a shared_ptr.
  std::shared_ptr<Journal> journal = open_or_die(dir.file("j"), {Durability::Batched, 64});
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->begin_run(run_record("r")));
  // Another connection sees only what was committed.
  auto observer = open_or_die(dir.file("j"));
  ASSERT_TRUE(observer);
  // Guards delivered and unseen, which the callback updates and the test reads once the writer is
  // gone.
  std::mutex mu;
  std::vector<std::string> delivered;
  std::size_t unseen = 0;
  {
    // For each record delivered, the observer connection must already see it stored; any that it
    // cannot see count as unseen.
    JournalWriter writer(journal, "r", [&](std::vector<TaskRecord> records) {
      auto stored = observer->task_records("r");
      std::lock_guard lock(mu);
      for (const auto& record : records) {
        if (!stored || !stored->contains(record.task_id)) ++unseen;
        delivered.push_back(record.task_id);
      }
    });
    std::vector<std::thread> engines;
    // Two threads add 500 records each with distinct ids, 1000 in all.
    for (int t = 0; t < 2; ++t) {
      engines.emplace_back([&writer, t] {
        for (int i = 0; i < 500; ++i) {
          writer.add(completed("t" + std::to_string(t) + "-" + std::to_string(i), "x"));
        }
      });
    }
    for (auto& engine : engines) engine.join();
    // After close the writer has stored and delivered everything added; the add after it must
    // change nothing.
    writer.close();
    EXPECT_FALSE(writer.error());
    writer.add(completed("after-close", "x"));  // ignored
  }
  EXPECT_EQ(unseen, 0u);
  std::sort(delivered.begin(), delivered.end());
  // Once sorted, a repeated id would be adjacent; none plus a total of 1000 means each record was
  // delivered exactly once.
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end());
  EXPECT_EQ(delivered.size(), 1000u);
  auto stored = observer->task_records("r");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1000u);
}

// The run was never begun, so storing the group fails; the callback must not run and the error,
// with the path, stays readable after close.
TEST(JournalWriterTest, AGroupThatCannotBeStoredIsNotDeliveredAndTheFailureIsKept) {
  TempDir dir;
  std::shared_ptr<Journal> journal = open_or_die(dir.file("j"), {Durability::Batched, 64});
  ASSERT_TRUE(journal);
  std::size_t delivered = 0;
  JournalWriter writer(journal, "never-begun", [&](std::vector<TaskRecord> records) {
    delivered += records.size();
  });
  writer.add(completed("a", "x"));
  writer.close();
  EXPECT_EQ(delivered, 0u);
  ASSERT_TRUE(writer.error());
  EXPECT_NE(writer.error()->message.find(dir.file("j")), std::string::npos)
      << writer.error()->message;
}

TEST(StoredWorkTest, SpecsAndWorkflowsComeBackAsTheyWereStored) {
  NodeSpec plain;
  plain.id = "a";
  // A non-ASCII character checks that the JSON keeps it intact.
  plain.prompt = "p\u00e9 {{x}}";
  NodeSpec full;
  full.id = "b";
  full.prompt = "q";
  full.depends_on = {"a"};
  full.model = "claude-x";
  full.metadata = {{"k", Json::array({1, "two"})}};
  full.can_mutate = true;
  full.params = CallParams{"sys", 0.25, 64, 12.5};
  const std::vector<NodeSpec> specs = {plain, full};
  // The variant holds a NodeSpec list or a WorkflowIr depending on what the JSON holds; this list
  // must come back as the list.
  auto back = stored_work_from_json(specs_to_json(specs));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_TRUE(std::holds_alternative<std::vector<NodeSpec>>(*back));
  EXPECT_EQ(std::get<std::vector<NodeSpec>>(*back), specs);
  // Task ids come back in stored order.
  EXPECT_EQ(stored_task_ids(*back), (std::vector<std::string>{"a", "b"}));

  // Starts from the defaults so only the two tasks differ from an untouched IR.
  WorkflowIr ir = default_workflow_ir();
  ir.tasks.resize(2);
  ir.tasks[0].id = "first";
  ir.tasks[0].prompt = "go";
  ir.tasks[1].id = "second";
  ir.tasks[1].prompt = "after {{first}}";
  ir.tasks[1].depends_on = {"first"};
  auto workflow = stored_work_from_json(workflow_ir_to_json(ir));
  ASSERT_TRUE(workflow) << workflow.error().message;
  ASSERT_TRUE(std::holds_alternative<WorkflowIr>(*workflow));
  EXPECT_EQ(std::get<WorkflowIr>(*workflow), ir);

  // Empty text, a non-string id and a non-array tasks field must each fail.
  for (std::string_view bad : {"", "[{\"id\": 1}]", "{\"tasks\": 3}"}) {
    EXPECT_FALSE(stored_work_from_json(bad)) << bad;
  }
}

TEST(JournalCostTest, PrintsMicrosecondsPerRecord) {
  struct Case {
    const char* name;
    JournalOptions options;
    int records;
  };
  // The third option is the power-safe setting named in each case; the power-safe one-by-one case
  // writes 500 records instead of 10000.
  const std::vector<Case> cases = {
      {"committed one by one, power-safe", {Durability::Immediate, 1, true}, 500},
      {"committed one by one", {Durability::Immediate, 1, false}, 10000},
      {"batched by 128, power-safe", {Durability::Batched, 128, true}, 10000},
      {"batched by 128", {Durability::Batched, 128, false}, 10000},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto journal = open_or_die(dir.file("j"), c.options);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->begin_run(run_record("r")));
    // Every record carries the same 400-byte text and only the id changes, so each iteration costs
    // the same.
    TaskRecord record = completed("", std::string(400, 'w'));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.records; ++i) {
      record.task_id = "task-" + std::to_string(i);
      ASSERT_TRUE(journal->record_task("r", record));
    }
    // The flush is inside the timing, so batched cases pay for their last partial batch.
    ASSERT_TRUE(journal->flush());
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    std::printf("journal %s: %.1f us per record (%d records)\n", c.name, spent.count() / c.records,
                c.records);
    auto found = journal->find_run("r");
    ASSERT_TRUE(found && *found);
    // A timing run still has to store every record as completed.
    EXPECT_EQ((*found)->tasks_completed, static_cast<std::size_t>(c.records));
  }
}

}  // namespace
}  // namespace quorvel

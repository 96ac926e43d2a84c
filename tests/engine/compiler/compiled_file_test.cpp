/*
 * Tests compiling workflow scripts into ".bin" files, which hold the record's indented JSON, and
 * loading either form back. compile_workflow_file evaluates a script, writes the record beside it
 * or to a given path, logs the result, and returns the written path. load_workflow_file parses
 * names recognised as compiled as JSON and evaluates any other file as a Lua script. The tests pin
 * the exact messages for missing, non-UTF-8, NUL-bearing and unwritable paths. They also check
 * that a failed compile creates or changes no file, including when a file-size limit set by
 * FileSizeLimit cuts the write short.
 */
#include "engine/compiler/compiled_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/tracing.hpp"
#include "engine/compiler/extract.hpp"
#include "engine/compiler/script_env.hpp"
#include "tests/engine/compiler/test_files.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Three tasks with dependencies, one plugin and two inputs. Its prompts hold {{...}} templates, an
// escaped quote and a newline, so the JSON round trip must escape them faithfully.
constexpr std::string_view kScript = R"(
  local wf = quorvel.workflow{name = "research", model = "m", workers = 2}
  wf.task("gather", {prompt = "Find {{topic}}", can_mutate = true})
  wf.task("write", {prompt = "Write about {{gather}}", depends_on = {"gather"}, model = "x"})
  wf.task("review", {prompt = "Review \"{{write}}\"\n", depends_on = {"write", "gather"}})
  wf.plugin("search", {})
  wf.input("topic", {required = true})
  wf.input("tone", {type = "string", default = "dry"})
)";

using testing::sorted;

TEST(CompiledFileTest, RecognisesCompiledFilesByName) {
  // Only the last name component counts, and it must end in lowercase ".bin" with something before
  // the suffix. A trailing "/" or "/." still names x.bin, but "x.bin/.." steps back out of it, and
  // a bare ".bin" or a directory named "dir.bin" does not qualify.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"x.bin", true},
      {"flows/a.quorvel.bin", true},
      {".quorvel.bin", true},
      {"dir/x.bin/", true},
      {"dir/x.bin/.", true},
      {"a..bin", true},
      {".bin", false},
      {"dir/.bin", false},
      {"x.BIN", false},
      {"workflow.Bin", false},
      {"x.bin.json", false},
      {"dir.bin/x", false},
      {"x.quorvel", false},
      {"xbin", false},
      {"", false},
      {"x.bin/..", false},
      {"/", false},
  };
  for (const auto& [path, compiled] : cases) {
    // The quoted path in the failure output shows which case broke, including the empty one.
    EXPECT_EQ(is_compiled_workflow_path(path), compiled) << '"' << path << '"';
  }
}

TEST(CompiledFileTest, CompilesBesideTheScriptAndLoadsBackTheSameRecord) {
  testing::TempDir dir;
  const std::string script = dir.write("a/b.quorvel", kScript);
  auto sink = std::make_shared<trace::CapturingSink>();
  std::string written;
  {
    trace::ScopedSink scoped(sink);
    auto result = compile_workflow_file(script, std::nullopt, false);
    ASSERT_TRUE(result) << result.error().message;
    written = *result;
  }
  // Without an output path, the record is written beside the script under the script's full name
  // plus ".bin", e.g. "a/b.quorvel" becomes "a/b.quorvel.bin".
  EXPECT_EQ(written, script + ".bin");
  const auto events = sink->find("Compiled to " + written);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, trace::Level::Info);
  EXPECT_EQ(events[0].target, "quorvel_compiler::compiler");

  auto from_script = load_workflow_file(script);
  auto from_compiled = load_workflow_file(written);
  ASSERT_TRUE(from_script) << from_script.error().message;
  ASSERT_TRUE(from_compiled) << from_compiled.error().message;
  // The record read back from JSON must equal the one evaluated from the script.
  EXPECT_EQ(sorted(*from_compiled), sorted(*from_script));
  EXPECT_EQ(from_compiled->tasks.size(), 3u);

  // The file is the record's indented JSON (whose input order is the map's), ending at the
  // closing brace.
  const std::string text = testing::read_file(written);
  EXPECT_TRUE(text.starts_with("{\n  \"name\": \"research\",\n  \"version\": null,\n")) << text;
  EXPECT_TRUE(text.ends_with("\n    }\n  }\n}")) << text;
  // The file length equals the re-serialised indented JSON, so nothing, not even a final newline,
  // follows the closing brace.
  EXPECT_EQ(text.size(), workflow_ir_to_indented_json(*from_compiled).size());
  // Compiling adds exactly one file to the script's directory.
  EXPECT_EQ(dir.entries("a"), (std::vector<std::string>{"b.quorvel", "b.quorvel.bin"}));
}

TEST(CompiledFileTest, LoadsAnyJsonLayoutOfARecord) {
  testing::TempDir dir;
  WorkflowIr ir;
  ir.name = "compact";
  // Compact JSON surrounded by newlines still loads, so loading does not depend on the layout
  // compile writes.
  const std::string path = dir.write("c.bin", "\n" + workflow_ir_to_json(ir) + "\n");
  auto loaded = load_workflow_file(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, ir);
}

TEST(CompiledFileTest, GivenOutputPathIsUsedAndNotTakenForACompiledFile) {
  testing::TempDir dir;
  const std::string script = dir.write("s.quorvel", kScript);
  fs::create_directory(dir.path("out"));
  const std::string output = dir.path("out/x.json");
  // An explicit output path is written and returned as given, even though it lacks the ".bin"
  // suffix.
  auto result = compile_workflow_file(script, output, true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, output);
  auto loaded = load_workflow_file(output);  // evaluated as a script: JSON is not Lua
  ASSERT_FALSE(loaded);
  // The Lua parse error under the chunk name "quorvel" shows the JSON text was run as a script.
  EXPECT_TRUE(loaded.error().message.starts_with("Parse error: quorvel:"))
      << loaded.error().message;
}

TEST(CompiledFileTest, ReportsEachFailureWithItsMessage) {
  testing::TempDir dir;
  const std::string failing = dir.write("bad.quorvel", "quorvel.workflow{}\nerror('boom')");
  const std::string no_inputs = dir.write("noinputs.quorvel", "__inputs__ = nil");
  const std::string empty_object = dir.write("empty.bin", "{}");
  const std::string script_named_bin = dir.write("workflow.BIN", "quorvel.workflow{name = 'lua'}");
  const std::string not_utf8 = dir.write("latin1.quorvel", "-- caf\xe9");

  auto compiled = compile_workflow_file(failing, std::nullopt, false);
  ASSERT_FALSE(compiled);
  // Compile errors carry the script's path before the Lua line number, while load_workflow_file's
  // evaluation names the chunk "quorvel"; ":2: boom" comes from error('boom') on the second line.
  EXPECT_EQ(compiled.error().message, "Compile error: " + failing + ":2: boom");
  auto loaded = load_workflow_file(failing);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Parse error: quorvel:2: boom");

  compiled = compile_workflow_file(no_inputs, std::nullopt, false);
  ASSERT_FALSE(compiled);
  // Evaluation succeeds here, but extraction fails on the cleared __inputs__, and that message has
  // no path prefix.
  EXPECT_EQ(compiled.error().message, "No inputs table: expected a table, got nil");

  compiled = compile_workflow_file(dir.path("missing.quorvel"), std::nullopt, false);
  ASSERT_FALSE(compiled);
  // A read failure appends the system's error text to the path.
  EXPECT_EQ(compiled.error().message,
            "Cannot read " + dir.path("missing.quorvel") + ": No such file or directory");

  compiled = compile_workflow_file(not_utf8, std::nullopt, false);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().message, "Cannot read " + not_utf8 + ": the file is not valid UTF-8");
  // Both entry points reject non-UTF-8 bytes before evaluating, with the same message; the file
  // holds only a comment, so nothing else could fail.
  EXPECT_EQ(load_workflow_file(not_utf8).error().message, compiled.error().message);

  loaded = load_workflow_file(empty_object);
  ASSERT_FALSE(loaded);
  // "{}" in a ".bin" file is parsed as JSON and fails on the first missing field, with its line
  // and column.
  EXPECT_EQ(loaded.error().message, "Invalid bytecode (JSON IR) in " + empty_object +
                                        ": missing field `name` at line 1 column 2");

  loaded = load_workflow_file(dir.path("x.bin"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message,
            "Cannot read " + dir.path("x.bin") + ": No such file or directory");

  // A directory path fails at the read, with the system's "Is a directory".
  loaded = load_workflow_file(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Cannot read " + dir.path() + ": Is a directory");

  // The uppercase suffix is not recognised as compiled, so the file is evaluated as Lua and loads.
  loaded = load_workflow_file(script_named_bin);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->name, "lua");

  // Nothing was written by the failed compilations.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.quorvel", "empty.bin", "latin1.quorvel",
                                                     "noinputs.quorvel", "workflow.BIN"}));
}

// A script file holding a compiled Lua chunk is refused before anything runs: it is not UTF-8,
// and the chunk itself is loaded as text only.
TEST(CompiledFileTest, CompiledLuaChunkFilesFailCleanly) {
  std::string chunk;
  {
    // LuaState closes the state at the end of this block; the dumped bytes live on in `chunk`.
    LuaState state(luaL_newstate());
    // The source is only compiled, never run, so the global `quorvel` need not exist in this bare
    // state.
    ASSERT_EQ(luaL_loadstring(state.get(), "quorvel.workflow{name = 'compiled'}"), LUA_OK);
    // The writer appends each block lua_dump hands it to `chunk`, and returns 0 so dumping
    // continues; the final 0 argument keeps debug information.
    lua_dump(
        state.get(),
        [](lua_State*, const void* p, std::size_t n, void* out) {
          static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
          return 0;
        },
        &chunk, 0);
  }
  testing::TempDir dir;
  const std::string path = dir.write("chunk.quorvel", chunk);
  const std::string not_utf8 = "Cannot read " + path + ": the file is not valid UTF-8";
  EXPECT_EQ(load_workflow_file(path).error().message, not_utf8);
  EXPECT_EQ(compile_workflow_file(path, std::nullopt, false).error().message, not_utf8);
  // parse_workflow_source, given the bytes directly with no UTF-8 check, still refuses them
  // because its loader accepts text chunks only.
  EXPECT_EQ(parse_workflow_source(chunk).error().message,
            "Parse error: attempt to load a binary chunk (mode is 't')");
  // Neither failed call left a compiled file behind.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"chunk.quorvel"});
}

// The system reads a path only up to its first NUL byte: such a path would name another file,
// and compiling "victim.quorvel\0x" used to overwrite victim.quorvel with the compiled text.
TEST(CompiledFileTest, PathsWithANulByteAreRefusedBeforeAnyFileIsTouched) {
  testing::TempDir dir;
  const std::string victim_text = "quorvel.workflow{name = 'victim'}";
  const std::string victim = dir.write("victim.quorvel", victim_text);
  // The path is the victim's path plus a NUL and "x"; any system call would see only the victim's
  // path.
  const std::string script = victim + std::string("\0x", 2);
  const std::string invalid = ": Invalid argument";

  auto compiled = compile_workflow_file(script, std::nullopt, false);
  ASSERT_FALSE(compiled);
  // The message quotes the whole path, NUL included, followed by the text for EINVAL.
  EXPECT_EQ(compiled.error().message, "Cannot read " + script + invalid);
  auto loaded = load_workflow_file(script);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "Cannot read " + script + invalid);
  // A NUL inside a name that ends like a compiled file is refused the same way.
  const std::string compiled_name = victim + ".bin" + std::string("\0x", 2);
  EXPECT_EQ(load_workflow_file(compiled_name).error().message,
            "Cannot read " + compiled_name + invalid);

  // A NUL in the output path is refused before writing, even when the script itself is readable.
  const std::string output = dir.path("out.bin") + std::string("\0.json", 6);
  compiled = compile_workflow_file(victim, output, false);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().message, "Cannot write " + output + invalid);

  // The victim keeps its text, and no other entry was created.
  EXPECT_EQ(testing::read_file(victim), victim_text);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"victim.quorvel"});
}

TEST(CompiledFileTest, FailedWriteLeavesNothingBehind) {
  testing::TempDir dir;
  const std::string script = dir.write("s.quorvel", kScript);
  fs::create_directory(dir.path("sub"));

  // The missing parent directory is not created on the way.
  const std::string into_missing = dir.path("missing/x.bin");
  auto result = compile_workflow_file(script, into_missing, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Cannot write " + into_missing + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path("missing")));

  const std::string onto_directory = dir.path("sub");
  result = compile_workflow_file(script, onto_directory, false);
  ASSERT_FALSE(result);
  // An existing directory as the output target fails with "Is a directory" and is left empty.
  EXPECT_EQ(result.error().message, "Cannot write " + onto_directory + ": Is a directory");
  // No other entry appears in either directory after the two failed writes.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"s.quorvel", "sub"}));
  EXPECT_TRUE(dir.entries("sub").empty());
}

// Limits the size of files this process writes, so that writing the compiled text fails
// part-way, the way a full disk would; works as root too.
class FileSizeLimit {
 public:
  // Saves the current limit and ignores SIGXFSZ. A write past the limit then fails with EFBIG
  // ("File too large") instead of the signal's default of ending the process. Only the soft limit
  // is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the limit and then the handler, so later tests write normally.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  // Handler in force before the constructor ignored SIGXFSZ.
  sighandler_t previous_handler_;
};

TEST(CompiledFileTest, FailedWriteLeavesTheExistingFileUntouched) {
  testing::TempDir dir;
  const std::string script = dir.write("s.quorvel", kScript);
  const std::string target = dir.write("s.quorvel.bin", "previous compiled text");
  Result<std::string> result;
  {
    // 64 bytes is far less than the compiled record of kScript, so the write stops part-way
    // through.
    FileSizeLimit limit(64);
    // Assigned inside the scope so the limit is lifted before the assertions read files.
    result = compile_workflow_file(script, std::nullopt, false);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Cannot write " + target + ": File too large");
  // The earlier compiled text survives whole, and no partial file is left beside it.
  EXPECT_EQ(testing::read_file(target), "previous compiled text");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"s.quorvel", "s.quorvel.bin"}));
}

TEST(CompiledFileTest, WrittenFilesGetOrdinaryPermissionsAndReplacementsKeepTheirs) {
  testing::TempDir dir;
  const std::string script = dir.write("s.quorvel", kScript);
  const std::string existing = dir.write("existing.bin", "old");
  // The existing file starts at 0600, narrower than what the umask below would give.
  fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write);
  const std::string real = dir.write("real.bin", "old");
  fs::create_symlink(real, dir.path("link.bin"));

  // Under umask 027 an ordinary new file comes out as 0640, which the fresh output must match; the
  // previous umask is restored right after.
  const mode_t saved_umask = ::umask(027);
  auto fresh = compile_workflow_file(script, dir.path("fresh.bin"), false);
  auto replaced = compile_workflow_file(script, existing, false);
  auto through_link = compile_workflow_file(script, dir.path("link.bin"), false);
  ::umask(saved_umask);
  ASSERT_TRUE(fresh && replaced && through_link);

  struct stat info {};
  ASSERT_EQ(::stat(dir.path("fresh.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(existing.c_str(), &info), 0);
  // Replacing a file keeps its own 0600 mode rather than taking the umask's result.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(workflow_ir_from_json(testing::read_file(existing)));
  // Writing through a symlink leaves the link in place and puts the record into its target.
  EXPECT_TRUE(fs::is_symlink(dir.path("link.bin")));
  auto via_link = workflow_ir_from_json(testing::read_file(real));
  ASSERT_TRUE(via_link) << via_link.error().message;
  EXPECT_EQ(via_link->name, "research");
}

}  // namespace
}  // namespace quorvel

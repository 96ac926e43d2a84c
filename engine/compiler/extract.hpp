#pragma once

// Evaluating a workflow script and reading the workflow record back from what it declared.
//
// Every evaluation runs in a fresh prepared state (script_env.hpp) on the calling thread and
// drops it before returning (script_thread.hpp runs one on a thread of its own); the record owns
// copies of all texts. Extraction is lenient: a missing or unusable value keeps the default of
// default_workflow_ir(). It fails only when a reserved global is not a table, or when a declaration
// entry's key is not text or its value is not a table; the checks run in the order workflow, tasks,
// plugins, inputs, and the first failure is the only one reported. Nothing here throws.

#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/compiler/script_limits.hpp"
#include "engine/ir/workflow_ir.hpp"

struct lua_State;

namespace quorvel {

// Evaluates `text` as the chunk "quorvel" within `limits`; a load or run failure (a stop or an
// exceeded budget included) gives "Parse error: {cause}".
Result<WorkflowIr> parse_workflow_source(std::string_view text, const ScriptLimits& limits = {});

// How a script's own messages name it: "quorvel:3:" (the chunk "quorvel"), or by its file,
// "flow.quorvel:3:", as a compiler does.
enum class ScriptName { Quorvel, Path };

// Reads the file ("Cannot read {path}: {cause}", also when it is not UTF-8) and evaluates it as
// parse_workflow_source does, naming it as `name` says.
Result<WorkflowIr> parse_workflow_file(const std::string& path, const ScriptLimits& limits = {},
                                       ScriptName name = ScriptName::Quorvel);

// Reads the reserved globals of a state in which a script has run. Messages: "No workflow config
// found: {cause}", "No tasks table: {cause}", "Task parse error: {cause}", "No plugins table:
// {cause}", "Plugin parse error: {cause}", "No inputs table: {cause}", "Input parse error:
// {cause}". Leaves the stack as it found it.
Result<WorkflowIr> extract_workflow_ir(lua_State* state);

// Evaluates `text` in a fresh prepared state as a text chunk named `chunk_name` (in lua_load's
// convention: "=name" or "@path") and extracts the record; a load or run failure gives
// `failure_prefix` followed by the interpreter's message. An evaluation stopped or over its
// budget (ScriptLimits), while the script runs, during extraction or in a finalizer run when
// the state closes, gives `failure_prefix` followed by the watch's message.
Result<WorkflowIr> evaluate_workflow_script(std::string_view text, const std::string& chunk_name,
                                            std::string_view failure_prefix,
                                            const ScriptLimits& limits = {});

// The whole content of the file at `path`, or "Cannot read {path}: {cause}". With
// `require_utf8`, content that is not valid UTF-8 fails the same way. A path holding a NUL byte
// is refused ("Invalid argument") before anything is opened.
Result<std::string> read_whole_file(const std::string& path, bool require_utf8);

}  // namespace quorvel

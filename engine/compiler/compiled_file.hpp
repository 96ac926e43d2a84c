#pragma once

// Compiled workflow files: the indented JSON of one WorkflowIr, written by compiling a script and
// read back without running anything. load_workflow_file is the single way a run obtains a
// record from a path. Both operations run on the calling thread, keep no state and never throw.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/compiler/extract.hpp"
#include "engine/compiler/script_limits.hpp"
#include "engine/ir/workflow_ir.hpp"

namespace quorvel {

// Whether `path` names a compiled file: its file name (the last component, ignoring trailing
// "/" and "." components) ends with ".quorvel.bin" or has the extension "bin", exactly and
// case-sensitively. A dot that starts the file name does not start an extension (".bin" has
// none).
bool is_compiled_workflow_path(std::string_view path);

// Evaluates the script at `spec_path` (chunk named after the path) and writes its record to
// `output`, or to `spec_path` + ".bin" when no output is given; gives the path written. `embed`
// is accepted and not consulted. The file is written atomically: the text goes to a temporary
// file in the same directory which then replaces the target, so a failure leaves no partial
// file and an existing target untouched. A new file gets mode 0666 less the umask; replacing a
// regular file keeps its permission bits. Directories are not created. A path holding a NUL
// byte is refused ("Invalid argument") before any file is touched. Logs "Compiled to
// {path}" at INFO under quorvel_compiler::compiler. Messages, in the order checked: "Cannot read
// {spec_path}: {cause}", the script environment's, "Compile error: {cause}", the extraction's,
// "IR serialization error: {cause}", "Cannot write {output path}: {cause}".
// The script is evaluated within `limits`; a stop requested before the write gives "Compile error:
// script evaluation stopped" and writes nothing.
Result<std::string> compile_workflow_file(const std::string& spec_path,
                                          const std::optional<std::string>& output, bool embed,
                                          const ScriptLimits& limits = {});

// A compiled file is read as JSON ("Cannot read {path}: {cause}", "Invalid bytecode (JSON IR) in
// {path}: {cause}"); any other path is evaluated as a script within `limits`
// (parse_workflow_file).
Result<WorkflowIr> load_workflow_file(const std::string& path, const ScriptLimits& limits = {},
                                      ScriptName name = ScriptName::Quorvel);

}  // namespace quorvel

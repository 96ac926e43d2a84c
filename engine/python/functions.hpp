#pragma once

// The module-level functions, each defined in the file of its concern and registered in
// module.cpp in the module's published order.

#include <memory>
#include <vector>

#include "engine/compiler/compiled_file.hpp"
#include "engine/compiler/script_thread.hpp"
#include "engine/ir/workflow_ir.hpp"
#include "engine/python/py.hpp"

namespace quorvel {
struct TaskProblem;
struct RunContext;
struct NodeSpec;
}  // namespace quorvel

namespace quorvel::py {

PyTypeObject* workflow_ir_type(PyObject* module);

PyObject* run(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* run_async(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* load_workflow(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* run_workflow(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* run_workflow_async(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* run_specs(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* compile(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* run_specs_async(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* peer(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* inspect(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* github_client_id(PyObject* module, PyObject* unused);

bool warn_task_problems(const std::vector<TaskProblem>& problems);

// Pieces of the runs the package starts (run_handle.cpp).
bool is_workflow_ir(PyObject* obj);
// The record of a WorkflowIr argument; nullopt with WorkflowError or TypeError set.
std::optional<WorkflowIr> workflow_of(PyObject* obj);
// Loading the workflow file at `path`, to run on a script thread; load_error gives its failure
// the load prefix and the kind WorkflowError maps to.
ScriptWork<WorkflowIr> loading(std::string path, ScriptName name = ScriptName::Quorvel);
Error load_error(Error error);

PyObject* start_run(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* log_start(PyObject* module, PyObject* level);
PyObject* workflow_json(PyObject* module, PyObject* ir);
PyObject* log_take(PyObject* module, PyObject* timeout);
PyTypeObject* run_handle_type(PyObject* module);
PyObject* start_run(PyObject* module, PyObject* args, PyObject* kwargs);
PyTypeObject* run_handle_type(PyObject* module);
PyObject* run_workflow_source(PyObject* source,
                              std::vector<std::pair<std::string, std::string>> inputs,
                              std::shared_ptr<const RunContext> run);
PyObject* start_workflow_source(PyObject* source,
                                std::vector<std::pair<std::string, std::string>> inputs,
                                std::shared_ptr<const RunContext> run);
PyObject* run_specs_in(std::vector<NodeSpec> specs, std::shared_ptr<const RunContext> run);
PyObject* start_specs_in(std::vector<NodeSpec> specs, std::shared_ptr<const RunContext> run);

}  // namespace quorvel::py

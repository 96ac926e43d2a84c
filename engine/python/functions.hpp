#pragma once

// The module-level functions, each defined in the file of its concern and registered in
// module.cpp in the module's published order.

#include <memory>
#include <vector>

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

PyObject* execute(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* execute_async(PyObject* module, PyObject* args, PyObject* kwargs);

bool warn_task_problems(const std::vector<TaskProblem>& problems);

// The option-taking runs behind execute/execute_async, in a context the caller made; their
// errors are the classified exceptions of errors.hpp. `source` is a path or a WorkflowIr.
bool is_workflow_ir(PyObject* obj);
PyObject* run_workflow_source(PyObject* source,
                              std::vector<std::pair<std::string, std::string>> inputs,
                              std::shared_ptr<const RunContext> run);
PyObject* start_workflow_source(PyObject* source,
                                std::vector<std::pair<std::string, std::string>> inputs,
                                std::shared_ptr<const RunContext> run);
PyObject* run_specs_in(std::vector<NodeSpec> specs, std::shared_ptr<const RunContext> run);
PyObject* start_specs_in(std::vector<NodeSpec> specs, std::shared_ptr<const RunContext> run);

}  // namespace quorvel::py

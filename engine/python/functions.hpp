#pragma once

// The module-level functions, each defined in the file of its concern and registered in
// module.cpp in the module's published order.

#include <vector>

#include "engine/python/py.hpp"

namespace quorvel {
struct TaskProblem;
}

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

}  // namespace quorvel::py

#pragma once

// The module-level functions, each defined in the file of its concern and registered in
// module.cpp in the module's published order.

#include <vector>

#include "engine/python/py.hpp"

namespace quorvel {
struct TaskProblem;
}

namespace quorvel::py {

PyObject* run_specs(PyObject* module, PyObject* args, PyObject* kwargs);

bool warn_task_problems(const std::vector<TaskProblem>& problems);

}  // namespace quorvel::py

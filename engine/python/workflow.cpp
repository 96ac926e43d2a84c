/*
 * Binds workflow loading, compiling and running to Python. A loaded workflow is handed out as a
 * WorkflowIr object that holds only its JSON text on the heap; getters and run calls parse that
 * text back into a WorkflowIr record each time. Loading and compiling run script work on its own
 * thread through call_released while this thread, lock released, polls for signals; blocking runs
 * go through block_on_released, and the async variants return whatever start_async builds.
 * workflow_ir_type must be called first: until it is, json_of treats every object as foreign.
 */
#include <atomic>
#include <chrono>
#include <memory>

#include "engine/compiler/compiled_file.hpp"
#include "engine/compiler/script_thread.hpp"
#include "engine/exec/waves.hpp"
#include "engine/ir/workflow_ir.hpp"
#include "engine/python/async_bridge.hpp"
#include "engine/python/blocking.hpp"
#include "engine/python/errors.hpp"
#include "engine/python/functions.hpp"

namespace quorvel::py {
namespace {

// Prefixes shared by the blocking and async paths, so both report failures with the same text.
constexpr std::string_view kLoadFailed = "Failed to load workflow: ";
constexpr std::string_view kDeserializeFailed = "Failed to deserialize WorkflowIr: ";
constexpr std::string_view kExecutionFailed = "Execution error: ";

// Holds only the compact JSON text of the record; every attribute read parses it again.
struct PyWorkflowIr {
  // Raw owning pointer, allocated in new_workflow_ir and deleted in workflow_ir_dealloc; tp_alloc
  // gives zeroed memory with no C++ constructor, so a std::string member could not live here
  // directly.
  PyObject_HEAD std::string* json;
};

// Set once by workflow_ir_type and reused after.
PyTypeObject* g_type = nullptr;

const std::string* json_of(PyObject* obj) {
  // PyObject_TypeCheck also accepts instances of subclasses.
  if (g_type == nullptr || !PyObject_TypeCheck(obj, g_type)) return nullptr;
  return reinterpret_cast<PyWorkflowIr*>(obj)->json;
}

// Used only on self from the getters, so there is no type check; bad stored text raises and yields
// nullopt.
std::optional<WorkflowIr> parse_stored(PyObject* self) {
  auto ir = workflow_ir_from_json(*reinterpret_cast<PyWorkflowIr*>(self)->json);
  if (!ir) {
    raise_runtime(kDeserializeFailed, ir.error().message);
    return std::nullopt;
  }
  return std::move(*ir);
}

// Frees the string, then the object through the type's own tp_free, and only then drops the
// reference each heap-type instance holds on its type.
void workflow_ir_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PyWorkflowIr*>(self)->json;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* get_name(PyObject* self, void*) {
  auto ir = parse_stored(self);
  return ir ? to_str(ir->name) : nullptr;
}

PyObject* get_model(PyObject* self, void*) {
  auto ir = parse_stored(self);
  return ir ? to_str(ir->model) : nullptr;
}

// Returns false with the Python error set if either the conversion or the insertion fails.
bool set_text(PyObject* dict, const char* key, const std::string& text) {
  Ref value(to_str(text));
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Each task becomes a dict with "id" and "prompt", plus "model" only when the task has one; the
// first failure returns nullptr with the error set.
PyObject* get_tasks(PyObject* self, void*) {
  auto ir = parse_stored(self);
  if (!ir) return nullptr;
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& task : ir->tasks) {
    Ref dict(PyDict_New());
    if (!dict || !set_text(dict.get(), "id", task.id) ||
        !set_text(dict.get(), "prompt", task.prompt) ||
        (task.model && !set_text(dict.get(), "model", *task.model)) ||
        PyList_Append(list.get(), dict.get()) < 0) {
      return nullptr;
    }
  }
  return list.release();
}

// All three attributes are read-only: no setter is given.
PyGetSetDef getset[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"model", get_model, nullptr, nullptr, nullptr},
    {"tasks", get_tasks, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Python-visible WorkflowIr \xE2\x80\x94 stores IR as JSON internally "
                       "to avoid Clone issues.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(workflow_ir_dealloc)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION stops Python from calling WorkflowIr(), so every instance comes from
// new_workflow_ir with json set; IMMUTABLETYPE forbids reassigning the type's attributes.
PyType_Spec spec = {
    "quorvel._core.WorkflowIr",
    sizeof(PyWorkflowIr),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Requires g_type to be set already.
PyObject* new_workflow_ir(std::string json) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_type, Py_tp_alloc));
  PyObject* self = alloc(g_type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyWorkflowIr*>(self)->json = new std::string(std::move(json));
  return self;
}

// The record inside a WorkflowIr argument, parsed; raises on a wrong type or bad text.
std::optional<WorkflowIr> workflow_ir_arg(PyObject* obj, bool classified = false) {
  const std::string* json = json_of(obj);
  if (json == nullptr) {
    PyErr_Format(PyExc_TypeError, "argument 'ir' must be a WorkflowIr, not %s",
                 type_name(obj).c_str());
    return std::nullopt;
  }
  auto ir = workflow_ir_from_json(*json);
  if (!ir) {
    // Bad stored text is classed as a script error before raising; classified is passed through to
    // raise_error unchanged.
    ir.error().kind = ErrorKind::Script;
    raise_error(ir.error(), kDeserializeFailed, classified);
    return std::nullopt;
  }
  return std::move(*ir);
}

struct RunArgs {
  std::string path;
  RunInputs inputs;
};

// format lets run and run_async share this parsing while naming themselves in argument errors.
std::optional<RunArgs> run_args(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* kwlist[] = {"workflow_path", "inputs", nullptr};
  PyObject* path_obj = nullptr;
  PyObject* inputs_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &path_obj,
                                   &inputs_obj)) {
    return std::nullopt;
  }
  auto path = path_arg(path_obj, "workflow_path");
  if (!path) return std::nullopt;
  auto inputs = text_map_arg(inputs_obj, "inputs");
  if (!inputs) return std::nullopt;
  return RunArgs{std::move(*path), std::move(*inputs)};
}

// An empty blocked.result passes nullptr on, and the inner Result holds the run's own error.
PyObject* blocking_workflow_run(WorkflowIr ir, RunInputs inputs) {
  auto blocked = block_on_released(run_workflow_ir(std::move(ir), std::move(inputs)));
  if (!blocked.result) return nullptr;
  if (!*blocked.result) return raise_runtime(kExecutionFailed, blocked.result->error().message);
  return outputs_to_dict(**blocked.result);
}

net::awaitable<Result<AsyncOutcome>> workflow_computation(WorkflowIr ir, RunInputs inputs) {
  auto outputs = co_await run_workflow_ir(std::move(ir), std::move(inputs));
  if (!outputs) co_return fail(std::string(kExecutionFailed) + outputs.error().message);
  // A plain workflow run produces no warnings, so the list stays empty.
  co_return AsyncOutcome{std::move(*outputs), {}};
}

}  // namespace

// Loading evaluates the script on a thread of its own (script_thread.hpp), which stops when
// its caller gives up.
ScriptWork<WorkflowIr> loading(std::string path, ScriptName name) {
  // The lambda owns its copy of the path, and the stop flag reaches the loader through
  // ScriptLimits so it can end early.
  return [path = std::move(path), name](const std::atomic<bool>& stop) {
    return load_workflow_file(path, ScriptLimits{.stop = &stop}, name);
  };
}

// Marks the error as a script error and prefixes it: message "x" becomes "Failed to load workflow:
// x".
Error load_error(Error error) {
  error.kind = ErrorKind::Script;
  error.message.insert(0, kLoadFailed);
  return error;
}

// Unlike run_workflow and run_workflow_async, this passes classified as true.
std::optional<WorkflowIr> workflow_of(PyObject* obj) { return workflow_ir_arg(obj, true); }

namespace {

net::awaitable<Result<AsyncOutcome>> load_and_run_computation(std::string path, RunInputs inputs) {
  // Awaited rather than run here: an endless script would hold a thread of the shared runtime.
  auto work = loading(std::move(path));
  // Unlike call_released, nothing polls signals here: the coroutine waits on the script thread
  // without blocking a runtime thread.
  auto ir = co_await await_on_script_thread<WorkflowIr>(std::move(work));
  if (!ir) co_return fail(std::string(kLoadFailed) + ir.error().message);
  co_return co_await workflow_computation(std::move(*ir), std::move(inputs));
}

// How often a thread waiting for a script checks for Ctrl-C, and how long it then waits for
// the script to notice its stop request.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::milliseconds(100);

// Runs `work` on a thread of its own with the interpreter lock released, so that a long script
// or a slow file system never freezes the program's other threads. Meanwhile this thread lets
// Python handle signals; when a handler raises (Ctrl-C gives KeyboardInterrupt) the script is
// told to stop and nullopt is returned with the exception set.
template <class T>
std::optional<Result<T>> call_released(ScriptWork<T> work) {
  // The poll callback below reassigns state, so the restore after the wait uses the latest one.
  PyThreadState* state = PyEval_SaveThread();
  auto outcome = wait_on_script_thread<T>(
      std::move(work),
      [&state] {
        PyEval_RestoreThread(state);
        // A handler that raises, as Ctrl-C does with KeyboardInterrupt, tells the waiter to stop
        // the script.
        const bool raised = PyErr_CheckSignals() != 0;
        state = PyEval_SaveThread();
        return raised;
      },
      kSignalPoll, kStopGrace);
  PyEval_RestoreThread(state);
  return outcome;
}

}  // namespace

// Created on the first call and cached; later calls return the cached type whatever module they
// pass.
PyTypeObject* workflow_ir_type(PyObject* module) {
  if (g_type == nullptr) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
  }
  return g_type;
}

PyObject* load_workflow(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:load_workflow", const_cast<char**>(kwlist),
                                   &path_obj)) {
    return nullptr;
  }
  auto path = path_arg(path_obj, "path");
  if (!path) return nullptr;
  // Three outcomes: nullopt for a signal, with its exception already set; a failed Result for a
  // load error; or the record.
  auto ir = call_released(loading(std::move(*path)));
  if (!ir) return nullptr;
  if (!*ir) return raise_runtime(kLoadFailed, ir->error().message);
  std::string json;
  // A serialization exception is turned into a Python error so it never leaves through the C API.
  try {
    json = workflow_ir_to_json(**ir);
  } catch (const std::exception& e) {
    return raise_runtime("Serialization error: ", e.what());
  }
  return new_workflow_ir(std::move(json));
}

PyObject* run(PyObject*, PyObject* args, PyObject* kwargs) {
  // "O|O" makes the path required and the inputs optional.
  auto parsed = run_args(args, kwargs, "O|O:run");
  if (!parsed) return nullptr;
  auto ir = call_released(loading(std::move(parsed->path)));
  if (!ir) return nullptr;
  if (!*ir) return raise_runtime(kLoadFailed, ir->error().message);
  return blocking_workflow_run(std::move(**ir), std::move(parsed->inputs));
}

PyObject* run_workflow(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"ir", nullptr};
  PyObject* ir_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run_workflow", const_cast<char**>(kwlist),
                                   &ir_obj)) {
    return nullptr;
  }
  auto ir = workflow_ir_arg(ir_obj);
  if (!ir) return nullptr;
  // Runs with empty inputs; this entry point takes no inputs argument.
  return blocking_workflow_run(std::move(*ir), {});
}

PyObject* run_async(PyObject*, PyObject* args, PyObject* kwargs) {
  auto parsed = run_args(args, kwargs, "O|O:run_async");
  if (!parsed) return nullptr;
  return start_async(load_and_run_computation(std::move(parsed->path), std::move(parsed->inputs)));
}

PyObject* run_workflow_async(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"ir", nullptr};
  PyObject* ir_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run_workflow_async", const_cast<char**>(kwlist),
                                   &ir_obj)) {
    return nullptr;
  }
  auto ir = workflow_ir_arg(ir_obj);
  if (!ir) return nullptr;
  return start_async(workflow_computation(std::move(*ir), {}));
}

PyObject* compile(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"spec_path", "embed", "output", nullptr};
  PyObject* path_obj = nullptr;
  PyObject* embed_obj = nullptr;
  PyObject* output_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:compile", const_cast<char**>(kwlist),
                                   &path_obj, &embed_obj, &output_obj)) {
    return nullptr;
  }
  auto path = path_arg(path_obj, "spec_path");
  if (!path) return nullptr;
  bool embed = false;
  if (embed_obj != nullptr) {
    // Only True or False pass: 1, 0 or other truthy values raise TypeError.
    if (!PyBool_Check(embed_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'embed' must be bool, not %s",
                   type_name(embed_obj).c_str());
      return nullptr;
    }
    embed = embed_obj == Py_True;
  }
  auto output = optional_path_arg(output_obj, "output");
  if (!output) return nullptr;

  // Compiling runs on a script thread too, so Ctrl-C can stop it like loading.
  auto written = call_released<std::string>(
      [path = std::move(*path), output = std::move(*output), embed](const std::atomic<bool>& stop) {
        return compile_workflow_file(path, output, embed, ScriptLimits{.stop = &stop});
      });
  if (!written) return nullptr;
  if (!*written) {
    // Raised as RuntimeError with the bare message, without the prefixes used when loading or
    // running; the temporary Ref lasts until the call returns.
    PyErr_SetObject(PyExc_RuntimeError, Ref(to_str(written->error().message)).get());
    return nullptr;
  }
  return to_str(**written);
}

bool is_workflow_ir(PyObject* obj) { return json_of(obj) != nullptr; }

// Returns the stored JSON text as is, without parsing it.
PyObject* workflow_json(PyObject*, PyObject* obj) {
  const std::string* json = json_of(obj);
  if (json == nullptr) {
    PyErr_Format(PyExc_TypeError, "argument 'ir' must be a WorkflowIr, not %s",
                 type_name(obj).c_str());
    return nullptr;
  }
  return to_str(*json);
}

}  // namespace quorvel::py

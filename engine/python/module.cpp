/*
 * Builds the `_core` extension module: a method table whose entries all go through `guarded`, so a
 * C++ exception reaches Python as an exception and not as a crash, and the init function the
 * interpreter calls on import. PyInit__core first calls install_sink_from_env, then creates the
 * module, registers the types NodeSpec, WorkflowIr and _Run on it, and adds the functions last. A
 * failing step returns nullptr with the Python error left set, and the Ref holding the module
 * drops the half-built object.
 */
#include <exception>
#include <new>

#include "engine/base/tracing.hpp"
#include "engine/python/functions.hpp"
#include "engine/python/journal_runs.hpp"
#include "engine/python/node_spec.hpp"

namespace quorvel::py {
namespace {

// Stores a (self, args, kwargs) function, wrapped in `guarded`, in the PyCFunction slot of a
// method entry; METH_KEYWORDS makes the interpreter call it with three arguments again. Casting
// through void(*)() is the usual form that keeps compilers from flagging a cast between
// incompatible function types.
template <auto Fn>
PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&guarded<Fn, PyObject*, PyObject*, PyObject*>));
}

// Docstrings carry the text signature: "name(args)\n--\n\ntext".
PyMethodDef methods[] = {
    {"run", with_keywords<run>(), METH_VARARGS | METH_KEYWORDS,
     "run(workflow_path, inputs=None)\n--\n\nLoad and run a workflow file. Returns {task_id: "
     "output} dict. Blocking."},
    {"run_async", with_keywords<run_async>(), METH_VARARGS | METH_KEYWORDS,
     "run_async(workflow_path, inputs=None)\n--\n\nAsync version of run()."},
    {"load_workflow", with_keywords<load_workflow>(), METH_VARARGS | METH_KEYWORDS,
     "load_workflow(path)\n--\n\nLoad and parse a .quorvel workflow file into a WorkflowIr "
     "object."},
    {"run_workflow", with_keywords<run_workflow>(), METH_VARARGS | METH_KEYWORDS,
     "run_workflow(ir)\n--\n\nRun a pre-loaded WorkflowIr. Blocking."},
    {"run_workflow_async", with_keywords<run_workflow_async>(), METH_VARARGS | METH_KEYWORDS,
     "run_workflow_async(ir)\n--\n\nAsync version of run_workflow()."},
    {"run_specs", with_keywords<run_specs>(), METH_VARARGS | METH_KEYWORDS,
     "run_specs(specs)\n--\n\nRun a list of PyNodeSpec objects directly. Blocking."},
    {"run_specs_async", with_keywords<run_specs_async>(), METH_VARARGS | METH_KEYWORDS,
     "run_specs_async(specs)\n--\n\nAsync version of run_specs()."},
    {"compile", with_keywords<compile>(), METH_VARARGS | METH_KEYWORDS,
     "compile(spec_path, embed=False, output=None)\n--\n\nCompile a .quorvel workflow to "
     "bytecode. Returns the output path."},
    {"peer", with_keywords<peer>(), METH_VARARGS | METH_KEYWORDS,
     "peer(listen=None, join=None)\n--\n\nStart a peer cluster node. Blocks until Ctrl-C."},
    {"inspect", with_keywords<inspect>(), METH_VARARGS | METH_KEYWORDS,
     "inspect(run_id)\n--\n\nInspect a running workflow (stub \u2014 Unix socket not yet "
     "wired)."},
    {"github_client_id", &guarded<github_client_id, PyObject*, PyObject*>, METH_NOARGS,
     "github_client_id()\n--\n\nReturn the GitHub OAuth client_id baked in at compile time via "
     "QUORVEL_GITHUB_CLIENT_ID."},
    {"_start", with_keywords<start_run>(), METH_VARARGS | METH_KEYWORDS,
     "_start(source, inputs=None, timeout=None, retries=None, max_concurrency=None, *, "
     "strict_inputs=False, live=True, blocking=False, journal=None, resume=None, cache=False, "
     "force=False)\n--\n\n"
     "Start a run of a workflow path, WorkflowIr or list of NodeSpec on the shared runtime and "
     "return its _Run. The package's run functions are built on it. With journal (a path) the "
     "run is recorded there; resume (a run id; source and inputs None) runs a journalled run "
     "again, skipping its completed tasks; cache answers identical requests from the journal."},
    {"_log_start", &guarded<log_start, PyObject*, PyObject*>, METH_O,
     "_log_start(level, /)\n--\n\nQueue the engine's events from level 0 (trace) to 4 (error) "
     "for _log_take(), in place of any other sink."},
    {"_log_take", &guarded<log_take, PyObject*, PyObject*>, METH_O,
     "_log_take(timeout, /)\n--\n\nWait up to timeout seconds for queued events; each is "
     "(level, target, message, [(name, value), ...])."},
    {"_journal_runs", &guarded<journal_runs, PyObject*, PyObject*>, METH_VARARGS,
     "_journal_runs(path, limit, /)\n--\n\nThe journal's latest runs, newest first, as tuples "
     "(run_id, status, source_path, started_at, ended_at, task_count, completed, recorded, "
     "input_tokens, output_tokens)."},
    {"_journal_run", &guarded<journal_run, PyObject*, PyObject*>, METH_VARARGS,
     "_journal_run(path, run_id, /)\n--\n\nOne journalled run: (run tuple, task ids in order, "
     "record tuples)."},
    {"_workflow_json", &guarded<workflow_json, PyObject*, PyObject*>, METH_O,
     "_workflow_json(ir, /)\n--\n\nThe record of a WorkflowIr as its JSON text."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size of -1 declares module state kept in globals, as g_type and g_queue are; the methods field
// is null because the functions are added by PyModule_AddFunctions after the types.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvel::py

// The name must be PyInit_ followed by the module name "_core", hence the double underscore;
// extern "C" keeps it unmangled so the import machinery can find it.
extern "C" PyMODINIT_FUNC PyInit__core() {
  using namespace quorvel::py;
  // Runs before the module exists, so whatever the engine logs during import already reaches that
  // sink; `_log_start` later replaces it through trace::set_sink.
  quorvel::trace::install_sink_from_env();
  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  // node_spec_type keeps the type in a global after its first call, so a second import gets the
  // same type object back.
  PyTypeObject* node_spec = node_spec_type(module.get());
  if (node_spec == nullptr) return nullptr;
  // PyModule_AddObjectRef takes a reference of its own and leaves the caller's alone, so the
  // getter's reference (for NodeSpec, the one in g_type) is not given away.
  if (PyModule_AddObjectRef(module.get(), "NodeSpec", reinterpret_cast<PyObject*>(node_spec)) < 0) {
    return nullptr;
  }
  PyTypeObject* workflow_ir = workflow_ir_type(module.get());
  if (workflow_ir == nullptr) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "WorkflowIr", reinterpret_cast<PyObject*>(workflow_ir)) <
      0) {
    return nullptr;
  }
  PyTypeObject* run_handle = run_handle_type(module.get());
  if (run_handle == nullptr) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "_Run", reinterpret_cast<PyObject*>(run_handle)) < 0) {
    return nullptr;
  }
  // The table ends with the all-null entry at which PyModule_AddFunctions stops.
  if (PyModule_AddFunctions(module.get(), methods) < 0) return nullptr;
  // release hands the new reference to the importer; on every earlier return the Ref drops it
  // instead.
  return module.release();
}

#include "engine/base/tracing.hpp"
#include "engine/python/functions.hpp"
#include "engine/python/node_spec.hpp"

namespace quorvel::py {
namespace {

template <auto Fn>
PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
      static_cast<PyObject* (*)(PyObject*, PyObject*, PyObject*)>(Fn)));
}

// Docstrings carry the text signature: "name(args)\n--\n\ntext".
PyMethodDef methods[] = {
    {"run_specs", with_keywords<run_specs>(), METH_VARARGS | METH_KEYWORDS,
     "run_specs(specs)\n--\n\nRun a list of PyNodeSpec objects directly. Blocking."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvel::py

extern "C" PyMODINIT_FUNC PyInit__core() {
  using namespace quorvel::py;
  quorvel::trace::install_sink_from_env();
  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  PyTypeObject* node_spec = node_spec_type(module.get());
  if (node_spec == nullptr) return nullptr;
  if (PyModule_AddObjectRef(module.get(), "NodeSpec", reinterpret_cast<PyObject*>(node_spec)) <
      0) {
    return nullptr;
  }
  if (PyModule_AddFunctions(module.get(), methods) < 0) return nullptr;
  return module.release();
}

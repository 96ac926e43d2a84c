/*
 * Defines the Python class NodeSpec as a heap type whose objects each own one heap-allocated
 * NodeSpec record, made in node_spec_new and deleted in node_spec_dealloc, with read-only getters
 * and no setters. node_spec_type creates the type on its first call and keeps it in g_type;
 * node_spec_of recognises instances through g_type, so it finds none before that call.
 * for_each_in_sequence is the one check for a sequence of NodeSpec objects, used for depends_on
 * and by node_specs_arg, which copies the records out.
 */
#include "engine/python/node_spec.hpp"

#include <memory>

#include "engine/base/ids.hpp"

namespace quorvel::py {
namespace {

struct PyNodeSpec {
  // Owned by the object: set once in node_spec_new after allocation and deleted in
  // node_spec_dealloc.
  PyObject_HEAD NodeSpec* spec;
};

PyTypeObject* g_type = nullptr;

// Applies `each` to every element of a sequence that is not a str.
template <class Each>
bool for_each_in_sequence(PyObject* obj, const char* arg, Each&& each) {
  // A str is itself a sequence of one-character strs, so without this check it would be walked and
  // fail on its first item with a less useful message.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s' must be a list of NodeSpec objects; a str cannot be taken as a "
                 "list",
                 arg);
    return false;
  }
  // Only objects indexable by position pass; an iterator or generator is refused, not consumed.
  if (!PySequence_Check(obj) || PyDict_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a sequence of NodeSpec objects, not %s",
                 arg, type_name(obj).c_str());
    return false;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  // The size is read once; if the sequence shrinks while being walked, PySequence_GetItem fails
  // and its error is passed up.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) return false;
    const NodeSpec* spec = node_spec_of(item.get());
    if (spec == nullptr) {
      PyErr_Format(PyExc_TypeError,
                   "argument '%s' must contain only NodeSpec objects; item %zd is %s", arg, i,
                   type_name(item.get()).c_str());
      return false;
    }
    // `each` runs only on items already checked, so a failure part way leaves earlier effects
    // behind; both callers then return failure and discard what was collected.
    each(*spec);
  }
  return true;
}

// prompt is required; depends_on takes existing NodeSpec objects and keeps only their ids, so a
// node can depend only on nodes already created. Example: a = NodeSpec("x"); b = NodeSpec("y",
// depends_on=[a]) gives b's record depends_on == [a.id].
PyObject* node_spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"prompt", "model", "depends_on", nullptr};
  PyObject* prompt_obj = nullptr;
  PyObject* model_obj = nullptr;
  PyObject* depends_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:NodeSpec", const_cast<char**>(kwlist),
                                   &prompt_obj, &model_obj, &depends_obj)) {
    return nullptr;
  }
  auto prompt = text_arg(prompt_obj, "prompt");
  if (!prompt) return nullptr;
  auto model = optional_text_arg(model_obj, "model");
  if (!model) return nullptr;
  std::vector<std::string> depends_on;
  if (depends_obj != nullptr && depends_obj != Py_None) {
    if (!for_each_in_sequence(depends_obj, "depends_on",
                              [&](const NodeSpec& dep) { depends_on.push_back(dep.id); })) {
      return nullptr;
    }
  }

  auto spec = std::make_unique<NodeSpec>();
  // A fresh id per object, so two NodeSpecs with equal prompts are still separate nodes.
  spec->id = new_run_id();
  spec->prompt = std::move(*prompt);
  spec->model = std::move(*model);
  spec->depends_on = std::move(depends_on);

  // The object is allocated only after every argument check passed, so a refused call has nothing
  // to free; if alloc fails, the unique_ptr deletes the record.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyNodeSpec*>(self)->spec = spec.release();
  return self;
}

void node_spec_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PyNodeSpec*>(self)->spec;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type holds a reference to its type, dropped last; the type is read
  // before free_fn because self is gone afterwards.
  Py_DECREF(type);
}

PyObject* get_prompt(PyObject* self, void*) {
  return to_str(reinterpret_cast<PyNodeSpec*>(self)->spec->prompt);
}

PyObject* get_model(PyObject* self, void*) {
  const auto& model = reinterpret_cast<PyNodeSpec*>(self)->spec->model;
  if (!model) Py_RETURN_NONE;
  return to_str(*model);
}

PyObject* get_id(PyObject* self, void*) {
  return to_str(reinterpret_cast<PyNodeSpec*>(self)->spec->id);
}

PyObject* node_spec_repr(PyObject* self) {
  const NodeSpec& spec = *reinterpret_cast<PyNodeSpec*>(self)->spec;
  Ref id(to_str(spec.id));
  Ref prompt(to_str(spec.prompt));
  if (!id || !prompt) return nullptr;
  // %R gives the repr of each str, so the text appears quoted; model and depends_on are left out.
  return PyUnicode_FromFormat("NodeSpec(id=%R, prompt=%R)", id.get(), prompt.get());
}

PyGetSetDef getset[] = {
    {"prompt", get_prompt, nullptr, nullptr, nullptr},
    {"model", get_model, nullptr, nullptr, nullptr},
    {"id", get_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("NodeSpec(prompt, model=None, depends_on=None)\n--\n\n"
                                  "Python-visible NodeSpec.")},
    {Py_tp_new, reinterpret_cast<void*>(node_spec_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(node_spec_dealloc)},
    {Py_tp_getset, getset},
    {Py_tp_repr, reinterpret_cast<void*>(node_spec_repr)},
    {0, nullptr},
};

PyType_Spec spec = {
    "quorvel._core.NodeSpec",
    sizeof(PyNodeSpec),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* node_spec_type(PyObject* module) {
  // Only the first call creates the type; later calls, even with another module object, return the
  // same one.
  if (g_type == nullptr) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
  }
  return g_type;
}

const NodeSpec* node_spec_of(PyObject* obj) {
  // Before node_spec_type has run, no object can be a NodeSpec, so the answer is nullptr.
  if (g_type == nullptr || !PyObject_TypeCheck(obj, g_type)) return nullptr;
  return reinterpret_cast<PyNodeSpec*>(obj)->spec;
}

std::optional<std::vector<NodeSpec>> node_specs_arg(PyObject* obj, const char* arg) {
  std::vector<NodeSpec> specs;
  // Space is reserved only for a list or tuple, whose size is cheap to read; other sequences grow
  // the vector as they are walked.
  if (PyList_Check(obj)) {
    specs.reserve(static_cast<std::size_t>(PyList_Size(obj)));
  } else if (PyTuple_Check(obj)) {
    specs.reserve(static_cast<std::size_t>(PyTuple_Size(obj)));
  }
  // Each record is copied, so the returned vector does not depend on the Python objects staying
  // alive.
  if (!for_each_in_sequence(obj, arg, [&](const NodeSpec& s) { specs.push_back(s); })) {
    return std::nullopt;
  }
  return specs;
}

}  // namespace quorvel::py

/*
 * Implements the argument converters and error helpers of py.hpp. Each converter either returns a
 * value or sets a Python exception and returns an empty optional, so callers only pass the failure
 * up. Text is read as UTF-8 with its length, so a NUL inside a str survives; only the path
 * converters refuse it.
 */
#include "engine/python/py.hpp"

namespace quorvel::py {

// Reads __name__ as an attribute because the limited API gives no access to the type's fields; on
// any failure the lookup's error is cleared and "object" is used.
std::string type_name(PyObject* obj) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr)) return utf8;
  }
  PyErr_Clear();
  return "object";
}

std::optional<std::string> text_arg(PyObject* obj, const char* arg) {
  if (obj == nullptr || !PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be str, not %s", arg,
                 obj ? type_name(obj).c_str() : "nothing");
    return std::nullopt;
  }
  // Passing `size` keeps the exact length including any NUL; a str holding a lone surrogate cannot
  // be encoded, and that error is left set.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::optional<std::string>> optional_text_arg(PyObject* obj, const char* arg) {
  // Outer optional filled with an empty inner one means no value given; an empty outer optional
  // means an error is set.
  if (obj == nullptr || obj == Py_None) return std::optional<std::string>();
  // Checked here as well as in text_arg so that the message says None is allowed.
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be str or None, not %s", arg,
                 type_name(obj).c_str());
    return std::nullopt;
  }
  auto text = text_arg(obj, arg);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

namespace {

bool refuse_nul(const std::string& path) {
  // A path such as "a\0b" would be read by the system as "a".
  if (path.find('\0') == std::string::npos) return false;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return true;
}

}  // namespace

std::optional<std::string> path_arg(PyObject* obj, const char* arg) {
  auto path = text_arg(obj, arg);
  if (path && refuse_nul(*path)) return std::nullopt;
  return path;
}

std::optional<std::optional<std::string>> optional_path_arg(PyObject* obj, const char* arg) {
  auto path = optional_text_arg(obj, arg);
  // Only a path that is present is checked; None passes through as empty.
  if (path && *path && refuse_nul(**path)) return std::nullopt;
  return path;
}

std::optional<std::vector<std::pair<std::string, std::string>>> text_map_arg(PyObject* obj,
                                                                             const char* arg) {
  std::vector<std::pair<std::string, std::string>> out;
  // None or a missing argument gives an empty list, not an error.
  if (obj == nullptr || obj == Py_None) return out;
  if (!PyDict_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a dict of str to str or None, not %s", arg,
                 type_name(obj).c_str());
    return std::nullopt;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // Both are checked before either is converted, so the message can name both types.
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError,
                   "argument '%s' must be a dict of str to str; found a %s key with a %s value",
                   arg, type_name(key).c_str(), type_name(value).c_str());
      return std::nullopt;
    }
    auto k = text_arg(key, arg);
    if (!k) return std::nullopt;
    auto v = text_arg(value, arg);
    if (!v) return std::nullopt;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

PyObject* to_str(std::string_view text) {
  // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising, so any text
  // from the engine can be returned.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* outputs_to_dict(const RunOutputs& outputs) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [id, text] : outputs) {
    Ref key(to_str(id));
    Ref value(to_str(text));
    // On failure the partial dict is dropped by its Ref, and the error from the failed call stays
    // set.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* raise_runtime(std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + message.size());
  text.append(prefix).append(message);
  // If the message str cannot be built, that failure's error stays set instead; the result is
  // nullptr either way.
  Ref str(to_str(text));
  if (str) PyErr_SetObject(PyExc_RuntimeError, str.get());
  return nullptr;
}

}  // namespace quorvel::py

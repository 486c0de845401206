/*
 * Implements the helpers that make Python objects for the binding code and edit a pending
 * exception. New objects pass through check, so a failed allocation throws PyErrorSet and a null
 * never reaches a caller. Dict keys are the exception to owned results: they sit in a cache for
 * the life of the process and are lent out.
 */
#include "pyref.h"

#include <functional>
#include <string_view>
#include <unordered_map>

namespace veltra::bindings {

namespace {

// Looks texts up without making a std::string of them.
struct TextHash {
  using is_transparent = void;
  // Strings and views of equal text hash alike by the standard, so a view finds a stored
  // std::string key.
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

PyObject* key_str(const char* key) {
  static std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> keys;
  if (const auto at = keys.find(std::string_view(key)); at != keys.end()) return at->second;
  // Throws before the emplace, so a failure is never cached.
  PyObject* object = check(PyUnicode_InternFromString(key));
  keys.emplace(key, object);
  return object;
}

void add_note_to_pending(const std::string& note) {
  PyObject *type, *value, *trace;
  // Fetching clears the error, so add_note can be called without one pending.
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value != nullptr) {
    if (trace != nullptr) PyException_SetTraceback(value, trace);
    PyObject* res = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (res == nullptr) {
      // The note could not be attached; keep the original error, which matters more.
      PyErr_Clear();
    } else {
      Py_DECREF(res);
    }
  }
  // Takes back all three references, so none is released here.
  PyErr_Restore(type, value, trace);
}

Ref py_str(const std::string& text) {
  return Ref(check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}
Ref py_float(double x) { return Ref(check(PyFloat_FromDouble(x))); }
Ref py_int(long long v) { return Ref(check(PyLong_FromLongLong(v))); }
Ref py_uint(unsigned long long v) { return Ref(check(PyLong_FromUnsignedLongLong(v))); }
// True and False are shared objects; borrow adds the reference that the Ref will drop.
Ref py_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
Ref py_none() { return Ref::borrow(Py_None); }

}  // namespace veltra::bindings

namespace veltra::bindings {

Ref text_list(const std::vector<std::string>& texts) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (size_t i = 0; i < texts.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_str(texts[i]).release());
  }
  return list;
}

Ref float_list(const std::vector<double>& values) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_float(values[i]).release());
  }
  return list;
}

}  // namespace veltra::bindings

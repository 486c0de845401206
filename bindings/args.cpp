#include "args.h"

#include <cstring>

namespace veltra::bindings::detail {

void collect(const char* function, const char* const* names, size_t count, size_t required,
             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (static_cast<size_t>(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", function,
                 count, nargs);
    throw PyErrorSet{};
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    const char* kname = PyUnicode_AsUTF8AndSize(key, nullptr);
    if (kname == nullptr) throw PyErrorSet{};
    size_t slot = count;
    for (size_t j = 0; j < count; ++j) {
      if (std::strcmp(names[j], kname) == 0) {
        slot = j;
        break;
      }
    }
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, kname);
      throw PyErrorSet{};
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, kname);
      throw PyErrorSet{};
    }
    out[slot] = args[nargs + k];
  }
  for (size_t j = 0; j < required; ++j) {
    if (out[j] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[j]);
      throw PyErrorSet{};
    }
  }
}

}  // namespace veltra::bindings::detail

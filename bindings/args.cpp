#include "args.h"

#include <cstring>

namespace veltra::bindings::detail {
namespace {

// The parameter a keyword names, or `count` for none. Names are compared by length and bytes:
// a keyword such as "level\0junk" is not "level". A name that has no UTF-8 form (a lone
// surrogate) names no parameter either.
size_t parameter_slot(const char* const* names, size_t count, PyObject* key) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return count;
  }
  for (size_t j = 0; j < count; ++j) {
    if (std::strlen(names[j]) == static_cast<size_t>(size) &&
        std::memcmp(names[j], text, static_cast<size_t>(size)) == 0) {
      return j;
    }
  }
  return count;
}

}  // namespace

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
    // Borrowed: the interpreter holds the keyword-name tuple for the whole call.
    PyObject* key = PyTuple_GetItem(kwnames, k);
    size_t slot = parameter_slot(names, count, key);
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function, key);
      throw PyErrorSet{};
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[slot]);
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

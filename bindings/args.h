// Fast-call argument parsing with keywords, and the per-parameter conversion step.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "pyref.h"

namespace veltra::bindings {

template <size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  size_t required;  // leading parameters that must be given
};

namespace detail {
void collect(const char* function, const char* const* names, size_t count, size_t required,
             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
}

// Sorts positional and keyword arguments into parameter order. Missing optional parameters
// are left null. Raises TypeError (naming the function) on any mismatch.
template <size_t N>
std::array<PyObject*, N> collect(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  detail::collect(sig.function, sig.names.data(), N, sig.required, args, nargs, kwnames, out.data());
  return out;
}

// Converts one parameter; a failed conversion keeps its own exception and gains the note
// "while processing '<name>'".
template <typename F>
auto convert(const char* name, PyObject* value, F&& converter) {
  try {
    return converter(value);
  } catch (const PyErrorSet&) {
    add_note_to_pending(std::string("while processing '") + name + "'");
    throw;
  }
}

}  // namespace veltra::bindings

#include "barrier.h"

#include <string>

namespace veltra::bindings {

PyObject* fault_exception_type() {
  // Process-wide; the interpreter lock serialises first uses. A failed creation is retried on
  // the next fault rather than leaving every later fault without an exception.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("veltra._native.PanicException", PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_fault(const std::exception_ptr& fault) {
  std::string text = orchestrate::panic_message(fault);
  PyObject* type = fault_exception_type();
  if (type != nullptr) PyErr_SetString(type, text.c_str());
  return nullptr;
}

}  // namespace veltra::bindings

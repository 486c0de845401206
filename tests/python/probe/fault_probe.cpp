// veltra._fault_probe: a test-only extension module whose functions throw, through the same
// fault barrier as veltra._native, each kind of failure a body can end with. Built and
// installed only with the tests, so that the barrier can be tested from Python although no
// call of the real module reaches it on purpose.
#include <new>
#include <stdexcept>
#include <string>

#include "barrier.h"
#include "convert.h"
#include "fault.h"
#include "pyref.h"

namespace veltra::bindings {
namespace {

PyObject* text_fault(PyObject*, PyObject* text) {
  return barrier([&]() -> Ref { throw Fault(to_text(text)); });
}

PyObject* library_fault(PyObject*, PyObject* text) {
  return barrier([&]() -> Ref { throw std::logic_error(to_text(text)); });
}

PyObject* non_text_fault(PyObject*, PyObject*) {
  return barrier([&]() -> Ref { throw 42; });
}

PyObject* out_of_memory(PyObject*, PyObject*) {
  return barrier([&]() -> Ref { throw std::bad_alloc(); });
}

PyObject* python_error(PyObject*, PyObject* text) {
  return barrier([&]() -> Ref { raise(PyExc_KeyError, to_text(text)); });
}

PyObject* no_fault(PyObject*, PyObject*) {
  return barrier([&]() -> Ref { return py_str("fine"); });
}

PyMethodDef kFunctions[] = {
    {"text_fault", text_fault, METH_O, "Throws veltra::Fault(text)."},
    {"library_fault", library_fault, METH_O, "Throws std::logic_error(text)."},
    {"non_text_fault", non_text_fault, METH_NOARGS, "Throws an int."},
    {"out_of_memory", out_of_memory, METH_NOARGS, "Throws std::bad_alloc."},
    {"python_error", python_error, METH_O, "Sets KeyError(text), then throws PyErrorSet."},
    {"no_fault", no_fault, METH_NOARGS, "Returns 'fine'."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {{0, nullptr}};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_fault_probe", "", 0, kFunctions, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace veltra::bindings

PyMODINIT_FUNC PyInit__fault_probe(void);
PyMODINIT_FUNC PyInit__fault_probe(void) { return PyModuleDef_Init(&veltra::bindings::kModule); }

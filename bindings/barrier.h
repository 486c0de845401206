// The fault barrier around the body of every module function: turns what a body throws into
// the Python error the caller sees, so no C++ exception ever unwinds into the interpreter.
//
// - PyErrorSet: the Python error the body already set is raised as it is;
// - std::bad_alloc: MemoryError;
// - anything else is an internal fault that escaped the orchestration's fault sites: the
//   module's fault exception, derived from BaseException (so that `except Exception` does not
//   swallow a bug), carrying the fault's text, or the fixed text for a payload that is not text.
#pragma once

#include <exception>
#include <new>

#include "orchestrate/request.h"
#include "pyref.h"

namespace veltra::bindings {

// veltra._native.PanicException. Created on first use and kept for the life of the process;
// null (with the creation error pending) only if the interpreter cannot create it.
PyObject* fault_exception_type();

// Sets the fault exception for the exception being handled; always returns null.
PyObject* raise_fault(const std::exception_ptr& fault);

template <typename Body>
PyObject* barrier(Body&& body) {
  try {
    return body().release();
  } catch (const PyErrorSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    return raise_fault(std::current_exception());
  }
}

}  // namespace veltra::bindings

// A small RAII layer over the CPython limited API: owned references and error helpers.
//
// Only this folder includes Python headers; the engine never sees a PyObject.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace veltra::bindings {

// An owned (strong) reference; null means "a Python error is pending".
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown inside binding code when a Python error is already set; the entry barrier
// returns the null result and leaves the error in place.
struct PyErrorSet {};

inline PyObject* check(PyObject* owned) {
  if (owned == nullptr) throw PyErrorSet{};
  return owned;
}
inline void check_status(int status) {
  if (status < 0) throw PyErrorSet{};
}

[[noreturn]] inline void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw PyErrorSet{};
}

// Attaches `note` to the pending exception (BaseException.add_note); the exception stays set.
void add_note_to_pending(const std::string& note);

Ref py_str(const std::string& text);
// The str object of a dict key, made and interned once per text and borrowed from then on: the
// dicts of stored fits are read, and the result dicts built, on every call, and a key made for
// each entry is a string built and hashed each time. (The objects live as long as the module.)
PyObject* key_str(const char* key);
Ref py_float(double x);
Ref py_int(long long v);
Ref py_uint(unsigned long long v);
Ref py_bool(bool b);
Ref py_none();

}  // namespace veltra::bindings

#include <vector>

namespace veltra::bindings {

// A new list of str from texts.
Ref text_list(const std::vector<std::string>& texts);
// A new list of float.
Ref float_list(const std::vector<double>& values);

}  // namespace veltra::bindings

#include "convert.h"

#include <limits>

namespace veltra::bindings {
namespace {

[[noreturn]] void type_error(const char* expected, PyObject* got) {
  PyObject* type = PyObject_Type(got);
  Ref name(type ? PyObject_GetAttrString(type, "__name__") : nullptr);
  Py_XDECREF(type);
  const char* n = "object";
  if (name && PyUnicode_Check(name.get())) n = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (n == nullptr) {
    PyErr_Clear();
    n = "object";
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", n, expected);
  throw PyErrorSet{};
}

// A sequence other than a str: list, tuple, or anything the interpreter calls a sequence
// (sets, dicts and bare iterators are not).
void require_sequence(PyObject* o, const char* expected) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, std::string("can't extract 'str' to ") + expected);
  if (!PySequence_Check(o)) type_error("Sequence", o);
}

// Converts every item of a sequence. Converting one item may run the caller's code (a
// __float__, a sequence's __getitem__), and that code may change or empty the very list being
// read, so no item is ever read through a reference the list alone holds:
// - a list or tuple is first copied into a tuple of our own, whose items stay alive and in place
//   whatever happens to the original, so the result is the list as it was passed;
// - any other sequence answers for itself, an owned item at a time; if it shrinks meanwhile,
//   its own IndexError ends the conversion. Its __len__ may claim any size, so nothing is
//   reserved on its word.
template <typename F>
auto map_sequence(PyObject* o, const char* expected, F&& convert_item) {
  require_sequence(o, expected);
  std::vector<decltype(convert_item(o))> out;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    Ref items(check(PySequence_Tuple(o)));
    Py_ssize_t n = PyTuple_Size(items.get());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert_item(PyTuple_GetItem(items.get(), i)));
    return out;
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw PyErrorSet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(check(PySequence_GetItem(o, i)));
    out.push_back(convert_item(item.get()));
  }
  return out;
}

// The (key, value) pairs of a dict, in its order, as a tuple of 2-tuples. Values are converted
// while the caller's code runs (see map_sequence), which may empty the dict; the pairs hold
// their own references, and tuples cannot be changed from Python.
Ref dict_pairs(PyObject* o) {
  if (!PyDict_Check(o)) type_error("PyDict", o);
  Ref pairs(check(PyDict_Items(o)));
  return Ref(check(PyList_AsTuple(pairs.get())));
}

// A tuple of exactly `size` items.
void require_tuple(PyObject* o, Py_ssize_t size) {
  if (!PyTuple_Check(o)) type_error("PyTuple", o);
  if (PyTuple_Size(o) != size) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", size,
                 PyTuple_Size(o));
    throw PyErrorSet{};
  }
}

unsigned long long to_unsigned(PyObject* o, unsigned long long max, const char* what) {
  if (!PyLong_Check(o)) type_error("int", o);
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "out of range integral type conversion attempted (%s)", what);
    throw PyErrorSet{};
  }
  return v;
}

}  // namespace

std::string to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) type_error("str", o);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) throw PyErrorSet{};
  return std::string(data, static_cast<size_t>(size));
}

double to_number(PyObject* o) {
  double x = PyFloat_AsDouble(o);
  if (x == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  return x;
}

std::optional<double> to_optional_number(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  return to_number(o);
}

uint8_t to_byte_count(PyObject* o) { return static_cast<uint8_t>(to_unsigned(o, 255, "u8")); }

uint64_t to_count(PyObject* o) {
  return to_unsigned(o, std::numeric_limits<uint64_t>::max(), "u64");
}

std::optional<uint64_t> to_optional_count(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  return to_count(o);
}

bool to_flag(PyObject* o) {
  if (!PyBool_Check(o)) type_error("PyBool", o);
  return o == Py_True;
}

std::optional<bool> to_optional_flag(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  return to_flag(o);
}

std::vector<double> to_numbers(PyObject* o) {
  // A list of floats is read in place: reading a float runs none of the caller's code, so the
  // list cannot change under the loop. Any other item sends the whole list the general way.
  if (PyList_CheckExact(o)) {
    const Py_ssize_t n = PyList_Size(o);
    std::vector<double> out(static_cast<size_t>(n));
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
      PyObject* item = PyList_GetItem(o, i);  // borrowed: the list holds it throughout
      if (!PyFloat_CheckExact(item)) break;
      out[static_cast<size_t>(i)] = PyFloat_AsDouble(item);
    }
    if (i == n) return out;
  }
  return map_sequence(o, "Vec", [](PyObject* item) { return to_number(item); });
}

std::optional<std::vector<double>> to_optional_numbers(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  return to_numbers(o);
}

std::vector<std::string> to_texts(PyObject* o) {
  // A list of str is read in place, as a list of floats is (to_numbers).
  if (PyList_CheckExact(o)) {
    const Py_ssize_t n = PyList_Size(o);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(o, i);  // borrowed: the list holds it throughout
      if (!PyUnicode_CheckExact(item)) break;
      out.push_back(to_text(item));
    }
    if (out.size() == static_cast<size_t>(n)) return out;
  }
  return map_sequence(o, "Vec", [](PyObject* item) { return to_text(item); });
}

std::vector<bool> to_flags(PyObject* o) {
  auto flags = map_sequence(o, "Vec", [](PyObject* item) { return to_flag(item) ? 1 : 0; });
  return std::vector<bool>(flags.begin(), flags.end());
}

std::vector<std::vector<double>> to_number_rows(PyObject* o) {
  return map_sequence(o, "Vec", [](PyObject* item) { return to_numbers(item); });
}

NumericColumns to_numeric_columns(PyObject* o) {
  Ref pairs = dict_pairs(o);
  NumericColumns out;
  for (Py_ssize_t i = 0, n = PyTuple_Size(pairs.get()); i < n; ++i) {
    PyObject* pair = PyTuple_GetItem(pairs.get(), i);
    std::string name = to_text(PyTuple_GetItem(pair, 0));
    out.emplace_back(std::move(name), to_numbers(PyTuple_GetItem(pair, 1)));
  }
  return out;
}

FactorColumns to_factor_columns(PyObject* o) {
  Ref pairs = dict_pairs(o);
  FactorColumns out;
  for (Py_ssize_t i = 0, n = PyTuple_Size(pairs.get()); i < n; ++i) {
    PyObject* pair = PyTuple_GetItem(pairs.get(), i);
    std::string name = to_text(PyTuple_GetItem(pair, 0));
    // The column's (levels, codes) tuple is held by the pair, so its items outlive the
    // conversion of either one.
    PyObject* value = PyTuple_GetItem(pair, 1);
    require_tuple(value, 2);
    FactorColumn column;
    column.levels = to_texts(PyTuple_GetItem(value, 0));
    column.codes = map_sequence(PyTuple_GetItem(value, 1), "Vec", [](PyObject* item) {
      return static_cast<uint32_t>(to_unsigned(item, std::numeric_limits<uint32_t>::max(), "u32"));
    });
    out.emplace_back(std::move(name), std::move(column));
  }
  return out;
}

std::optional<WarmStart> to_warm_start(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  require_tuple(o, 3);
  WarmStart w;
  w.beta = to_numbers(PyTuple_GetItem(o, 0));
  w.theta = to_numbers(PyTuple_GetItem(o, 1));
  w.dispersion = to_optional_number(PyTuple_GetItem(o, 2));
  return w;
}

namespace {

// The pending exception replaced by a new one of `type` with `text`, the old one as its cause.
[[noreturn]] void raise_from_pending(PyObject* type, const std::string& text) {
  PyObject *old_type, *cause, *trace;
  PyErr_Fetch(&old_type, &cause, &trace);
  PyErr_NormalizeException(&old_type, &cause, &trace);
  if (trace != nullptr && cause != nullptr) PyException_SetTraceback(cause, trace);
  Py_XDECREF(old_type);
  Py_XDECREF(trace);
  PyErr_SetString(type, text.c_str());
  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  if (v2 != nullptr && cause != nullptr) {
    PyException_SetCause(v2, cause);  // steals cause
  } else {
    Py_XDECREF(cause);
  }
  PyErr_Restore(t2, v2, tb2);
  throw PyErrorSet{};
}

// Reads one key of a stored fit. A mapping without the key is a stored fit that is not one:
// ValueError "StoredFit.<key> is missing ...", with the lookup error as its cause (an object
// that has no item access at all keeps its own TypeError). A conversion error becomes the
// TypeError "failed to extract field StoredFit.<key>" with the conversion error as its cause.
template <typename F>
auto read_field(PyObject* mapping, const char* key, F&& convert) {
  PyObject* got = PyObject_GetItem(mapping, key_str(key));
  if (got == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw PyErrorSet{};
    raise_from_pending(PyExc_ValueError,
                       std::string("StoredFit.") + key +
                           " is missing: a stored fit holds the 22 keys formula, family, link, "
                           "loglik, df, nobs, reml, objective, objective_nodes, converged, "
                           "varcorr, re_groups, y, weights, offset, dispersion_held, "
                           "design_summary, rss, coef_names, coef, vcov and aliased");
  }
  Ref value(got);
  try {
    return convert(value.get());
  } catch (const PyErrorSet&) {
    raise_from_pending(PyExc_TypeError, std::string("failed to extract field StoredFit.") + key);
  }
}

std::vector<std::pair<std::string, std::vector<std::string>>> to_re_groups(PyObject* o) {
  return map_sequence(o, "Vec", [](PyObject* item) {
    require_tuple(item, 2);
    return std::pair<std::string, std::vector<std::string>>(to_text(PyTuple_GetItem(item, 0)),
                                                            to_texts(PyTuple_GetItem(item, 1)));
  });
}

}  // namespace

StoredFit to_stored_fit(PyObject* o) {
  StoredFit s;
  s.formula = read_field(o, "formula", to_text);
  s.family = read_field(o, "family", to_text);
  s.link = read_field(o, "link", to_text);
  s.loglik = read_field(o, "loglik", to_number);
  s.df = read_field(o, "df", to_count);
  s.nobs = read_field(o, "nobs", to_count);
  s.reml = read_field(o, "reml", to_flag);
  s.objective = read_field(o, "objective", to_text);
  s.objective_nodes = read_field(o, "objective_nodes", to_byte_count);
  s.converged = read_field(o, "converged", to_flag);
  s.varcorr = read_field(o, "varcorr", to_number_rows);
  s.re_groups = read_field(o, "re_groups", to_re_groups);
  s.y = read_field(o, "y", to_numbers);
  s.weights = read_field(o, "weights", to_optional_numbers);
  s.offset = read_field(o, "offset", to_optional_numbers);
  s.dispersion_held = read_field(o, "dispersion_held", to_optional_number);
  s.design_summary = read_field(o, "design_summary", [](PyObject* v) {
    using Triple = std::tuple<std::vector<double>, std::vector<double>, std::vector<double>>;
    if (v == Py_None) return std::optional<Triple>();
    require_tuple(v, 3);
    return std::optional<Triple>(Triple(to_numbers(PyTuple_GetItem(v, 0)),
                                        to_numbers(PyTuple_GetItem(v, 1)),
                                        to_numbers(PyTuple_GetItem(v, 2))));
  });
  // A residual sum of squares is a sum of squares: -0.0 is the exact fit's 0, and read as such
  // it keeps the sign of the statistics built on it.
  s.rss = read_field(o, "rss", to_number) + 0.0;
  s.coef_names = read_field(o, "coef_names", to_texts);
  s.coef = read_field(o, "coef", to_numbers);
  s.vcov = read_field(o, "vcov", to_number_rows);
  s.aliased = read_field(o, "aliased", to_flags);
  return s;
}

}  // namespace veltra::bindings

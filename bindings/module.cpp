// The extension module veltra._native: registration and the entry step of every function,
// each body inside the fault barrier (barrier.h).
//
// Every function converts all of its arguments (args.h, convert.h) before any engine code
// runs, then calls the engine. Engine messages become ValueError; an internal fault that
// reaches this layer becomes the module's fault exception, derived from BaseException.
#include <string>

#include "args.h"
#include "barrier.h"
#include "comparison.h"
#include "convert.h"
#include "formula/anova/anova.h"
#include "message/format.h"
#include "orchestrate/columns.h"
#include "orchestrate/compare.h"
#include "orchestrate/confint.h"
#include "orchestrate/request.h"
#include "orchestrate/run.h"
#include "dicts.h"
#include "pyref.h"

namespace veltra::bindings {
namespace {

// Published to Python as MAX_NSIM; the check of a given nsim is made by orchestrate::check_nsim.
constexpr long long kMaxNsim = 1000000;

// Never returns: raise sets the Python error and throws PyErrorSet. Callers rely on this when they
// dereference a result straight after testing it.
[[noreturn]] void value_error(const std::string& text) { raise(PyExc_ValueError, text); }

// Hands converted factor columns to the engine's request shape.
orchestrate::FactorColumnMap to_engine_factors(FactorColumns factors) {
  orchestrate::FactorColumnMap out;
  out.reserve(factors.size());
  // The map was taken by value, so names, levels and codes are moved out of it and not copied; the
  // order of the columns is kept.
  for (auto& [name, column] : factors) {
    out.emplace_back(std::move(name),
                     orchestrate::FactorColumnData{std::move(column.levels), std::move(column.codes)});
  }
  return out;
}

// The position of a name here is the slot that fit reads, so a new argument has to be added at the
// same place here, in fit and in the signature text in kFunctions. The count of 13 against 14
// names goes with anova_test, the one argument fit accepts as left out.
const Signature<14> kFitSig{"fit",
                            {"formula", "numeric_columns", "factor_columns", "family", "link",
                             "wald_se", "nagq", "dispersion", "weights", "offset", "warm_start",
                             "satterthwaite", "reml", "anova_test"},
                            13};
const Signature<2> kFormulaColumnsSig{"formula_columns", {"formula", "available"}, 2};
const Signature<4> kConfintSig{"confint", {"beta", "se", "coef_df", "level"}, 4};
const Signature<2> kFTableRefusalSig{"f_table_refusal", {"asked", "den_df_kind"}, 2};
const Signature<4> kCompareFitsSig{"compare_fits", {"m0", "m1", "nsim", "seed"}, 4};
const Signature<11> kCompareSig{"compare",
                                {"f0", "f1", "numeric_columns", "factor_columns", "family", "link",
                                 "nagq", "weights", "offset", "nsim", "seed"},
                                11};

PyObject* fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> Ref {
    auto a = collect(kFitSig, args, nargs, kwnames);
    const auto& n = kFitSig.names;
    // The request is filled field by field in signature order, and each convert call gets the
    // argument's name along with its value.
    orchestrate::FitRequest r;
    r.formula = convert(n[0], a[0], to_text);
    auto numeric = convert(n[1], a[1], to_numeric_columns);
    auto factors = convert(n[2], a[2], to_factor_columns);
    r.family = convert(n[3], a[3], to_text);
    r.link = convert(n[4], a[4], to_text);
    r.wald_se = convert(n[5], a[5], to_text);
    r.nagq = convert(n[6], a[6], to_byte_count);
    r.dispersion = convert(n[7], a[7], to_optional_number);
    r.weights = convert(n[8], a[8], to_optional_numbers);
    r.offset = convert(n[9], a[9], to_optional_numbers);
    auto warm = convert(n[10], a[10], to_warm_start);
    r.satterthwaite = convert(n[11], a[11], to_flag);
    r.reml = convert(n[12], a[12], to_optional_flag);
    // A null slot means the argument was not passed, which gives "auto", the default shown in the
    // function's signature text.
    r.anova_test = a[13] == nullptr ? std::string("auto") : convert(n[13], a[13], to_text);
    r.numeric_columns = std::move(numeric);
    r.factor_columns = to_engine_factors(std::move(factors));
    // Without a warm start the request keeps its default-constructed warm_start field.
    if (warm) {
      r.warm_start = start::StartValues{std::move(warm->beta), std::move(warm->theta), warm->dispersion};
    }
    // The request is moved into the engine and must not be read after this call. The result holds
    // either a fit or an error text, and the text becomes the ValueError below.
    auto result = orchestrate::run_fit(std::move(r));
    if (!result) value_error(result.error());
    return fit_dict(std::move(*result));
  });
}

PyObject* formula_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> Ref {
    auto a = collect(kFormulaColumnsSig, args, nargs, kwnames);
    auto formula = convert("formula", a[0], to_text);
    auto available = convert("available", a[1], to_texts);
    auto columns = orchestrate::formula_columns(formula, available);
    if (!columns) value_error(columns.error());
    // The order used, missing, numeric_only is what Python callers unpack, as the docstring
    // states; changing it would break them without an error here.
    Ref out(check(PyTuple_New(3)));
    PyTuple_SetItem(out.get(), 0, text_list(columns->used).release());
    PyTuple_SetItem(out.get(), 1, text_list(columns->missing).release());
    PyTuple_SetItem(out.get(), 2, text_list(columns->numeric_only).release());
    return out;
  });
}

PyObject* confint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> Ref {
    auto a = collect(kConfintSig, args, nargs, kwnames);
    auto beta = convert("beta", a[0], to_numbers);
    auto se = convert("se", a[1], to_numbers);
    auto coef_df = convert("coef_df", a[2], to_numbers);
    auto level = convert("level", a[3], to_number);
    auto intervals = orchestrate::confint(beta, se, coef_df, level);
    if (!intervals) value_error(intervals.error());
    // One inner list per interval, in the order the engine returns them: two coefficients give
    // [[lower0, upper0], [lower1, upper1]].
    Ref out(check(PyList_New(static_cast<Py_ssize_t>(intervals->size()))));
    for (size_t i = 0; i < intervals->size(); ++i) {
      const auto& [lower, upper] = (*intervals)[i];
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), float_list({lower, upper}).release());
    }
    return out;
  });
}

// Fits nothing: it builds the engine's own error value from the two words and returns its display
// text, so the wording lives in one place.
PyObject* f_table_refusal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> Ref {
    auto a = collect(kFTableRefusalSig, args, nargs, kwnames);
    auto asked = convert("asked", a[0], to_text);
    auto den_df_kind = convert("den_df_kind", a[1], to_text);
    // Left unset here because both branches that go on assign it and the last one throws. The
    // match is exact, so "wald" in lower case ends in the ValueError.
    uint8_t asked_code;
    if (asked == "Wald") {
      asked_code = 1;
    } else if (asked == "LRT") {
      asked_code = 2;
    } else {
      value_error(message::format("no refusal for test {:?}", asked));
    }
    uint8_t kind_code;
    if (den_df_kind == "residual") {
      kind_code = 1;
    } else if (den_df_kind == "satterthwaite") {
      kind_code = 0;
    } else {
      value_error(message::format("unknown df source {:?}", den_df_kind));
    }
    // The df source comes first and the asked test second, the reverse of the Python argument
    // order. Asking for "LRT" with "residual" gives {1, 2}.
    formula::anova::TermTestError refusal{formula::anova::TermTestError::FTestsOnly{kind_code, asked_code}};
    return py_str(refusal.display());
  });
}

PyObject* compare_fits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> Ref {
    auto a = collect(kCompareFitsSig, args, nargs, kwnames);
    auto m0 = convert("m0", a[0], to_stored_fit);
    auto m1 = convert("m1", a[1], to_stored_fit);
    // None takes the engine default here, so from this point nsim and seed are plain numbers, and
    // the result dictionary is given the values really used.
    uint64_t nsim = convert("nsim", a[2], to_optional_count).value_or(orchestrate::kDefaultNsim);
    uint64_t seed = convert("seed", a[3], to_optional_count).value_or(orchestrate::kDefaultSeed);
    // Checked before the models are built, so a refused count costs no further work.
    if (auto ok = orchestrate::check_nsim(nsim); !ok) value_error(ok.error());
    // Both sums are read now because the stored fits are moved from when their models are made
    // below.
    const double rss0 = m0.rss;
    const double rss1 = m1.rss;
    orchestrate::StoredColumns columns0, columns1;
    formula::anova::Model model0 = std::move(m0).model(columns0, false);
    formula::anova::Model model1 = std::move(m1).model(columns1, true);
    // Settling takes over both column sets. When it returns true the separate column check is
    // skipped; when it returns false, check_stored_columns has to pass before the models may be
    // compared.
    const bool checked = orchestrate::settle_stored_columns(model0, std::move(columns0), model1,
                                                            std::move(columns1));
    if (!checked) {
      if (auto ok = orchestrate::check_stored_columns(model0, model1); !ok) value_error(ok.error());
    }
    auto comparison = formula::anova::compare(model0, model1, nsim, seed);
    // This error is not plain text like the others, so refusal_with_advice turns it into the
    // message.
    if (!comparison) value_error(refusal_with_advice(comparison.error()));
    // Needs the finished comparison as well as the models, so it can only run after compare.
    if (auto ok = orchestrate::check_stored_comparison(model0, model1, *comparison); !ok) {
      value_error(ok.error());
    }
    return comparison_dict(*comparison, nsim, seed, rss0, rss1);
  });
}

PyObject* compare(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return barrier([&]() -> Ref {
    auto a = collect(kCompareSig, args, nargs, kwnames);
    const auto& n = kCompareSig.names;
    orchestrate::CompareRequest r;
    r.f0 = convert(n[0], a[0], to_text);
    r.f1 = convert(n[1], a[1], to_text);
    auto numeric = convert(n[2], a[2], to_numeric_columns);
    auto factors = convert(n[3], a[3], to_factor_columns);
    r.family = convert(n[4], a[4], to_text);
    r.link = convert(n[5], a[5], to_text);
    r.nagq = convert(n[6], a[6], to_byte_count);
    r.weights = convert(n[7], a[7], to_optional_numbers);
    r.offset = convert(n[8], a[8], to_optional_numbers);
    // Unlike in compare_fits, nsim and seed stay optional in the request; the numbers reported
    // below are read back from the result.
    r.nsim = convert(n[9], a[9], to_optional_count);
    r.seed = convert(n[10], a[10], to_optional_count);
    r.numeric_columns = std::move(numeric);
    r.factor_columns = to_engine_factors(std::move(factors));
    auto result = orchestrate::run_compare(std::move(r));
    if (!result) value_error(result.error());
    // Read before fit0 and fit1 are moved into fit_dict.
    const double rss0 = result->fit0.rss;
    const double rss1 = result->fit1.rss;
    Ref out = comparison_dict(result->comparison, result->nsim, result->seed, rss0, rss1);
    Ref fit0 = fit_dict(std::move(result->fit0));
    // PyDict_SetItemString adds its own reference, unlike PyList_SetItem, so the Ref keeps its
    // reference and drops it normally.
    check_status(PyDict_SetItemString(out.get(), "fit0", fit0.get()));
    Ref fit1 = fit_dict(std::move(result->fit1));
    check_status(PyDict_SetItemString(out.get(), "fit1", fit1.get()));
    return out;
  });
}

// The functions take the fastcall argument list, not the two-argument PyCFunction one. The
// METH_FASTCALL and METH_KEYWORDS flags tell Python the real shape, so the cast and the flags must
// stay together.
#define VELTRA_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// No null entry ends this table, because exec_module walks it by its array size and it is not
// given to kModule. The function objects keep pointers to these entries, so the table must have
// static lifetime. The text before the "--" line is what Python reads as the signature.
PyMethodDef kFunctions[] = {
    {"fit", VELTRA_FASTCALL(fit), METH_FASTCALL | METH_KEYWORDS,
     "fit(formula, numeric_columns, factor_columns, family, link, wald_se, nagq, dispersion, "
     "weights, offset, warm_start, satterthwaite, reml, anova_test=\"auto\")\n--\n\n"},
    {"formula_columns", VELTRA_FASTCALL(formula_columns), METH_FASTCALL | METH_KEYWORDS,
     "formula_columns(formula, available)\n--\n\n"
     "Report what a formula reads from a dataset with the given column names, from one parse, as\n"
     "the triple (used, missing, numeric_only). A formula that does not parse raises exactly as\n"
     "in fit."},
    {"confint", VELTRA_FASTCALL(confint), METH_FASTCALL | METH_KEYWORDS,
     "confint(beta, se, coef_df, level)\n--\n\n"
     "Per coefficient [lower, upper]: the t quantile on a finite df, the normal one elsewhere, so\n"
     "that every caller gets intervals from one rule."},
    {"f_table_refusal", VELTRA_FASTCALL(f_table_refusal), METH_FASTCALL | METH_KEYWORDS,
     "f_table_refusal(asked, den_df_kind)\n--\n\n"
     "The engine's refusal text for asking \"Wald\" or \"LRT\" rows of a fit whose per-term rows\n"
     "are F tests; den_df_kind is the F rows' df source, \"satterthwaite\" or \"residual\"."},
    {"compare_fits", VELTRA_FASTCALL(compare_fits), METH_FASTCALL | METH_KEYWORDS,
     "compare_fits(m0, m1, nsim, seed)\n--\n\n"
     "Compare two stored fits as they are, with no refit; nsim and seed are the exact test's,\n"
     "None taking the defaults."},
    {"compare", VELTRA_FASTCALL(compare), METH_FASTCALL | METH_KEYWORDS,
     "compare(f0, f1, numeric_columns, factor_columns, family, link, nagq, weights, offset, nsim, "
     "seed)\n--\n\n"
     "Compare two formulas on columns already masked to the rows both can use; returns the\n"
     "comparison dictionary plus fit0 and fit1 as fit gives them."},
};

#undef VELTRA_FASTCALL

// Sets the attribute and appends its name to __all__ (created on the first addition).
int add_exported(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing attribute means the list has yet to be made; any other error is passed on to
    // the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  // A failed key skips the append and counts as failure. PyList_Append takes its own reference, so
  // the local ones to the key and the list are dropped on either outcome.
  PyObject* key = PyUnicode_FromString(name);
  int status = key == nullptr ? -1 : PyList_Append(all, key);
  Py_XDECREF(key);
  Py_DECREF(all);
  if (status < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

// Runs when the import system executes the module, and returns -1 with a Python error set on
// failure. Each early return releases what is still held at that point.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "'object' cannot be converted to 'PyModule'");
    return -1;
  }
  // Passed to every function object as its module name; this is a new reference, released on each
  // way out of the loop.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  for (PyMethodDef& def : kFunctions) {
    PyObject* function = PyCFunction_NewEx(&def, module, module_name);
    if (function == nullptr) {
      Py_DECREF(module_name);
      return -1;
    }
    int status = add_exported(module, def.ml_name, function);
    // The module now holds its own reference if the call succeeded, so the local one is dropped
    // before the status is tested.
    Py_DECREF(function);
    if (status < 0) {
      Py_DECREF(module_name);
      return -1;
    }
  }
  Py_DECREF(module_name);
  PyObject* max_nsim = PyLong_FromLongLong(kMaxNsim);
  if (max_nsim == nullptr) return -1;
  int status = add_exported(module, "MAX_NSIM", max_nsim);
  Py_DECREF(max_nsim);
  return status < 0 ? -1 : 0;
}

// The zero entry marks the end of the slots for the interpreter.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size of 0 means no per-module state. The method table is null because exec_module adds the
// functions itself, which also lists them in __all__.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace veltra::bindings

// Python looks for PyInit_ followed by the module name, and the name _native starts with an
// underscore, hence the two in a row.
PyMODINIT_FUNC PyInit__native(void);
// Returns the definition and not a finished module; the interpreter then creates the module and
// runs the exec slot.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&veltra::bindings::kModule); }

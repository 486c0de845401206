/*
 * Turns the engine's result structs into plain Python lists and dictionaries. The to_py overloads
 * choose a conversion by C++ type and recurse through vectors and optionals, and DictBuilder
 * gathers the converted values under their keys. fit_dict is the outermost step and calls the
 * block, note and term-table helpers for its nested parts. Every step passes owned Refs, so when a
 * Python allocation fails and PyErrorSet is thrown, the containers built so far are released
 * during unwinding.
 */
#include "dicts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestrate/compare.h"

namespace veltra::bindings {
namespace {

Ref to_py(double x) { return py_float(x); }
Ref to_py(std::uint64_t v) { return py_uint(v); }
Ref to_py(std::uint32_t v) { return py_uint(v); }
Ref to_py(const std::string& s) { return py_str(s); }

template <typename T>
Ref to_py(const std::vector<T>& items);

// Flags need their own overload: a bool converts equally well to double and to both integer types,
// so the generic version could not choose a scalar to_py for it.
Ref to_py(const std::vector<bool>& flags) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(flags.size()))));
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // PyList_SetItem takes over the reference, hence release(); keeping it in the Ref as well
    // would drop it twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py_bool(flags[i]).release());
  }
  return list;
}

// Nested vectors recurse, so {{1, 2}, {3}} of double becomes [[1.0, 2.0], [3.0]], and an empty
// vector becomes []. Standard library element types bring no lookup into this namespace, so an
// overload for them must be declared above this template to be found.
template <typename T>
Ref to_py(const std::vector<T>& items) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release());
  }
  return list;
}

// An absent value becomes None, which stays distinct from a present but empty vector, which
// becomes [].
template <typename T>
Ref to_py(const std::optional<T>& value) {
  return value ? to_py(*value) : py_none();
}

// Gives a list of (name, texts) tuples and not a dict, so the order of the groups and any repeated
// name survive.
Ref group_pairs(const std::vector<std::pair<std::string, std::vector<std::string>>>& groups) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(groups.size()))));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The tuple stays in its own Ref until both slots are filled; if a conversion throws in
    // between, the tuple and the unfinished list are both freed.
    Ref pair(check(PyTuple_New(2)));
    PyTuple_SetItem(pair.get(), 0, py_str(groups[i].first).release());
    PyTuple_SetItem(pair.get(), 1, to_py(groups[i].second).release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

Ref ranef_blocks(const std::vector<formula::materialize::RanefBlock>& blocks) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(blocks.size()))));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    Ref d = DictBuilder()
                .set("group", py_str(b.group))
                .set("terms", to_py(b.terms))
                .set("levels", to_py(b.levels))
                .set("values", to_py(b.values))
                .done();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

Ref notes_list(const std::vector<orchestrate::NoteInfo>& notes) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(notes.size()))));
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const auto& n = notes[i];
    Ref d = DictBuilder()
                .set("kind", py_str(n.kind))
                .set("columns", to_py(n.columns))
                .set("pivot", py_float(n.pivot))
                .set("evals", py_uint(n.evals))
                .set("final_eval", py_bool(n.final_eval))
                .set("detail", py_str(n.detail))
                .done();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

}  // namespace

// The "error" key tells the two shapes apart. A refused table gives a dict with that key alone,
// holding the text; a real table gives None there plus the column lists, so readers must look at
// "error" before any other key.
Ref term_dict(const orchestrate::TermTableResult& table) {
  if (const auto* text = std::get_if<std::string>(&table)) {
    return DictBuilder().set("error", py_str(*text)).done();
  }
  auto c = orchestrate::term_columns(std::get<formula::anova::TermTable>(table));
  return DictBuilder()
      .set("error", py_none())
      .set("ss_type", py_str(c.ss_type))
      .set("test", py_str(c.test))
      .set("reason", py_str(c.reason))
      .set("label", to_py(c.label))
      .set("kind", to_py(c.kind))
      .set("statistic", to_py(c.statistic))
      .set("num_df", to_py(c.num_df))
      .set("den_df", to_py(c.den_df))
      .set("den_df_kind", to_py(c.den_df_kind))
      .set("p_value", to_py(c.p_value))
      .set("sum_sq", to_py(c.sum_sq))
      .set("mean_sq", to_py(c.mean_sq))
      .set("row_notes", to_py(c.row_notes))
      .set("notes", to_py(c.notes))
      .done();
}

namespace {

// Building a result makes one list per matrix row and nothing that can form a cycle; the
// cyclic collector would otherwise run again and again over the growing result (a fit with
// thousands of coefficients spent a fifth of its time there).
class CollectorPause {
 public:
  // PyGC_Disable returns the previous state, 1 when the collector was running. A collector that
  // was already off is therefore left off by the destructor.
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    // Runs on unwinding too, so a conversion that throws does not leave collection switched off.
    if (was_enabled_) PyGC_Enable();
  }
  // A copy would switch the collector back on when the first of the two died, while the other was
  // still meant to hold it off.
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace

Ref fit_dict(orchestrate::FitResult r) {
  // Declared before the builder, so it is destroyed after it and covers the whole construction.
  CollectorPause pause;
  DictBuilder d;
  d.set("beta", to_py(r.beta))
      .set("se", to_py(r.se))
      .set("vcov", to_py(r.vcov))
      .set("tau2", to_py(r.tau2))
      .set("varcorr", to_py(r.varcorr))
      .set("stddev_se", to_py(r.stddev_se))
      .set("aliased", to_py(r.aliased))
      .set("dispersion", py_float(r.dispersion))
      .set("converged", py_bool(r.converged))
      .set("n_eval", py_uint(r.n_eval))
      .set("n_grad", py_uint(r.n_grad))
      .set("outer_stop", to_py(r.outer_stop))
      .set("outer_decrement", py_float(r.outer_decrement))
      .set("deviance", py_float(r.deviance))
      .set("singular", py_bool(r.singular))
      .set("names", to_py(r.names))
      .set("re_groups", group_pairs(r.re_groups))
      .set("agq_warning", to_py(r.agq_warning))
      .set("reml_warning", to_py(r.reml_warning))
      .set("loglik", py_float(r.loglik))
      .set("df", py_uint(r.df))
      .set("reml", py_bool(r.reml))
      .set("fitted", to_py(r.fitted))
      .set("ranef", to_py(r.ranef))
      .set("ranef_levels", to_py(r.ranef_levels))
      .set("y", to_py(r.y))
      .set("weights", to_py(r.weights));
  // The key is set in both cases, so readers can rely on its presence and test for None.
  if (r.design_summary) {
    d.set("design_summary", DictBuilder()
                                .set("counts", to_py(r.design_summary->counts))
                                .set("s", to_py(r.design_summary->s))
                                .set("c", to_py(r.design_summary->c))
                                .done());
  } else {
    d.set("design_summary", py_none());
  }
  // objective_nodes follows the objective code: codes up to 2 give 0, code 3 gives 1, and higher
  // codes give the stored count, so code 4 with 9 nodes gives 9. The two lrt tables are None when
  // absent, while the plain type 3 and type 2 tables are always dicts that may carry an error
  // text.
  d.set("nobs", py_uint(r.nobs))
      .set("ranef_blocks", ranef_blocks(r.ranef_blocks))
      .set("boundary", py_str(r.boundary))
      .set("pinned", to_py(r.pinned))
      .set("notes", notes_list(r.notes))
      .set("coef_df", to_py(r.coef_df))
      .set("coef_p", to_py(r.coef_p))
      .set("df_method", py_str(r.df_method))
      .set("rss", py_float(r.rss))
      .set("r_squared", py_float(r.r_squared))
      .set("adj_r_squared", py_float(r.adj_r_squared))
      .set("offset", to_py(r.offset))
      .set("objective", py_str(orchestrate::objective_word(r.objective)))
      .set("objective_nodes",
           py_uint(r.objective == 3 ? 1 : r.objective <= 2 ? 0 : r.objective_nodes))
      .set("term_table_type3", term_dict(r.term_table_type3))
      .set("term_table_type2", term_dict(r.term_table_type2))
      .set("term_table_type3_lrt",
           r.term_table_type3_lrt ? term_dict(*r.term_table_type3_lrt) : py_none())
      .set("term_table_type2_lrt",
           r.term_table_type2_lrt ? term_dict(*r.term_table_type2_lrt) : py_none());
  auto [test, reason] = orchestrate::choice_tags(r.term_test, r.term_reason);
  d.set("term_test_auto", DictBuilder().set("test", py_str(test)).set("reason", py_str(reason)).done());
  return d.done();
}

}  // namespace veltra::bindings

// Conversion of Python arguments to native values, by exact rules per argument kind.
//
// Each converter either returns the native value or leaves a Python exception pending and
// throws PyErrorSet; the entry step then attaches the note naming the parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pyref.h"

namespace veltra::formula::anova {
struct Model;
}  // namespace veltra::formula::anova
namespace veltra::orchestrate {
struct StoredColumns;
}  // namespace veltra::orchestrate

namespace veltra::bindings {

using NumericColumns = std::vector<std::pair<std::string, std::vector<double>>>;
struct FactorColumn {
  std::vector<std::string> levels;
  std::vector<uint32_t> codes;
};
using FactorColumns = std::vector<std::pair<std::string, FactorColumn>>;
struct WarmStart {
  std::vector<double> beta;
  std::vector<double> theta;
  std::optional<double> dispersion;
};

std::string to_text(PyObject* o);
double to_number(PyObject* o);
std::optional<double> to_optional_number(PyObject* o);
uint8_t to_byte_count(PyObject* o);
std::optional<uint64_t> to_optional_count(PyObject* o);
uint64_t to_count(PyObject* o);
bool to_flag(PyObject* o);
std::optional<bool> to_optional_flag(PyObject* o);
std::vector<double> to_numbers(PyObject* o);
std::optional<std::vector<double>> to_optional_numbers(PyObject* o);
std::vector<std::string> to_texts(PyObject* o);
std::vector<bool> to_flags(PyObject* o);
std::vector<std::vector<double>> to_number_rows(PyObject* o);
NumericColumns to_numeric_columns(PyObject* o);
FactorColumns to_factor_columns(PyObject* o);
std::optional<WarmStart> to_warm_start(PyObject* o);

// A fit kept by the caller, read by item access under 22 keys.
struct StoredFit {
  std::string formula, family, link;
  double loglik = 0.0;
  uint64_t df = 0, nobs = 0;
  bool reml = false;
  std::string objective;
  uint8_t objective_nodes = 0;
  bool converged = false;
  std::vector<std::vector<double>> varcorr;
  std::vector<std::pair<std::string, std::vector<std::string>>> re_groups;
  std::vector<double> y;
  std::optional<std::vector<double>> weights, offset;
  std::optional<double> dispersion_held;
  std::optional<std::tuple<std::vector<double>, std::vector<double>, std::vector<double>>>
      design_summary;
  double rss = 0.0;
  std::vector<std::string> coef_names;
  std::vector<double> coef;
  std::vector<std::vector<double>> vcov;
  std::vector<bool> aliased;

  // The comparison record of this fit (comparison.cpp), its columns not yet set: `columns`
  // gets the readings of its names, which the two fits of a comparison settle together
  // (`orchestrate::settle_stored_columns`). An unknown family, link or objective, or values no
  // fit produces, raise ValueError with the engine's text said of the first or the `second`
  // model.
  formula::anova::Model model(orchestrate::StoredColumns& columns, bool second) &&;
};

StoredFit to_stored_fit(PyObject* o);

}  // namespace veltra::bindings

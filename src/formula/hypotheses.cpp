// Design, type I and the two type II constructions.
#include "formula/hypotheses.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "fault.h"
#include "linalg/cholesky.h"

namespace veltra::formula::hypotheses {

namespace {

using materialize::FixedTerm;
using materialize::Lowered;

// Rows of X gathered per tile for the cross product: 256 rows x k kept columns stay in cache.
constexpr std::size_t kTileRows = 256;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// X_K'X_K, accumulated over row tiles of the kept columns.
Eigen::MatrixXd kept_cross_product(const Lowered& lowered, std::span<const std::size_t> kept) {
  const std::size_t k = kept.size();
  const std::size_t n = lowered.n;
  const std::size_t p = lowered.p;
  Eigen::MatrixXd xtx = Eigen::MatrixXd::Zero(idx(k), idx(k));
  if (k == 0 || n == 0) return xtx;
  if (lowered.x.size() < n * p) throw Fault("hypotheses: the design holds fewer than n x p values");
  Eigen::MatrixXd tile(idx(std::min(n, kTileRows)), idx(k));
  for (std::size_t first = 0; first < n; first += kTileRows) {
    const std::size_t rows = std::min(kTileRows, n - first);
    for (std::size_t i = 0; i < rows; ++i) {
      const double* x_row = lowered.x.data() + (first + i) * p;
      for (std::size_t s = 0; s < k; ++s) tile(idx(i), idx(s)) = x_row[kept[s]];
    }
    // Lower triangle only: X'X is symmetric, so half the products suffice.
    xtx.selfadjointView<Eigen::Lower>().rankUpdate(tile.topRows(idx(rows)).transpose());
  }
  xtx.triangularView<Eigen::StrictlyUpper>() = xtx.transpose();
  return xtx;
}

// The variables of each term that enter coded by contrasts: v is coded when it is the term's
// only variable, or when an earlier term holds every other variable of the term (the margin
// without v is already in the model, so v's columns are contrasts, not indicators).
std::vector<std::vector<std::string>> coded_variables(const std::vector<FixedTerm>& terms) {
  std::vector<std::vector<std::string>> coded(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::vector<std::string>& vars = terms[t].vars;
    for (const std::string& v : vars) {
      bool alone = true;
      for (const std::string& other : vars) alone = alone && other == v;
      bool margin_seen = alone;
      for (std::size_t u = 0; u < t && !margin_seen; ++u) {
        bool all = true;
        for (const std::string& other : vars) {
          if (other != v && !contains(terms[u].vars, other)) {
            all = false;
            break;
          }
        }
        margin_seen = all;
      }
      if (margin_seen) coded[t].push_back(v);
    }
  }
  return coded;
}

// The coded numeric variables of a term, in byte order.
std::vector<std::string> numeric_list(const FixedTerm& term,
                                      const std::vector<std::string>& coded) {
  if (term.is_numeric.size() != term.vars.size()) {
    throw Fault("hypotheses: one numeric flag per term variable is required");
  }
  std::vector<std::string> out;
  for (const std::string& v : coded) {
    const auto at = std::find(term.vars.begin(), term.vars.end(), v);
    if (term.is_numeric[static_cast<std::size_t>(at - term.vars.begin())]) out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// U contains T when T's coded variables are a proper subset of U's and both have the same
// numeric variables (x:f contains x, but not f: f's effect does not vary along x).
std::vector<std::vector<std::size_t>> term_containers(const std::vector<FixedTerm>& terms) {
  const auto coded = coded_variables(terms);
  std::vector<std::vector<std::string>> numeric(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) numeric[t] = numeric_list(terms[t], coded[t]);
  std::vector<std::vector<std::size_t>> out(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (std::size_t u = 0; u < terms.size(); ++u) {
      if (u == t || numeric[u] != numeric[t]) continue;
      bool subset = true;
      for (const std::string& v : coded[t]) subset = subset && contains(coded[u], v);
      bool extra = false;
      for (const std::string& v : coded[u]) extra = extra || !contains(coded[t], v);
      if (subset && extra) out[t].push_back(u);
    }
  }
  return out;
}

// Unit rows over kept positions, one per position of `cols`.
std::vector<std::vector<double>> unit_rows(const std::vector<std::size_t>& cols, std::size_t k) {
  std::vector<std::vector<double>> rows(cols.size(), std::vector<double>(k, 0.0));
  for (std::size_t j = 0; j < cols.size(); ++j) rows[j][cols[j]] = 1.0;
  return rows;
}

// Terms other than t whose variables include every variable of t (any term when t has none).
std::vector<std::size_t> including_terms(const std::vector<FixedTerm>& terms, std::size_t t) {
  std::vector<std::size_t> out;
  for (std::size_t u = 0; u < terms.size(); ++u) {
    if (u == t) continue;
    bool all = true;
    for (const std::string& v : terms[t].vars) all = all && contains(terms[u].vars, v);
    if (all) out.push_back(u);
  }
  return out;
}

}  // namespace

Design Design::make(const Lowered& lowered, std::span<const std::size_t> kept) {
  for (std::size_t s = 0; s < kept.size(); ++s) {
    if (kept[s] >= lowered.p) throw Fault("hypotheses: kept index beyond the design columns");
  }
  Design design;
  design.lowered = &lowered;
  design.kept = kept;
  design.xtx = kept_cross_product(lowered, kept);
  design.cols.resize(lowered.terms.size());
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    const FixedTerm& term = lowered.terms[t];
    for (std::size_t w = 0; w < kept.size(); ++w) {
      if (term.start <= kept[w] && kept[w] < term.end) design.cols[t].push_back(w);
    }
  }
  design.containers = term_containers(lowered.terms);
  return design;
}

TermHypothesis Design::hypothesis(const std::string& label,
                                  const std::vector<std::vector<double>>& rows) const {
  TermHypothesis out{label, RowMatrix::Zero(idx(rows.size()), idx(lowered->p))};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t width = std::min(kept.size(), rows[r].size());
    for (std::size_t t = 0; t < width; ++t) out.l(idx(r), idx(kept[t])) = rows[r][t];
  }
  return out;
}

std::vector<TermHypothesis> Design::type1() const {
  const std::size_t k = kept.size();
  const Eigen::MatrixXd l = doolittle_l(xtx);
  std::vector<TermHypothesis> out;
  out.reserve(cols.size());
  for (std::size_t t = 0; t < cols.size(); ++t) {
    std::vector<std::vector<double>> rows;
    rows.reserve(cols[t].size());
    for (std::size_t c : cols[t]) {
      std::vector<double> row(k);
      for (std::size_t a = 0; a < k; ++a) row[a] = l(idx(a), idx(c));
      rows.push_back(std::move(row));
    }
    out.push_back(hypothesis(lowered->terms[t].label, rows));
  }
  return out;
}

Eigen::MatrixXd doolittle_l(const Eigen::MatrixXd& a) {
  // Pivots and multipliers below this size are treated as zero: an aliased column leaves a pivot
  // of rounding size, and an orthogonal pair a multiplier of rounding size. Both are judged on
  // the matrix scaled to unit diagonal, S = D^-1/2 A D^-1/2: a pivot of S is the share of its
  // column's sum of squares left after the earlier columns, a multiplier of S a correlation-like
  // ratio, so a covariate measured in other units (x 1e-4) gets the same hypotheses.
  constexpr double kSmall = 1e-6;
  if (a.rows() != a.cols()) throw Fault("doolittle_l: the matrix must be square");
  const Eigen::Index m = a.rows();
  Eigen::VectorXd d(m);  // sqrt |a_ii|, 1 where that is 0 or not finite
  for (Eigen::Index i = 0; i < m; ++i) {
    const double r = std::sqrt(std::abs(a(i, i)));
    d[i] = r > 0.0 && std::isfinite(r) ? r : 1.0;
  }
  Eigen::MatrixXd s(m, m);
  for (Eigen::Index j = 0; j < m; ++j) {
    for (Eigen::Index i = 0; i < m; ++i) s(i, j) = a(i, j) / (d[i] * d[j]);
  }
  // Doolittle on S = L_S U_S. Only U_S[i, j] for j >= i is ever read, so the rest is not formed.
  Eigen::MatrixXd l = Eigen::MatrixXd::Identity(m, m);
  Eigen::MatrixXd u = Eigen::MatrixXd::Zero(m, m);
  for (Eigen::Index i = 0; i < m; ++i) {
    // U[i, j] = s[i, j] - sum_{q < i} L[i, q] U[q, j]
    for (Eigen::Index j = i; j < m; ++j) {
      double acc = s(i, j);
      for (Eigen::Index q = 0; q < i; ++q) acc -= l(i, q) * u(q, j);
      u(i, j) = acc;
    }
    // L[j, i] = (s[j, i] - sum_{q < i} L[j, q] U[q, i]) / U[i, i]
    if (std::abs(u(i, i)) < kSmall) continue;  // multipliers stay 0
    for (Eigen::Index j = i + 1; j < m; ++j) {
      double acc = s(j, i);
      for (Eigen::Index q = 0; q < i; ++q) acc -= l(j, q) * u(q, i);
      l(j, i) = acc / u(i, i);
    }
  }
  // A = D^1/2 S D^1/2 = (D^1/2 L_S D^-1/2)(D^1/2 U_S D^1/2): the unit lower factor of A.
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index j = i + 1; j < m; ++j) {
      l(j, i) = std::abs(l(j, i)) < kSmall ? 0.0 : l(j, i) * d[j] / d[i];
    }
  }
  return l;
}

std::vector<TermHypothesis> type2_vcov(const Lowered& lowered, std::span<const std::size_t> kept,
                                       const std::vector<std::vector<double>>& vcov) {
  const Design design = Design::make(lowered, kept);
  const std::size_t k = kept.size();
  auto v = [&](std::size_t a, std::size_t b) {
    const std::size_t i = kept[a];
    const std::size_t j = kept[b];
    if (i >= vcov.size() || j >= vcov[i].size()) {
      throw Fault("type2_vcov: kept index beyond the covariance");
    }
    return vcov[i][j];
  };
  std::vector<TermHypothesis> out;
  out.reserve(lowered.terms.size());
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    const std::vector<std::size_t>& own = design.cols[t];
    std::vector<std::size_t> c;
    for (std::size_t u : including_terms(lowered.terms, t)) {
      c.insert(c.end(), design.cols[u].begin(), design.cols[u].end());
    }
    std::vector<std::vector<double>> rows = unit_rows(own, k);
    if (!c.empty() && !own.empty()) {
      // X = V_CC^-1 V_CT; row j of T is e_{own[j]} - X[:, j] over C.
      Eigen::MatrixXd v_cc(idx(c.size()), idx(c.size()));
      Eigen::MatrixXd x(idx(c.size()), idx(own.size()));
      for (std::size_t a = 0; a < c.size(); ++a) {
        for (std::size_t b = 0; b < c.size(); ++b) v_cc(idx(a), idx(b)) = v(c[a], c[b]);
        for (std::size_t j = 0; j < own.size(); ++j) x(idx(a), idx(j)) = v(c[a], own[j]);
      }
      const std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(v_cc));
      if (llt) {
        llt->factor().triangularView<Eigen::Lower>().solveInPlace(x);
        llt->factor().transpose().triangularView<Eigen::Upper>().solveInPlace(x);
      } else {
        x.setConstant(std::numeric_limits<double>::quiet_NaN());
      }
      for (std::size_t j = 0; j < own.size(); ++j) {
        for (std::size_t a = 0; a < c.size(); ++a) rows[j][c[a]] = -x(idx(a), idx(j));
      }
    }
    out.push_back(design.hypothesis(lowered.terms[t].label, rows));
  }
  return out;
}

std::vector<TermHypothesis> type2_xtx(const Lowered& lowered, std::span<const std::size_t> kept) {
  const Design design = Design::make(lowered, kept);
  const std::size_t k = kept.size();
  if (k < 2 || lowered.terms.size() < 2) return design.type1();
  std::vector<TermHypothesis> out;
  out.reserve(lowered.terms.size());
  std::vector<std::size_t> order;
  std::vector<std::size_t> pos(k);
  std::vector<bool> in_a(k);
  Eigen::MatrixXd m(idx(k), idx(k));
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    const std::vector<std::size_t>& own = design.cols[t];
    if (design.containers[t].empty()) {
      out.push_back(design.hypothesis(lowered.terms[t].label, unit_rows(own, k)));
      continue;
    }
    // New order: the columns unrelated to T, then T, then the terms containing T, so that T's
    // Doolittle rows are T adjusted for the unrelated columns only.
    std::vector<std::size_t> a = own;
    for (std::size_t u : design.containers[t]) {
      a.insert(a.end(), design.cols[u].begin(), design.cols[u].end());
    }
    std::fill(in_a.begin(), in_a.end(), false);
    for (std::size_t w : a) in_a[w] = true;
    order.clear();
    for (std::size_t w = 0; w < k; ++w) {
      if (!in_a[w]) order.push_back(w);
    }
    order.insert(order.end(), a.begin(), a.end());
    for (std::size_t i = 0; i < k; ++i) pos[order[i]] = i;
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j)
        m(idx(i), idx(j)) = design.xtx(idx(order[i]), idx(order[j]));
    }
    const Eigen::MatrixXd l = doolittle_l(m);
    std::vector<std::vector<double>> rows;
    rows.reserve(own.size());
    for (std::size_t c : own) {
      std::vector<double> row(k);
      for (std::size_t w = 0; w < k; ++w) row[w] = l(idx(pos[w]), idx(pos[c]));
      rows.push_back(std::move(row));
    }
    out.push_back(design.hypothesis(lowered.terms[t].label, rows));
  }
  return out;
}

}  // namespace veltra::formula::hypotheses

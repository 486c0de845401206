// Design, type I and the two type II constructions.
#include "formula/hypotheses/hypotheses.h"

#include <Eigen/Cholesky>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fault.h"
#include "linalg/cholesky.h"
#include "linalg/qr_triangle.h"

namespace veltra::formula::hypotheses {

namespace {

using materialize::FixedTerm;
using materialize::Lowered;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

// R of a QR of X_K with unit-norm columns: the triangle of the columns scaled by powers of two
// (linalg::qr_triangle, or the fit's own when it is of these columns), each column's norm then
// read off the triangle (a column's norm is that of its column of R) and divided out.
void kept_triangle(const Lowered& lowered, std::span<const std::size_t> kept, Eigen::MatrixXd& r,
                   Eigen::VectorXd& norms) {
  const std::size_t k = kept.size();
  norms = Eigen::VectorXd::Ones(idx(k));
  if (k == 0 || lowered.n == 0) {
    r = Eigen::MatrixXd::Zero(idx(k), idx(k));
    return;
  }
  const linalg::QrTriangle* from_fit = lowered.triangle.get();
  const bool fitted = from_fit != nullptr && from_fit->r.rows() == idx(k) &&
                      from_fit->r.cols() == idx(k) && from_fit->scale.size() == k &&
                      std::equal(kept.begin(), kept.end(), from_fit->columns.begin(),
                                 from_fit->columns.end());
  linalg::QrTriangle own;
  if (!fitted) own = linalg::qr_triangle(lowered.x, lowered.n, lowered.p, kept);
  const linalg::QrTriangle& qr = fitted ? *from_fit : own;
  r = qr.r;
  for (std::size_t s = 0; s < k; ++s) {
    const double norm = r.col(idx(s)).stableNorm();
    if (norm > 0.0 && std::isfinite(norm)) {
      r.col(idx(s)) /= norm;
      norms[idx(s)] = norm / qr.scale[s];
    }
    if (!(norms[idx(s)] > 0.0 && std::isfinite(norms[idx(s)]))) norms[idx(s)] = 1.0;
  }
}

// Variable sets of the terms as rows of bits (variables numbered in order of first appearance),
// so that the containment tests over all pairs of terms are word operations: a product of twelve
// names has 4,095 terms, and comparing name lists pair by pair took seconds.
class TermBits {
 public:
  explicit TermBits(std::size_t terms, std::size_t variables)
      : words_((variables + 63) / 64), bits_(terms * words_, 0) {}

  std::uint64_t* row(std::size_t t) { return bits_.data() + t * words_; }
  const std::uint64_t* row(std::size_t t) const { return bits_.data() + t * words_; }
  void set(std::size_t t, std::size_t v) { row(t)[v / 64] |= std::uint64_t{1} << (v % 64); }

  // a is a subset of b (rows of the same width).
  bool subset(const std::uint64_t* a, const std::uint64_t* b) const {
    for (std::size_t w = 0; w < words_; ++w) {
      if ((a[w] & ~b[w]) != 0) return false;
    }
    return true;
  }
  bool same(const std::uint64_t* a, const std::uint64_t* b) const {
    return std::equal(a, a + words_, b);
  }
  std::vector<std::uint64_t> copy(std::size_t t) const {
    return std::vector<std::uint64_t>(row(t), row(t) + words_);
  }

 private:
  std::size_t words_;
  std::vector<std::uint64_t> bits_;
};

// Per term, the numbers of its variables in written order.
std::vector<std::vector<std::size_t>> variable_ids(const std::vector<FixedTerm>& terms,
                                                   std::size_t& count) {
  std::unordered_map<std::string_view, std::size_t> ids;
  std::vector<std::vector<std::size_t>> out(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (const std::string& v : terms[t].vars) {
      out[t].push_back(ids.try_emplace(v, ids.size()).first->second);
    }
  }
  count = ids.size();
  return out;
}

TermBits variable_bits(const std::vector<std::vector<std::size_t>>& ids, std::size_t count) {
  TermBits bits(ids.size(), count);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    for (std::size_t v : ids[t]) bits.set(t, v);
  }
  return bits;
}

// U contains T when T's coded variables are a proper subset of U's and both have the same
// numeric coded variables (x:f contains x, but not f: f's effect does not vary along x). A
// variable v of a term is coded by contrasts when it is the term's only variable, or when an
// earlier term holds every other variable of the term (the margin without v is already in the
// model, so v's columns are contrasts, not indicators).
std::vector<std::vector<std::size_t>> term_containers(const std::vector<FixedTerm>& terms) {
  std::size_t count = 0;
  const auto ids = variable_ids(terms, count);
  const TermBits vars = variable_bits(ids, count);
  TermBits coded(terms.size(), count);
  TermBits numeric(terms.size(), count);
  std::uint64_t pairs = 0;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (terms[t].is_numeric.size() != terms[t].vars.size()) {
      throw Fault("hypotheses: one numeric flag per term variable is required");
    }
    for (std::size_t j = 0; j < ids[t].size(); ++j) {
      const std::size_t v = ids[t][j];
      std::vector<std::uint64_t> margin = vars.copy(t);
      margin[v / 64] &= ~(std::uint64_t{1} << (v % 64));
      bool margin_seen = std::all_of(margin.begin(), margin.end(), [](auto w) { return w == 0; });
      for (std::size_t u = 0; u < t && !margin_seen; ++u) {
        margin_seen = vars.subset(margin.data(), vars.row(u));
        ++pairs;
      }
      if (!margin_seen) continue;
      coded.set(t, v);
      // The first occurrence of a repeated name decides, as a lookup by name would.
      const std::size_t first =
          static_cast<std::size_t>(std::find(ids[t].begin(), ids[t].end(), v) - ids[t].begin());
      if (terms[t].is_numeric[first]) numeric.set(t, v);
    }
  }
  std::vector<std::vector<std::size_t>> out(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (std::size_t u = 0; u < terms.size(); ++u) {
      if (u == t) continue;
      ++pairs;
      if (!numeric.same(numeric.row(u), numeric.row(t))) continue;
      if (coded.subset(coded.row(t), coded.row(u)) && !coded.same(coded.row(t), coded.row(u))) {
        out[t].push_back(u);
      }
    }
  }
  work_count().term_pairs += pairs;
  return out;
}

// Unit rows over kept positions, one per position of `cols`.
std::vector<std::vector<double>> unit_rows(const std::vector<std::size_t>& cols, std::size_t k) {
  std::vector<std::vector<double>> rows(cols.size(), std::vector<double>(k, 0.0));
  for (std::size_t j = 0; j < cols.size(); ++j) rows[j][cols[j]] = 1.0;
  return rows;
}

// Terms other than t whose variables include every variable of t (any term when t has none).
std::vector<std::size_t> including_terms(const TermBits& vars, std::size_t terms, std::size_t t) {
  std::vector<std::size_t> out;
  for (std::size_t u = 0; u < terms; ++u) {
    if (u != t && vars.subset(vars.row(t), vars.row(u))) out.push_back(u);
  }
  work_count().term_pairs += terms - (t < terms ? 1 : 0);
  return out;
}

// The design's term columns alone: X'X and the containers left empty. Type II from the
// covariance reads nothing else, and X'X over the rows is most of a per-term table's cost.
Design term_columns_only(const Lowered& lowered, std::span<const std::size_t> kept) {
  for (std::size_t s = 0; s < kept.size(); ++s) {
    if (kept[s] >= lowered.p) throw Fault("hypotheses: kept index beyond the design columns");
  }
  Design design;
  design.lowered = &lowered;
  design.kept = kept;
  design.cols.resize(lowered.terms.size());
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    const FixedTerm& term = lowered.terms[t];
    for (std::size_t w = 0; w < kept.size(); ++w) {
      if (term.start <= kept[w] && kept[w] < term.end) design.cols[t].push_back(w);
    }
  }
  return design;
}

// Columns of a type II model that add less than this share of their norm to the columns before
// them are taken as dependent on those (the tolerance of R's lm and of the fit's own aliasing).
constexpr double kDependent = 1e-7;

// The span of the kept columns, from R of a QR of X_K S (linalg::qr_triangle, S its powers of
// two): a design column's image in it, Q_K' x_j = R^-T S X_K' x_j (k entries; R's column over
// its power of two for a kept column), carries every inner product and so every question of rank
// among the columns in the span; its coordinates in the kept columns are S R^-1 times the image.
// Each column not kept costs two passes over the rows and no n-sized storage.
struct KeptSpan {
  linalg::QrTriangle qr;
  std::vector<std::size_t> at;  // per design column: its kept position, or k when not kept
  const Lowered* lowered = nullptr;
  std::span<const std::size_t> kept;
  std::size_t k = 0;

  KeptSpan(const Lowered& l, std::span<const std::size_t> kept_columns)
      : lowered(&l), kept(kept_columns), k(kept_columns.size()) {
    if (l.x.size() < l.n * l.p) throw Fault("hypotheses: the design holds fewer than n x p values");
    at.assign(l.p, k);
    for (std::size_t s = 0; s < k; ++s) at[kept[s]] = s;
    qr = linalg::qr_triangle(l.x, l.n, l.p, kept);
  }

  // The image of design column j, or nothing when the column is not in the kept span (what the
  // kept columns leave of it above 1e-6 of its norm; the fit aliases a column below 1e-7): a kept
  // list that does not describe the design leaves such a column out of every model.
  std::optional<Eigen::VectorXd> image(std::size_t j) const {
    if (at[j] < k) return Eigen::VectorXd(qr.r.col(idx(at[j])) / qr.scale[at[j]]);
    if (done.empty()) {
      done.assign(lowered->p, false);
      images.resize(lowered->p);
    }
    if (!done[j]) {
      images[j] = outside_image(j);
      done[j] = true;
    }
    return images[j];
  }

  // Images of the columns not kept, computed once each (every term's models may read them).
  mutable std::vector<bool> done;
  mutable std::vector<std::optional<Eigen::VectorXd>> images;

  std::optional<Eigen::VectorXd> outside_image(std::size_t j) const {
    const Lowered& l = *lowered;
    Eigen::VectorXd v = Eigen::VectorXd::Zero(idx(k));
    double norm2 = 0.0;
    for (std::size_t i = 0; i < l.n; ++i) {
      const double* row = l.x.data() + i * l.p;
      for (std::size_t s = 0; s < k; ++s) v[idx(s)] += qr.scale[s] * row[kept[s]] * row[j];
      norm2 += row[j] * row[j];
    }
    if (k > 0) qr.r.transpose().triangularView<Eigen::Lower>().solveInPlace(v);
    const Eigen::VectorXd c = coordinates_of(v);
    double outside2 = 0.0;
    for (std::size_t i = 0; i < l.n; ++i) {
      const double* row = l.x.data() + i * l.p;
      double e = row[j];
      for (std::size_t s = 0; s < k; ++s) e -= row[kept[s]] * c[idx(s)];
      outside2 += e * e;
    }
    if (!(std::sqrt(outside2) <= 1e-6 * std::sqrt(norm2))) return std::nullopt;
    return v;
  }

  Eigen::VectorXd coordinates_of(const Eigen::VectorXd& image) const {
    if (k == 0) return image;
    Eigen::VectorXd c = qr.r.triangularView<Eigen::Upper>().solve(image);
    for (std::size_t s = 0; s < k; ++s) c[idx(s)] *= qr.scale[s];
    return c;
  }

  Eigen::VectorXd coordinates(std::size_t j) const {
    if (at[j] < k) {
      Eigen::VectorXd c = Eigen::VectorXd::Zero(idx(k));
      c[idx(at[j])] = 1.0;
      return c;
    }
    return coordinates_of(image(j).value_or(Eigen::VectorXd::Zero(idx(k))));
  }
};

// Grows an orthonormal basis (columns of `q`, k x k, `rank` of them) of the span of design
// columns by the columns of `candidates` that add rank to it, in order; returns those columns.
std::vector<std::size_t> add_independent(const KeptSpan& span,
                                         const std::vector<std::size_t>& candidates,
                                         Eigen::MatrixXd& q, Eigen::Index& rank) {
  std::vector<std::size_t> out;
  for (std::size_t j : candidates) {
    std::optional<Eigen::VectorXd> image = span.image(j);
    if (!image) continue;
    Eigen::VectorXd& v = *image;
    const double norm = v.norm();
    if (!(norm > 0.0 && std::isfinite(norm))) continue;
    v /= norm;
    for (int pass = 0; pass < 2; ++pass) {
      if (rank > 0) v -= q.leftCols(rank) * (q.leftCols(rank).transpose() * v);
    }
    const double left = v.norm();
    if (!(left > kDependent)) continue;
    q.col(rank++) = v / left;
    out.push_back(j);
  }
  return out;
}

// Rows (over kept positions) of the estimates of the added columns' coefficients in the model of
// `smaller` and `added`, from the full fit's coefficients in the metric G = V_KK^-1 (see
// `type2_vcov`). With V_KK = L L' and A = L^-1 P = Q R (P the model's columns in coordinates,
// `smaller` first): the rows are R_TT^-1 Q_T' L^-1, T the block of the added columns. A V_KK that
// is not positive definite gives NaN rows.
std::vector<std::vector<double>> model_rows(const KeptSpan& all, const Type2Model& model,
                                            const Eigen::MatrixXd& v_kk) {
  const std::size_t k = all.k;
  const std::size_t m = model.smaller.size();
  const std::size_t r = model.added.size();
  std::vector<std::vector<double>> rows(r, std::vector<double>(k, 0.0));
  if (r == 0) return rows;  // T adds nothing (and an empty solve is not defined)
  const std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(v_kk));
  if (!llt) {
    for (auto& row : rows) std::fill(row.begin(), row.end(), std::numeric_limits<double>::quiet_NaN());
    return rows;
  }
  Eigen::MatrixXd a(idx(k), idx(m + r));
  for (std::size_t c = 0; c < m; ++c) a.col(idx(c)) = all.coordinates(model.smaller[c]);
  for (std::size_t c = 0; c < r; ++c) a.col(idx(m + c)) = all.coordinates(model.added[c]);
  llt->factor().triangularView<Eigen::Lower>().solveInPlace(a);
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
  const Eigen::MatrixXd q =
      qr.householderQ() * Eigen::MatrixXd::Identity(idx(k), idx(m + r));
  const Eigen::MatrixXd r_tt =
      qr.matrixQR().bottomRightCorner(idx(r), idx(r)).triangularView<Eigen::Upper>();
  // W' = L^-T Q_T, then rows = R_TT^-1 W.
  Eigen::MatrixXd w = q.rightCols(idx(r));
  llt->factor().transpose().triangularView<Eigen::Upper>().solveInPlace(w);
  Eigen::MatrixXd l = w.transpose();
  r_tt.triangularView<Eigen::Upper>().solveInPlace(l);
  for (std::size_t j = 0; j < r; ++j) {
    for (std::size_t s = 0; s < k; ++s) rows[j][s] = l(idx(j), idx(s));
  }
  // A kept column of the smaller model lies in it, so its coefficient moves none of the
  // estimates: those entries are 0 but for rounding.
  for (std::size_t c : model.smaller) {
    if (all.at[c] < k) {
      for (auto& row : rows) row[all.at[c]] = 0.0;
    }
  }
  return rows;
}

// The models of `type2_models`, with the terms containing each term (for the rows of terms
// whose models use kept columns only); a term without kept columns gets none of either.
std::vector<Type2Model> models_and_containers(const Lowered& lowered,
                                              std::span<const std::size_t> kept,
                                              std::vector<std::vector<std::size_t>>& including) {
  for (std::size_t c : kept) {
    if (c >= lowered.p) throw Fault("hypotheses: kept index beyond the design columns");
  }
  std::size_t count = 0;
  const auto ids = variable_ids(lowered.terms, count);
  const TermBits vars = variable_bits(ids, count);
  std::vector<bool> is_kept(lowered.p, false);
  for (std::size_t c : kept) is_kept[c] = true;
  std::optional<KeptSpan> span;  // only where a model reaches a column that is not kept
  std::vector<Type2Model> out(lowered.terms.size());
  including.assign(lowered.terms.size(), {});
  std::vector<bool> in_c(lowered.p);
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    const FixedTerm& term = lowered.terms[t];
    std::vector<std::size_t> own;
    for (std::size_t j = term.start; j < term.end && j < lowered.p; ++j) {
      if (is_kept[j]) own.push_back(j);
    }
    // A term without kept columns has nothing to test, whatever the others span.
    if (own.empty()) continue;
    including[t] = including_terms(vars, lowered.terms.size(), t);
    std::fill(in_c.begin(), in_c.end(), false);
    for (std::size_t u : including[t]) {
      for (std::size_t c = lowered.terms[u].start; c < lowered.terms[u].end && c < lowered.p; ++c) {
        in_c[c] = true;
      }
    }
    std::vector<std::size_t> m_kept, m_other;
    for (std::size_t j = 0; j < lowered.p; ++j) {
      if (in_c[j] || (term.start <= j && j < term.end)) continue;
      (is_kept[j] ? m_kept : m_other).push_back(j);
    }
    Type2Model& model = out[t];
    if (m_other.empty()) {
      model.smaller = std::move(m_kept);
      model.added = std::move(own);
      continue;
    }
    if (!span) span.emplace(lowered, kept);
    Eigen::MatrixXd q(idx(kept.size()), idx(kept.size()));
    Eigen::Index rank = 0;
    model.smaller = add_independent(*span, m_kept, q, rank);
    const std::vector<std::size_t> more = add_independent(*span, m_other, q, rank);
    model.smaller.insert(model.smaller.end(), more.begin(), more.end());
    std::sort(model.smaller.begin(), model.smaller.end());
    model.added = add_independent(*span, own, q, rank);
  }
  return out;
}

}  // namespace

std::vector<Type2Model> type2_models(const Lowered& lowered, std::span<const std::size_t> kept) {
  std::vector<std::vector<std::size_t>> including;
  return models_and_containers(lowered, kept, including);
}

WorkCount& work_count() {
  thread_local WorkCount count;
  return count;
}

Design Design::make(const Lowered& lowered, std::span<const std::size_t> kept) {
  Design design = term_columns_only(lowered, kept);
  if (lowered.x.size() < lowered.n * lowered.p) {
    throw Fault("hypotheses: the design holds fewer than n x p values");
  }
  kept_triangle(lowered, kept, design.r_unit, design.norms);
  // X_K'X_K = D R_u'R_u D from the triangle, without a second pass over the rows.
  const Eigen::MatrixXd r_scaled = design.r_unit * design.norms.asDiagonal();
  design.xtx = r_scaled.transpose() * r_scaled;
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
  const Eigen::MatrixXd l = doolittle_from_triangle(r_unit, norms);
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

Eigen::MatrixXd doolittle_from_triangle(const Eigen::MatrixXd& r_unit, const Eigen::VectorXd& norms) {
  // A multiplier of a pair that is orthogonal once the earlier columns are removed is rounding
  // residue: below this share of what the earlier columns leave of the later one it is 0.
  constexpr double kSmall = 1e-6;
  const Eigen::Index m = r_unit.cols();
  Eigen::MatrixXd l = Eigen::MatrixXd::Identity(m, m);
  // left(i, j): the norm of column j left after the columns before i, ||R[i.., j]||; neither the
  // units of j nor its origin, when a column of ones comes before i, change what it is measured
  // against (a share of the column's own norm would count a mean as spread).
  Eigen::MatrixXd left = Eigen::MatrixXd::Zero(m, m);
  for (Eigen::Index j = 0; j < m; ++j) {
    double sq = 0.0;
    for (Eigen::Index i = j; i >= 0; --i) {
      sq += r_unit(i, j) * r_unit(i, j);
      left(i, j) = std::sqrt(sq);
    }
  }
  for (Eigen::Index i = 0; i < m; ++i) {
    const double pivot = r_unit(i, i);
    if (!(pivot != 0.0 && std::isfinite(pivot))) continue;  // multipliers stay 0
    for (Eigen::Index j = i + 1; j < m; ++j) {
      const double entry = r_unit(i, j);
      l(j, i) = std::abs(entry) < kSmall * left(i, j) ? 0.0 : entry / pivot * norms[j] / norms[i];
    }
  }
  return l;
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
  const Design design = term_columns_only(lowered, kept);
  const std::size_t k = kept.size();
  auto v = [&](std::size_t a, std::size_t b) {
    const std::size_t i = kept[a];
    const std::size_t j = kept[b];
    if (i >= vcov.size() || j >= vcov[i].size()) {
      throw Fault("type2_vcov: kept index beyond the covariance");
    }
    return vcov[i][j];
  };
  std::vector<std::vector<std::size_t>> including;
  const std::vector<Type2Model> models = models_and_containers(lowered, kept, including);
  std::vector<bool> is_kept(lowered.p, false);
  for (std::size_t c : kept) is_kept[c] = true;
  std::optional<KeptSpan> all;
  Eigen::MatrixXd v_kk;
  std::vector<TermHypothesis> out;
  out.reserve(lowered.terms.size());
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    const std::vector<std::size_t>& own = design.cols[t];
    // A model that reaches a column the full fit aliased (or leaves out a kept column of T):
    // the rows of its estimates, on the rank T adds.
    const Type2Model& model = models[t];
    const bool direct =
        model.added.size() == own.size() &&
        std::all_of(model.smaller.begin(), model.smaller.end(), [&](std::size_t j) { return is_kept[j]; }) &&
        std::all_of(model.added.begin(), model.added.end(), [&](std::size_t j) { return is_kept[j]; });
    if (!direct) {
      ++work_count().adjusted_terms;
      if (!all) {
        all.emplace(lowered, kept);
        v_kk.resize(idx(k), idx(k));
        for (std::size_t a = 0; a < k; ++a) {
          for (std::size_t b = 0; b < k; ++b) v_kk(idx(a), idx(b)) = v(a, b);
        }
      }
      out.push_back(design.hypothesis(lowered.terms[t].label, model_rows(*all, model, v_kk)));
      continue;
    }
    std::vector<std::size_t> c;
    // A term without kept columns has nothing to test (and no containing terms were looked up).
    for (std::size_t u : including[t]) {
      c.insert(c.end(), design.cols[u].begin(), design.cols[u].end());
    }
    std::vector<std::vector<double>> rows = unit_rows(own, k);
    if (!c.empty() && !own.empty()) {
      ++work_count().adjusted_terms;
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
    // Unit rows when no term contains T; none at all when T has no kept column to test.
    if (design.containers[t].empty() || own.empty()) {
      out.push_back(design.hypothesis(lowered.terms[t].label, unit_rows(own, k)));
      continue;
    }
    // New order: the columns unrelated to T, then T, then the terms containing T, so that T's
    // Doolittle rows are T adjusted for the unrelated columns only.
    ++work_count().adjusted_terms;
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
    // R of X_K in the new order: the triangle's columns reordered and reflected back to a
    // triangle (column norms, and so the unit scaling, are kept by the reflections).
    for (std::size_t i = 0; i < k; ++i) m.col(idx(i)) = design.r_unit.col(idx(order[i]));
    Eigen::VectorXd norms(idx(k));
    for (std::size_t i = 0; i < k; ++i) norms[idx(i)] = design.norms[idx(order[i])];
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(m);
    const Eigen::MatrixXd r = qr.matrixQR().triangularView<Eigen::Upper>();
    const Eigen::MatrixXd l = doolittle_from_triangle(r, norms);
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

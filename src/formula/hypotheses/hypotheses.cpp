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
#include "linalg/upper_inverse.h"

namespace veltra::formula::hypotheses {

namespace {

using materialize::FixedTerm;
using materialize::Lowered;

Eigen::Index idx(std::size_t i) { return static_cast<Eigen::Index>(i); }

// The fit's triangle when it is that of these kept columns, else nothing.
const linalg::QrTriangle* fitted_triangle(const Lowered& lowered, std::span<const std::size_t> kept) {
  const linalg::QrTriangle* t = lowered.triangle.get();
  const std::size_t k = kept.size();
  const bool same = t != nullptr && t->r.rows() == idx(k) && t->r.cols() == idx(k) &&
                    t->scale.size() == k &&
                    std::equal(kept.begin(), kept.end(), t->columns.begin(), t->columns.end());
  return same ? t : nullptr;
}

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
  const linalg::QrTriangle* from_fit = fitted_triangle(lowered, kept);
  const bool fitted = from_fit != nullptr;
  linalg::QrTriangle own;
  if (!fitted) {
    own = linalg::qr_triangle(lowered.x, lowered.n, lowered.p, kept);
    work_count().qr_work += lowered.n * k * k;
  }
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
// A column not kept of which the kept columns leave more than this share of its norm is not in
// their span (the fit aliases a column below 1e-7): a kept list that does not describe the
// design leaves such a column out of every model.
constexpr double kOutside = 1e-6;
// Columns not kept get their coordinates this many at a time, over tiles of this many rows.
constexpr std::size_t kBlock = 128;
constexpr std::size_t kTileRows = 256;
// A smaller model's aliased columns are judged this many at a time.
constexpr std::size_t kRankBlock = 32;


// The span of the kept columns X_K, through R of a QR of X_K S (S their powers of two; the fit's
// own triangle when it is of these columns). A design column x in that span has scaled
// coordinates c, x = X_K S c: a kept column's are a unit vector over its power of two. Those of
// the columns not kept are found on first use, a block of them at a time: X_K'x over tiles of
// rows, two triangular solves, and, unless the triangle is the fit's (whose aliasing put exactly
// these columns in the span), a second pass for what X_K leaves of x (no n-sized storage beyond
// a tile).
class KeptSpan {
 public:
  KeptSpan(const Lowered& l, std::span<const std::size_t> kept)
      : lowered_(&l), kept_(kept), k_(kept.size()) {
    if (l.x.size() < l.n * l.p) throw Fault("hypotheses: the design holds fewer than n x p values");
    at_.assign(l.p, k_);
    for (std::size_t s = 0; s < k_; ++s) at_[kept[s]] = s;
    slot_.assign(l.p, l.p);
    for (std::size_t j = 0; j < l.p; ++j) {
      if (at_[j] < k_) continue;
      slot_[j] = others_.size();
      others_.push_back(j);
    }
    if (const linalg::QrTriangle* t = fitted_triangle(l, kept)) {
      r_ = t->r;
      scale_ = t->scale;
      described_ = true;
      if (t->left_out == others_ && t->left_out_r.rows() == idx(k_) &&
          t->left_out_r.cols() == idx(others_.size()) && t->left_out_scale.size() == others_.size() &&
          t->left_out_norm.size() == others_.size()) {
        walked_ = t;
      }
    } else {
      linalg::QrTriangle own = linalg::qr_triangle(l.x, l.n, l.p, kept);
      work_count().qr_work += l.n * k_ * k_;
      r_ = std::move(own.r);
      scale_ = std::move(own.scale);
    }
    kept_norm_.resize(idx(k_));
    for (std::size_t s = 0; s < k_; ++s) kept_norm_[idx(s)] = r_.col(idx(s)).norm() / scale_[s];
    r_norm_ = r_.norm();
  }

  std::size_t k() const { return k_; }
  // The kept position of design column j, or k when it is not kept.
  std::size_t position(std::size_t j) const { return at_[j]; }
  double scale(std::size_t s) const { return scale_[s]; }
  // ||R||_F, a bound on ||X_K S c|| / ||c|| for any scaled coordinates c.
  double r_norm() const { return r_norm_; }

  // ||x_j||.
  double norm(std::size_t j) const {
    if (at_[j] < k_) return kept_norm_[idx(at_[j])];
    fill(slot_[j]);
    return other_norm_[idx(slot_[j])];
  }

  // The k scaled coordinates of a column not kept, or null when it is outside the span.
  const double* coordinates(std::size_t j) const {
    fill(slot_[j]);
    return inside_[slot_[j]] ? coords_.col(idx(slot_[j])).data() : nullptr;
  }

  // R^-1 (upper triangular), formed on first use.
  const Eigen::MatrixXd& r_inverse() const {
    if (r_inv_.rows() != idx(k_)) {
      r_inv_ = r_;
      linalg::upper_inverse(r_inv_);
      work_count().qr_work += k_ * k_ * k_ / 6;
    }
    return r_inv_;
  }

  // (R'R)^-1, the inverse Gram matrix of the scaled kept columns, formed on first use.
  const Eigen::MatrixXd& gram_inverse() const {
    if (g_inv_.rows() != idx(k_)) {
      g_inv_ = linalg::gram_inverse_of_triangle(r_);
      work_count().qr_work += k_ * k_ * k_ / 2;
    }
    return g_inv_;
  }

 private:
  // Coordinates, norms and span test of the block of columns not kept that holds `slot`.
  void fill(std::size_t slot) const {
    if (coords_.cols() == 0 && !others_.empty()) {
      coords_.resize(idx(k_), idx(others_.size()));
      other_norm_.resize(idx(others_.size()));
      inside_.assign(others_.size(), false);
      filled_.assign((others_.size() + kBlock - 1) / kBlock, false);
    }
    const std::size_t block = slot / kBlock;
    if (filled_[block]) return;
    filled_[block] = true;
    const Lowered& l = *lowered_;
    const std::size_t b0 = block * kBlock;
    const std::size_t nb = std::min(kBlock, others_.size() - b0);
    if (walked_ != nullptr) {
      // x_j s_j = Q w from the fit's walk, X_K S = Q R: c = R^-1 w / s_j.
      auto c = coords_.middleCols(idx(b0), idx(nb));
      c = walked_->left_out_r.middleCols(idx(b0), idx(nb));
      if (k_ > 0) r_.triangularView<Eigen::Upper>().solveInPlace(c);
      for (std::size_t q = 0; q < nb; ++q) {
        const double s = walked_->left_out_scale[b0 + q];
        c.col(idx(q)) /= s;
        other_norm_[idx(b0 + q)] = walked_->left_out_norm[b0 + q] / s;
        inside_[b0 + q] = true;
      }
      work_count().qr_work += nb * k_ * k_ / 2 + nb;
      return;
    }
    const std::size_t tile = std::min(kTileRows, l.n);
    // Row-major tiles: each row of the design is read once into one row of each.
    RowMatrix xk(idx(tile), idx(k_));
    RowMatrix xo(idx(tile), idx(nb));
    auto load = [&](std::size_t i0, std::size_t rows) {
      for (std::size_t i = 0; i < rows; ++i) {
        const double* row = l.x.data() + (i0 + i) * l.p;
        for (std::size_t s = 0; s < k_; ++s) xk(idx(i), idx(s)) = row[kept_[s]] * scale_[s];
        for (std::size_t c = 0; c < nb; ++c) xo(idx(i), idx(c)) = row[others_[b0 + c]];
      }
    };
    // c = R^-1 R^-T (X_K S)'x.
    auto c = coords_.middleCols(idx(b0), idx(nb));
    c.setZero();
    Eigen::VectorXd sq = Eigen::VectorXd::Zero(idx(nb));
    for (std::size_t i0 = 0; i0 < l.n; i0 += tile) {
      const std::size_t rows = std::min(tile, l.n - i0);
      load(i0, rows);
      c.noalias() += xk.topRows(idx(rows)).transpose() * xo.topRows(idx(rows));
      sq += xo.topRows(idx(rows)).colwise().squaredNorm().transpose();
    }
    if (k_ > 0) {
      r_.transpose().triangularView<Eigen::Lower>().solveInPlace(c);
      r_.triangularView<Eigen::Upper>().solveInPlace(c);
    }
    work_count().qr_work += nb * (l.n * (k_ + 1) + k_ * k_);
    if (described_) {
      // The fit aliased exactly these columns, each within 1e-7 of its norm of the kept span.
      for (std::size_t q = 0; q < nb; ++q) {
        other_norm_[idx(b0 + q)] = std::sqrt(sq[idx(q)]);
        inside_[b0 + q] = true;
      }
      return;
    }
    Eigen::VectorXd left = Eigen::VectorXd::Zero(idx(nb));
    for (std::size_t i0 = 0; i0 < l.n; i0 += tile) {
      const std::size_t rows = std::min(tile, l.n - i0);
      load(i0, rows);
      xo.topRows(idx(rows)).noalias() -= xk.topRows(idx(rows)) * c;
      left += xo.topRows(idx(rows)).colwise().squaredNorm().transpose();
    }
    for (std::size_t q = 0; q < nb; ++q) {
      other_norm_[idx(b0 + q)] = std::sqrt(sq[idx(q)]);
      inside_[b0 + q] = std::sqrt(left[idx(q)]) <= kOutside * std::sqrt(sq[idx(q)]);
    }
    work_count().qr_work += nb * l.n * k_;
  }

  const Lowered* lowered_;
  std::span<const std::size_t> kept_;
  std::size_t k_;
  std::vector<std::size_t> at_;      // per design column: its kept position, or k
  std::vector<std::size_t> slot_;    // per design column not kept: its place in others_
  std::vector<std::size_t> others_;  // the columns not kept, ascending
  Eigen::MatrixXd r_;                // R of X_K S
  std::vector<double> scale_;        // S
  bool described_ = false;           // the kept list is the fit's own: nothing is outside the span
  const linalg::QrTriangle* walked_ = nullptr;  // the fit's triangle, with its left-out columns
  double r_norm_ = 0.0;
  Eigen::VectorXd kept_norm_;
  mutable Eigen::MatrixXd r_inv_;
  mutable Eigen::MatrixXd g_inv_;
  mutable Eigen::MatrixXd coords_;   // k x (columns not kept), scaled coordinates
  mutable Eigen::VectorXd other_norm_;
  mutable std::vector<bool> inside_;
  mutable std::vector<bool> filled_;  // per block
};

// What the kept columns of a smaller model (K0) leave of design columns, in the coordinates D of
// the other kept columns. A kept column of K0 is a coordinate axis: with the scaled Gram matrix
// R'R, the part of x = X_K S c outside X_K0 has the norm of c_D in the metric of the inverse of
// H = ((R'R)^-1)_DD, and with H = R_w'R_w that is ||R_w^-T c_D||. R_w is the Cholesky factor of
// H read off the inverse Gram matrix (|D|^3 / 6 per term), or, should that fail, R of a QR of
// W' with W the rows D of R^-1 (H = W W'). Everything is then of size |D|, so a term whose
// smaller model holds most kept columns costs little.
class Remainder {
 public:
  Remainder(const KeptSpan& span, const std::vector<std::size_t>& d) : d_(d) {
    const std::size_t k = span.k();
    const std::size_t m = d.size();
    const Eigen::MatrixXd& g_inv = span.gram_inverse();
    Eigen::MatrixXd h(idx(m), idx(m));
    for (std::size_t b = 0; b < m; ++b) {
      for (std::size_t a = 0; a < m; ++a) h(idx(a), idx(b)) = g_inv(idx(d[a]), idx(d[b]));
    }
    const Eigen::LLT<Eigen::MatrixXd> llt(h);
    work_count().qr_work += m * m * m / 6 + m * m;
    if (llt.info() == Eigen::Success) {
      r_w_ = llt.matrixU();
      return;
    }
    const Eigen::MatrixXd& r_inv = span.r_inverse();
    Eigen::MatrixXd wt(idx(k), idx(m));
    for (std::size_t a = 0; a < m; ++a) wt.col(idx(a)) = r_inv.row(idx(d[a])).transpose();
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(wt);
    r_w_ = qr.matrixQR().topRows(idx(m)).triangularView<Eigen::Upper>();
    work_count().qr_work += 2 * k * m * m;
  }

  // z = R_w^-T c_D from the k scaled coordinates c (z of size |D|).
  void of(const double* c, Eigen::VectorXd& z) const {
    for (std::size_t a = 0; a < d_.size(); ++a) z[idx(a)] = c[d_[a]];
    solve(z);
  }

  // The same for a block of columns of c_D at once, in place.
  void of_block(Eigen::Block<Eigen::MatrixXd> z) const {
    r_w_.transpose().triangularView<Eigen::Lower>().solveInPlace(z);
    work_count().qr_work += static_cast<std::uint64_t>(z.cols()) * (d_.size() * d_.size() / 2 + 1);
  }

  // The same for kept position d[a] (c the unit vector there over its power of two).
  void of_kept(std::size_t a, double scale, Eigen::VectorXd& z) const {
    z.setZero();
    z[idx(a)] = 1.0 / scale;
    solve(z);
  }

 private:
  void solve(Eigen::VectorXd& z) const {
    r_w_.transpose().triangularView<Eigen::Lower>().solveInPlace(z);
    work_count().qr_work += d_.size() * d_.size() / 2 + 1;
  }

  const std::vector<std::size_t>& d_;
  Eigen::MatrixXd r_w_;
};

// Grows an orthonormal basis (the first `rank` columns of q) by z when z adds more than
// kDependent of `norm` to it; true when it did. z is overwritten; `h` is scratch of q's rows.
bool adds_rank(Eigen::VectorXd& z, double norm, Eigen::MatrixXd& q, Eigen::Index& rank,
               Eigen::VectorXd& h) {
  if (!(norm > 0.0 && std::isfinite(norm)) || rank >= q.rows()) return false;
  z /= norm;
  for (int pass = 0; pass < 2 && rank > 0; ++pass) {
    h.head(rank).noalias() = q.leftCols(rank).transpose() * z;
    z.noalias() -= q.leftCols(rank) * h.head(rank);
  }
  work_count().qr_work += 4 * static_cast<std::uint64_t>(q.rows() * rank) + 1;
  const double left = z.norm();
  if (!(left > kDependent)) return false;
  q.col(rank++) = z / left;
  return true;
}

// What the kept columns outside D leave of a column with scaled coordinates c and norm `norm` is
// at most ||R|| ||c_D||: below the dependence tolerance (with room for rounding) the column adds
// nothing to them, and no solve is needed to say so.
bool leaves_nothing(const KeptSpan& span, const std::vector<std::size_t>& d, const double* c,
                    double norm) {
  double sq = 0.0;
  for (std::size_t s : d) sq += c[s] * c[s];
  return std::sqrt(sq) * span.r_norm() <= 0.5 * kDependent * norm;
}

// Kept positions of the columns of the model that are not among the smaller model's: those of
// the term and of the terms containing it.
std::vector<std::size_t> reduced_positions(const KeptSpan& span, const Type2Model& model) {
  std::vector<bool> in_smaller(span.k(), false);
  for (std::size_t j : model.smaller) {
    if (span.position(j) < span.k()) in_smaller[span.position(j)] = true;
  }
  std::vector<std::size_t> d;
  for (std::size_t s = 0; s < span.k(); ++s) {
    if (!in_smaller[s]) d.push_back(s);
  }
  return d;
}

// Rows (over kept positions) of the estimates of the added columns' coefficients in the model of
// `smaller` and `added`, from the full fit's coefficients in the metric G = V_KK^-1 (see
// `type2_vcov`). The kept columns of `smaller` are coordinate axes: taking them out in G (Frisch
// and Waugh) leaves the coordinates D of the other kept columns with the metric V_DD^-1, so
// with V_DD = L L' and A = L^-1 P = Q R (P the model's other columns on D, the added ones last)
// the rows are R_TT^-1 Q_T' L^-1 on D and 0 at the kept columns of `smaller`. A V_DD that is not
// positive definite gives NaN rows.
std::vector<std::vector<double>> model_rows(const KeptSpan& span, const Type2Model& model,
                                            const Eigen::MatrixXd& v) {
  const std::size_t k = span.k();
  const std::size_t r = model.added.size();
  std::vector<std::vector<double>> rows(r, std::vector<double>(k, 0.0));
  if (r == 0) return rows;  // T adds nothing (and an empty solve is not defined)
  const std::vector<std::size_t> d = reduced_positions(span, model);
  const std::size_t m = d.size();
  std::vector<std::size_t> at_d(k, m);
  for (std::size_t a = 0; a < m; ++a) at_d[d[a]] = a;
  Eigen::MatrixXd v_dd(idx(m), idx(m));
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t b = 0; b < m; ++b) v_dd(idx(a), idx(b)) = v(idx(d[a]), idx(d[b]));
  }
  const std::optional<linalg::SeqLlt> llt = linalg::SeqLlt::make(linalg::view_of(v_dd));
  if (!llt) {
    for (auto& row : rows) std::fill(row.begin(), row.end(), std::numeric_limits<double>::quiet_NaN());
    return rows;
  }
  std::vector<std::size_t> cols;
  for (std::size_t j : model.smaller) {
    if (span.position(j) >= k) cols.push_back(j);
  }
  const std::size_t o = cols.size();
  cols.insert(cols.end(), model.added.begin(), model.added.end());
  // The model's columns on D, in the unscaled coordinates of the kept coefficients.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(idx(m), idx(cols.size()));
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const std::size_t s = span.position(cols[c]);
    if (s < k) {
      a(idx(at_d[s]), idx(c)) = 1.0;
      continue;
    }
    const double* coords = span.coordinates(cols[c]);
    if (coords == nullptr) continue;  // never in a model
    for (std::size_t q = 0; q < m; ++q) a(idx(q), idx(c)) = coords[d[q]] * span.scale(d[q]);
  }
  llt->factor().triangularView<Eigen::Lower>().solveInPlace(a);
  const Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
  const Eigen::MatrixXd q = qr.householderQ() * Eigen::MatrixXd::Identity(idx(m), idx(o + r));
  const Eigen::MatrixXd r_tt =
      qr.matrixQR().block(idx(o), idx(o), idx(r), idx(r)).triangularView<Eigen::Upper>();
  // W' = L^-T Q_T, then rows = R_TT^-1 W.
  Eigen::MatrixXd w = q.rightCols(idx(r));
  llt->factor().transpose().triangularView<Eigen::Upper>().solveInPlace(w);
  Eigen::MatrixXd l = w.transpose();
  r_tt.triangularView<Eigen::Upper>().solveInPlace(l);
  work_count().qr_work += m * m * m + 3 * m * m * (o + r);
  for (std::size_t j = 0; j < r; ++j) {
    for (std::size_t q2 = 0; q2 < m; ++q2) rows[j][d[q2]] = l(idx(j), idx(q2));
  }
  return rows;
}

// The models of `type2_models`, with the terms containing each term (for the rows of terms
// whose models use kept columns only); a term without kept columns gets none of either.
std::vector<Type2Model> models_and_containers(const Lowered& lowered,
                                              std::span<const std::size_t> kept,
                                              std::vector<std::vector<std::size_t>>& including,
                                              std::optional<KeptSpan>& span) {
  for (std::size_t c : kept) {
    if (c >= lowered.p) throw Fault("hypotheses: kept index beyond the design columns");
  }
  std::size_t count = 0;
  const auto ids = variable_ids(lowered.terms, count);
  const TermBits vars = variable_bits(ids, count);
  std::vector<bool> is_kept(lowered.p, false);
  for (std::size_t c : kept) is_kept[c] = true;
  std::vector<Type2Model> out(lowered.terms.size());
  including.assign(lowered.terms.size(), {});
  std::vector<bool> in_c(lowered.p);
  // Scratch of the blocks of candidate columns, sized once for the largest D (at most k rows).
  Eigen::MatrixXd zb, hb;
  std::vector<std::size_t> taken;
  for (std::size_t t = 0; t < lowered.terms.size(); ++t) {
    const FixedTerm& term = lowered.terms[t];
    std::vector<std::size_t> own, own_other;
    for (std::size_t j = term.start; j < term.end && j < lowered.p; ++j) {
      (is_kept[j] ? own : own_other).push_back(j);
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
    if (m_other.empty() && own_other.empty()) {
      model.smaller = std::move(m_kept);
      model.added = std::move(own);
      continue;
    }
    // The kept columns of the smaller model are independent (the fit kept them) and span
    // coordinate axes: the others are judged by what those leave of them, on the kept
    // positions D of T and the terms containing it.
    if (!span) span.emplace(lowered, kept);
    const KeptSpan& all = *span;
    std::vector<bool> in_m(kept.size(), false);
    for (std::size_t j : m_kept) in_m[all.position(j)] = true;
    std::vector<std::size_t> d;
    std::vector<std::size_t> at_d(kept.size(), kept.size());
    for (std::size_t s = 0; s < kept.size(); ++s) {
      if (in_m[s]) continue;
      at_d[s] = d.size();
      d.push_back(s);
    }
    const Remainder rest(all, d);
    Eigen::MatrixXd q(idx(d.size()), idx(d.size()));
    Eigen::VectorXd z(idx(d.size())), h(idx(d.size()));
    if (zb.rows() < idx(d.size())) {
      zb.resize(idx(kept.size()), idx(kRankBlock));
      hb.resize(idx(kept.size()), idx(kRankBlock));
    }
    Eigen::Index rank = 0;
    auto adds = [&](std::size_t j) {
      if (rank >= idx(d.size())) return false;  // the remainder is spanned: nothing adds
      const std::size_t s = all.position(j);
      if (s < kept.size()) {
        rest.of_kept(at_d[s], all.scale(s), z);
      } else {
        const double* c = all.coordinates(j);
        if (c == nullptr) return false;
        if (leaves_nothing(all, d, c, all.norm(j))) return false;
        rest.of(c, z);
      }
      return adds_rank(z, all.norm(j), q, rank, h);
    };
    model.smaller = std::move(m_kept);
    // The smaller model's aliased columns, a block at a time: one triangular solve and two
    // projections on the basis so far for the whole block (matrix products, where a column at a
    // time spent most of a many-term table in matrix-vector ones), then each column of the block
    // against the ones it took, in order, as `adds` would.
    for (std::size_t i0 = 0; i0 < m_other.size() && rank < idx(d.size()); i0 += kRankBlock) {
      const std::size_t i1 = std::min(m_other.size(), i0 + kRankBlock);
      taken.clear();
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t j = m_other[i];
        const double* c = all.coordinates(j);
        if (c == nullptr) continue;
        const double norm = all.norm(j);
        if (!(norm > 0.0 && std::isfinite(norm))) continue;
        if (leaves_nothing(all, d, c, norm)) continue;
        const auto col = idx(taken.size());
        for (std::size_t a = 0; a < d.size(); ++a) zb(idx(a), col) = c[d[a]] / norm;
        taken.push_back(j);
      }
      if (taken.empty()) continue;
      auto z_block = zb.topLeftCorner(idx(d.size()), idx(taken.size()));
      rest.of_block(z_block);
      // A column that one pass against the orthonormal basis leaves below half the tolerance is
      // dependent whatever a second pass would take off (the second only refines what stays), so
      // only the others take it.
      const Eigen::Index before = rank;
      if (before > 0) {
        auto h_block = hb.topLeftCorner(before, idx(taken.size()));
        h_block.noalias() = q.leftCols(before).transpose() * z_block;
        z_block.noalias() -= q.leftCols(before) * h_block;
        std::size_t kept_on = 0;
        for (std::size_t i = 0; i < taken.size(); ++i) {
          if (!(z_block.col(idx(i)).norm() > 0.5 * kDependent)) continue;
          if (kept_on != i) {
            z_block.col(idx(kept_on)) = z_block.col(idx(i));
            taken[kept_on] = taken[i];
          }
          ++kept_on;
        }
        taken.resize(kept_on);
        work_count().qr_work += 2 * static_cast<std::uint64_t>(d.size() * before * z_block.cols());
        if (taken.empty()) continue;
        auto z_left = zb.topLeftCorner(idx(d.size()), idx(taken.size()));
        auto h_left = hb.topLeftCorner(before, idx(taken.size()));
        h_left.noalias() = q.leftCols(before).transpose() * z_left;
        z_left.noalias() -= q.leftCols(before) * h_left;
        work_count().qr_work += 2 * static_cast<std::uint64_t>(d.size() * before * taken.size());
      }
      for (std::size_t i = 0; i < taken.size() && rank < idx(d.size()); ++i) {
        z = zb.col(idx(i)).head(idx(d.size()));
        const Eigen::Index fresh = rank - before;
        for (int pass = 0; pass < 2 && fresh > 0; ++pass) {
          h.head(fresh).noalias() = q.middleCols(before, fresh).transpose() * z;
          z.noalias() -= q.middleCols(before, fresh) * h.head(fresh);
          if (pass == 0 && !(z.norm() > 0.5 * kDependent)) break;
        }
        work_count().qr_work += 4 * static_cast<std::uint64_t>(d.size() * fresh) + 1;
        const double left = z.norm();
        if (!(left > kDependent)) continue;
        q.col(rank++) = z / left;
        model.smaller.push_back(taken[i]);
      }
    }
    std::sort(model.smaller.begin(), model.smaller.end());
    // T's own columns, kept or not: its kept ones first, so that where they suffice the rows
    // are those of its kept coefficients.
    for (const auto* list : {&own, &own_other}) {
      for (std::size_t j : *list) {
        if (adds(j)) model.added.push_back(j);
      }
    }
    std::sort(model.added.begin(), model.added.end());
  }
  return out;
}

}  // namespace

std::vector<Type2Model> type2_models(const Lowered& lowered, std::span<const std::size_t> kept) {
  std::vector<std::vector<std::size_t>> including;
  std::optional<KeptSpan> span;
  return models_and_containers(lowered, kept, including, span);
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
  design.containers = term_containers(lowered.terms);
  return design;
}

Eigen::MatrixXd Design::xtx() const {
  // Without a second pass over the rows.
  const Eigen::MatrixXd r_scaled = r_unit * norms.asDiagonal();
  return r_scaled.transpose() * r_scaled;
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
                                       const std::vector<std::vector<double>>& vcov,
                                       std::vector<Type2Model>* models_out) {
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
  std::optional<KeptSpan> span;
  const std::vector<Type2Model> models = models_and_containers(lowered, kept, including, span);
  if (models_out != nullptr) *models_out = models;
  std::vector<bool> is_kept(lowered.p, false);
  for (std::size_t c : kept) is_kept[c] = true;
  // V over the kept positions, formed once for the terms whose models reach aliased columns.
  Eigen::MatrixXd v_kept;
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
      if (!span) span.emplace(lowered, kept);
      if (v_kept.rows() != idx(k)) {
        v_kept.resize(idx(k), idx(k));
        for (std::size_t b = 0; b < k; ++b) {
          for (std::size_t a = 0; a < k; ++a) v_kept(idx(a), idx(b)) = v(a, b);
        }
      }
      out.push_back(design.hypothesis(lowered.terms[t].label, model_rows(*span, model, v_kept)));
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

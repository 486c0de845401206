#include "inference/wald.h"

#include <Eigen/Core>
#include <cmath>
#include <limits>

#include "fault.h"
#include "inference/evd.h"
#include "inference/row_rank.h"
#include "linalg/view.h"
#include "message/format.h"
#include "ostrel/dist/continuous.h"

namespace veltra::inference::wald {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_length(std::size_t left, std::size_t right, const char* text) {
  if (left != right) {
    throw Fault(message::format("assertion `left {} right` failed: {}\n  left: {}\n right: {}",
                                "==", text, left, right));
  }
}

// The exponent of the power of two nearest the square root of a variance (0 for a variance that
// is not finite and positive): the unit at which a quantity of that variance is near 1.
int unit_exponent(double variance) {
  if (!(std::isfinite(variance) && variance > 0.0)) return 0;
  return std::ilogb(variance) / 2;
}

LinearTest untested(std::vector<LinearNote> notes) {
  return {std::move(notes), Reference::chisq(0), kNaN, kNaN, kNaN, kTestChisq};
}

}  // namespace

LinearNote LinearNote::from(const contrast::ContrastNote& note) {
  struct Visitor {
    LinearNote operator()(const contrast::ContrastNote::Aliased& a) const {
      return {Aliased{a.index}};
    }
    LinearNote operator()(const contrast::ContrastNote::Rank& r) const {
      return {Rank{r.rank, r.rows}};
    }
  };
  return std::visit(Visitor{}, note.kind);
}

std::string LinearNote::text(std::span<const std::string> names) const {
  struct Visitor {
    std::span<const std::string> names;
    std::string operator()(const Aliased& a) const {
      if (a.index < names.size()) {
        return message::format("The coefficient {} is aliased, so the hypothesis was not tested.",
                               names[a.index]);
      }
      return "A tested coefficient is aliased, so the hypothesis was not tested.";
    }
    std::string operator()(const Rank& r) const {
      return message::format(
          "The {} tested coefficients span {} directions of their covariance; the F is on those "
          "{}.",
          r.rows, r.rank, r.rank);
    }
    std::string operator()(const NoDf& n) const {
      return message::format("No denominator df ({}), so the hypothesis was not tested.",
                             contrast::display(n.reason));
    }
    std::string operator()(const LrRefitFailed&) const {
      return "A model refitted for this term's likelihood-ratio test did not converge, or its "
             "log-likelihood is not finite, so the statistic and its p-value are NaN.";
    }
    std::string operator()(const LrRandomSlope&) const {
      return "Likelihood-ratio test not available: the term's column carries a random slope, so "
             "the row is the Wald chi-squared test.";
    }
    std::string operator()(const Spanned&) const {
      return "The terms this term is adjusted for span its columns, so it adds nothing and the "
             "hypothesis was not tested.";
    }
    std::string operator()(const LrRefitHigher&) const {
      return "The model refitted under the term's hypothesis reached a higher log-likelihood than "
             "the larger model of this row, by more than round-off: the larger model did not "
             "reach its optimum. The statistic is set to 0.";
    }
    std::string operator()(const NotFinite&) const {
      return "The statistic is not a number (a covariance of zero against tested coefficients "
             "of zero, as in an exact fit, or values that are not finite), so the statistic and "
             "its p-value are NaN.";
    }
  };
  return std::visit(Visitor{names}, kind);
}

LinearTest wald_chisq(std::span<const double> beta, const std::vector<bool>& aliased,
                      const std::vector<std::vector<double>>& vcov, std::span<const double> l,
                      std::size_t rows) {
  const std::size_t p = beta.size();
  expect_length(aliased.size(), p, "wald_chisq: aliased must have p entries");
  if (vcov.size() != p) throw Fault("wald_chisq: vcov must be p \u00d7 p");
  for (const auto& row : vcov) {
    if (row.size() != p) throw Fault("wald_chisq: vcov must be p \u00d7 p");
  }
  expect_length(l.size(), rows * p, "wald_chisq: l must have rows\u00b7p elements");
  for (double x : l) {
    if (!std::isfinite(x)) throw Fault("wald_chisq: l must be finite");
  }

  // A hypothesis on an aliased coefficient cannot be tested: its estimate does not exist.
  std::vector<LinearNote> notes;
  std::vector<std::size_t> kept;
  kept.reserve(p);
  for (std::size_t j = 0; j < p; ++j) {
    if (!aliased[j]) {
      kept.push_back(j);
      continue;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      if (l[r * p + j] != 0.0) {
        notes.push_back({LinearNote::Aliased{j}});
        break;
      }
    }
  }
  if (!notes.empty()) return untested(std::move(notes));

  // Work on the kept columns K only, so NaN estimates of aliased columns never enter.
  const auto er = static_cast<Eigen::Index>(rows);
  const auto ek = static_cast<Eigen::Index>(kept.size());
  Eigen::MatrixXd lk(er, ek);
  Eigen::VectorXd bk(ek);
  Eigen::MatrixXd vkk(ek, ek);
  for (Eigen::Index t = 0; t < ek; ++t) {
    const std::size_t j = kept[static_cast<std::size_t>(t)];
    bk(t) = beta[j];
    for (Eigen::Index r = 0; r < er; ++r) lk(r, t) = l[static_cast<std::size_t>(r) * p + j];
    for (Eigen::Index s = 0; s < ek; ++s) vkk(t, s) = vcov[j][kept[static_cast<std::size_t>(s)]];
  }
  // The rank question is asked in units where the coefficients are comparable, as the fit's QR
  // asks it of columns of unit norm: each coefficient at its standard error (a power of two near
  // it, so that the scaling is exact). A coefficient of a column in small units is a large
  // number with a large variance; at its standard error it is like any other.
  Eigen::MatrixXd ls = lk;
  for (Eigen::Index t = 0; t < ek; ++t) {
    const int e = unit_exponent(vkk(t, t));
    if (e != 0) ls.col(t) = ls.col(t).unaryExpr([e](double x) { return std::ldexp(x, e); });
  }
  // As many directions as the rows of L span by the fit's rank rule: each is a direction of
  // estimated coefficients, tested however large its variance.
  const auto independent = static_cast<Eigen::Index>(row_rank::independent_rows(ls).size());
  const Eigen::VectorXd d = lk * bk;
  const Eigen::MatrixXd lv = lk * vkk;
  Eigen::MatrixXd c(er, er);
  for (Eigen::Index r = 0; r < er; ++r) {
    for (Eigen::Index s = 0; s <= r; ++s) {
      c(r, s) = lv.row(r).dot(lk.row(s));
      c(s, r) = c(r, s);
    }
  }

  // An infinite covariance would read as no evidence at all (statistic 0, p 1): no finite test.
  if (c.array().isInf().any()) return untested({});
  // The same hypothesis with each row at the standard error of its estimate (powers of two
  // again): W = d' C^+ d does not move, but the decomposition no longer sees a row of variance
  // 1e16 beside one of 1, whose direction its rounding would lose.
  Eigen::VectorXd ds = d;
  std::vector<int> row_exp(static_cast<std::size_t>(er), 0);
  for (Eigen::Index r = 0; r < er; ++r) {
    row_exp[static_cast<std::size_t>(r)] = -unit_exponent(c(r, r));
    ds(r) = std::ldexp(d(r), row_exp[static_cast<std::size_t>(r)]);
  }
  for (Eigen::Index r = 0; r < er; ++r) {
    for (Eigen::Index s = 0; s < er; ++s) {
      c(r, s) = std::ldexp(c(r, s), row_exp[static_cast<std::size_t>(r)] +
                                        row_exp[static_cast<std::size_t>(s)]);
    }
  }
  double w = 0.0;
  std::size_t rank = 0;
  if (independent > 0) {
    auto eig = evd::sym_eigen(linalg::view_of(c), true);
    if (!eig || !eig->vectors) return untested({});
    // The leading eigen-directions of C (the rest are round-off of dependent rows); only a
    // direction whose variance is lost in the rounding of C is left out.
    const double cut = eig->values.back() * std::numeric_limits<double>::epsilon() * static_cast<double>(er);
    for (Eigen::Index i = er - 1; i >= er - independent; --i) {
      const double value = eig->values[static_cast<std::size_t>(i)];
      if (!(value > cut) || !(value > 0.0)) break;
      const double e = eig->vectors->col(i).dot(ds);
      w += e * e / value;
      ++rank;
    }
  }
  if (rank < rows) notes.push_back({LinearNote::Rank{rank, rows}});

  const auto df = static_cast<double>(rank);
  double p_value = kNaN;
  if (!std::isnan(w) && std::isfinite(df) && df > 0.0) {
    // The chi-square with df degrees of freedom is the Gamma with shape df / 2 and rate 1 / 2.
    p_value = ostrel::dist::continuous::Gamma{df / 2.0, 0.5}.sf(w);
  }
  return {std::move(notes), Reference::chisq(rank), w, df, p_value, kTestChisq};
}

}  // namespace veltra::inference::wald

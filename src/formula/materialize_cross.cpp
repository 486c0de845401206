// X'Z of the full-indicator design, built from the cells of each block's root term: a fully coded
// factor column has one 1 per row, so X' times a cell column is a sum of rows of X, and every
// column of a term inside the root is a sum of root cells. Time and memory grow with the cells
// and the columns of Z, never with m rows-by-p products, which at a dozen crossed factors would be
// 3^12 columns of p = 4,096 entries each.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "fault.h"
#include "formula/materialize.h"
#include "linalg/dense_llt.h"
#include "message/format.h"

namespace veltra::formula::materialize {

namespace {

using Index = Eigen::Index;

Index idx(std::size_t i) { return static_cast<Index>(i); }

// One term of Z with its variables read from the table.
struct ZTerm {
  std::vector<std::string> vars;
  std::vector<const Column*> factors;  // per variable: the factor column, or null for a number
  std::vector<std::uint32_t> ids;      // per variable: its number among all variables
  std::uint64_t mask = 0;              // variable bits (meaningful when `simple`)
  std::uint64_t numeric = 0;           // numeric variable bits
  bool simple = true;                  // distinct variables, all numbered below 64
  std::size_t columns = 1;
  std::size_t first = 0;  // its first column of Z
  std::size_t root = 0;   // the term whose cells its columns sum
};

std::uint32_t checked32(std::size_t v) {
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    throw Fault("full_indicator_cross: the full-indicator design is too large to index");
  }
  return static_cast<std::uint32_t>(v);
}

// Names in the order of `interaction_columns`: earlier variables vary fastest.
void append_names(const ZTerm& term, std::vector<std::string>& names) {
  if (term.vars.empty()) {
    names.emplace_back("(Intercept)");
    return;
  }
  std::vector<std::string> current;
  for (std::size_t v = 0; v < term.vars.size(); ++v) {
    std::vector<std::string> parts;
    if (term.factors[v] != nullptr) {
      for (const std::string& level : term.factors[v]->levels) parts.push_back(term.vars[v] + level);
    } else {
      parts.push_back(term.vars[v]);
    }
    if (v == 0) {
      current = std::move(parts);
      continue;
    }
    std::vector<std::string> product;
    product.reserve(current.size() * parts.size());
    for (const std::string& c : parts) {
      for (const std::string& a : current) product.push_back(a + ":" + c);
    }
    current = std::move(product);
  }
  for (std::string& name : current) names.push_back(std::move(name));
}

// Digits of column q of `term` (its factors only, in variable order), by variable number.
void digits_of(const ZTerm& term, std::size_t q, std::vector<std::uint32_t>& out) {
  for (std::size_t v = 0; v < term.vars.size(); ++v) {
    if (term.factors[v] == nullptr) continue;
    const std::size_t levels = term.factors[v]->levels.size();
    out[term.ids[v]] = static_cast<std::uint32_t>(q % levels);
    q /= levels;
  }
}

// The column of `term` holding the cell with the given digits.
std::size_t column_of(const ZTerm& term, const std::vector<std::uint32_t>& digits) {
  std::size_t q = 0;
  std::size_t stride = 1;
  for (std::size_t v = 0; v < term.vars.size(); ++v) {
    if (term.factors[v] == nullptr) continue;
    q += digits[term.ids[v]] * stride;
    stride *= term.factors[v]->levels.size();
  }
  return q;
}

}  // namespace

Eigen::VectorXd RdxCross::column(std::size_t k) const {
  if (k >= cols()) throw Fault("RdxCross::column: column index beyond Z");
  if (offsets.empty()) return cross.col(idx(k));
  Eigen::VectorXd out = Eigen::VectorXd::Zero(cross.rows());
  const std::size_t c = cells();
  for (std::uint32_t at = offsets[k]; at < offsets[k + 1]; ++at) {
    const std::size_t s = sources[at];
    if (s < c) {
      out += cross.col(idx(s));
    } else {
      out += column(s - c);
    }
  }
  return out;
}

void RdxCross::expand(std::span<const double> cell_values, std::span<double> out) const {
  const std::size_t c = cells();
  const std::size_t m = cols();
  if (cell_values.size() != c || out.size() != m) throw Fault("RdxCross::expand: sizes differ");
  if (offsets.empty()) {
    std::copy(cell_values.begin(), cell_values.end(), out.begin());
    return;
  }
  auto one = [&](std::size_t k) {
    double sum = 0.0;
    for (std::uint32_t at = offsets[k]; at < offsets[k + 1]; ++at) {
      const std::size_t s = sources[at];
      sum += s < c ? cell_values[s] : out[s - c];
    }
    out[k] = sum;
  };
  if (order.empty()) {
    for (std::size_t k = 0; k < m; ++k) one(k);
  } else {
    for (std::uint32_t k : order) one(k);
  }
}

void RdxCross::expand_lanes(std::span<const double> cell_values, std::span<double> out,
                            std::span<double> largest) const {
  constexpr std::size_t w = kLanes;
  const std::size_t c = cells();
  const std::size_t m = cols();
  if (cell_values.size() != c * w || out.size() != m * w || largest.size() != w) {
    throw Fault("RdxCross::expand_lanes: sizes differ");
  }
  double mx[w] = {};
  auto keep_largest = [&mx](const double* row) {
    // std::max(a, NaN) is a: NaN entries are skipped.
    for (std::size_t l = 0; l < w; ++l) mx[l] = std::max(mx[l], std::abs(row[l]));
  };
  if (offsets.empty()) {
    std::copy(cell_values.begin(), cell_values.end(), out.begin());
    for (std::size_t k = 0; k < m; ++k) keep_largest(out.data() + k * w);
  } else {
    auto one = [&](std::size_t k) {
      double sum[w] = {};
      for (std::uint32_t at = offsets[k]; at < offsets[k + 1]; ++at) {
        const std::size_t s = sources[at];
        const double* from = s < c ? cell_values.data() + s * w : out.data() + (s - c) * w;
        for (std::size_t l = 0; l < w; ++l) sum[l] += from[l];
      }
      std::copy(sum, sum + w, out.data() + k * w);
      keep_largest(sum);
    };
    if (order.empty()) {
      for (std::size_t k = 0; k < m; ++k) one(k);
    } else {
      for (std::uint32_t k : order) one(k);
    }
  }
  std::copy(mx, mx + w, largest.begin());
}

double RdxCross::value(std::size_t k, std::span<const double> cell_values) const {
  if (offsets.empty()) return cell_values[k];
  const std::size_t c = cells();
  double sum = 0.0;
  for (std::uint32_t at = offsets[k]; at < offsets[k + 1]; ++at) {
    const std::size_t s = sources[at];
    sum += s < c ? cell_values[s] : value(s - c, cell_values);
  }
  return sum;
}

bool RdxCross::column_is_zero(std::size_t k) const {
  if (k < zero.size()) return zero[k];
  return cross.rows() > 0 && (column(k).array() == 0.0).all();
}

namespace {

// The state of one construction, shared by its steps.
struct CrossBuild {
  CrossBuild(const std::vector<FixedTerm>& terms_in, bool intercept_in, const Table& table_in,
             std::span<const double> x_in, std::size_t p_in)
      : terms(terms_in), intercept(intercept_in), table(table_in), x(x_in), p(p_in),
        n(table_in.n_rows) {}

  const std::vector<FixedTerm>& terms;
  bool intercept;
  const Table& table;
  std::span<const double> x;
  std::size_t p;
  std::size_t n;
  std::vector<ZTerm> z;
  std::unordered_map<std::string, std::uint32_t> var_ids;
  std::unordered_map<std::string, std::vector<double>> numbers;
  std::size_t m = 0;      // columns of Z
  std::size_t count = 0;  // terms of Z
  std::size_t c = 0;      // cells of all roots
  RdxCross out;
  std::vector<std::size_t> block_of;
  std::vector<std::size_t> roots;
  std::vector<double> cell_rows;  // rows with a non-zero entry in each cell

  std::expected<void, Error> z_terms();
  void find_roots();
  void blocks_and_cells();
  void cross_products();
  void recipe();
  void names_and_empty_cells();
};

// The terms of Z, their variables and sizes.
std::expected<void, Error> CrossBuild::z_terms() {
  if (intercept) z.emplace_back();
  for (const FixedTerm& fixed : terms) {
    const std::vector<std::string>& vars = fixed.vars;
    ZTerm term;
    term.vars = vars;
    for (const std::string& v : vars) {
      const Column* column = table.find(v);
      const std::uint32_t id = var_ids.try_emplace(v, static_cast<std::uint32_t>(var_ids.size())).first->second;
      term.ids.push_back(id);
      if (column != nullptr && column->is_factor()) {
        if (column->levels.size() < 2) return std::unexpected(Error::too_few_levels(v));
        term.factors.push_back(column);
        term.columns *= column->levels.size();
      } else {
        term.factors.push_back(nullptr);
        if (!numbers.contains(v)) {
          auto values = numeric_column(v, table);
          if (!values) return std::unexpected(std::move(values.error()));
          numbers.emplace(v, std::move(*values));
        }
      }
      if (id >= 64 || (term.mask >> id & 1U) != 0) {
        term.simple = false;
      } else {
        term.mask |= std::uint64_t{1} << id;
        if (term.factors.back() == nullptr) term.numeric |= std::uint64_t{1} << id;
      }
    }
    z.push_back(std::move(term));
  }
  for (ZTerm& term : z) {
    term.first = m;
    m += term.columns;
  }
  checked32(m + 1);
  return {};
}

// Roots: a simple term that no other simple term with the same numeric variables strictly
// contains; every other simple term sums the cells of the first root that contains it.
void CrossBuild::find_roots() {
  count = z.size();
  std::vector<bool> maximal(count, false);
  for (std::size_t u = 0; u < count; ++u) {
    if (!z[u].simple) continue;
    maximal[u] = true;
    for (std::size_t w = 0; w < count && maximal[u]; ++w) {
      if (w == u || !z[w].simple || z[w].numeric != z[u].numeric) continue;
      if ((z[u].mask & ~z[w].mask) == 0 && z[u].mask != z[w].mask) maximal[u] = false;
    }
  }
  for (std::size_t s = 0; s < count; ++s) {
    z[s].root = s;
    if (!z[s].simple) continue;
    for (std::size_t u = 0; u < count; ++u) {
      if (maximal[u] && z[u].numeric == z[s].numeric && (z[s].mask & ~z[u].mask) == 0) {
        z[s].root = u;
        break;
      }
    }
  }
}

// Blocks and their cells: the root's columns are its cells.
void CrossBuild::blocks_and_cells() {
  block_of.assign(count, 0);
  for (std::size_t u = 0; u < count; ++u) {
    if (z[u].root != u) continue;
    block_of[u] = out.blocks.size();
    RdxBlock block;
    block.first = c;
    for (std::size_t v = 0; v < z[u].factors.size(); ++v) {
      const Column* f = z[u].factors[v];
      if (f != nullptr) {
        block.radices.push_back(static_cast<std::uint32_t>(f->levels.size()));
      } else {
        block.numeric.push_back(z[u].vars[v]);
      }
    }
    std::sort(block.numeric.begin(), block.numeric.end());
    out.blocks.push_back(std::move(block));
    roots.push_back(u);
    c += z[u].columns;
  }
  checked32(c + m + 1);
  for (std::size_t s = 0; s < count; ++s) {
    const ZTerm& root = z[z[s].root];
    std::uint64_t keep = 0;
    std::size_t f = 0;
    for (std::size_t v = 0; v < root.vars.size(); ++v) {
      if (root.factors[v] == nullptr) continue;
      if ((z[s].mask >> root.ids[v] & 1U) != 0) keep |= std::uint64_t{1} << f;
      ++f;
    }
    if (z[s].root == s) keep = f >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << f) - 1;
    out.blocks[block_of[z[s].root]].masks.push_back(keep);
  }
}

// X' times every cell: a cell's column is the product of the root's numbers over the rows
// in the cell. A root of one column that is a design column itself (a product of numbers
// only, or the intercept) takes its column of X'X, formed by the symmetric rank update.
void CrossBuild::cross_products() {
  out.cross = Eigen::MatrixXd::Zero(idx(p), idx(c));
  // Rows at the scale of their design column when it is far from 1 (see `row_scale`); the
  // products are then formed on a copy of the design with those columns scaled.
  std::vector<double> scaled_x;
  std::span<const double> xs = x;
  std::vector<double> largest(p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) largest[j] = std::max(largest[j], std::fabs(x[i * p + j]));
  }
  for (std::size_t j = 0; j < p; ++j) {
    if (!(largest[j] > 0.0) || !std::isfinite(largest[j])) continue;
    const int e = std::ilogb(largest[j]);
    if (std::abs(e) <= 64) continue;
    if (out.row_scale.empty()) {
      out.row_scale.assign(p, 1.0);
      scaled_x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n * p));
      xs = scaled_x;
    }
    out.row_scale[j] = std::ldexp(1.0, -e);
    for (std::size_t i = 0; i < n; ++i) scaled_x[i * p + j] = std::ldexp(x[i * p + j], -e);
  }
  cell_rows.assign(c, 0.0);
  std::vector<std::size_t> scattered;
  std::vector<std::pair<std::size_t, std::size_t>> from_xtx;  // (cell, design column)
  for (std::size_t u : roots) {
    const std::size_t cell = out.blocks[block_of[u]].first;
    // Z's terms are the intercept (design column 0) and then the design's terms in order.
    std::optional<std::size_t> design_col;
    if (z[u].vars.empty()) {
      design_col = 0;
    } else if (z[u].simple && z[u].numeric == z[u].mask) {
      const FixedTerm& term = terms[u - (intercept ? 1 : 0)];
      if (term.end == term.start + 1) design_col = term.start;
    }
    if (design_col && *design_col < p) {
      from_xtx.emplace_back(cell, *design_col);
      // Only read by the empty-cell test, which checks such a column entry by entry.
      cell_rows[cell] = static_cast<double>(n);
    } else {
      scattered.push_back(u);
    }
  }
  if (from_xtx.size() > 1 && n > 0) {
    // xtx -= X'X (lower triangle), X' read in place from the row-major design.
    Eigen::MatrixXd xtx = Eigen::MatrixXd::Zero(idx(p), idx(p));
    linalg::DenseLlt kernel;
    kernel.rank_update(xtx.data(), p, p, p, xs.data(), n, p);
    for (const auto& [cell, j] : from_xtx) {
      // The cell is design column j itself, at its own scale: its row scale is taken out.
      const double back = out.scale_of(j);
      for (std::size_t i = 0; i < p; ++i) {
        const double v = -(i >= j ? xtx(idx(i), idx(j)) : xtx(idx(j), idx(i)));
        out.cross(idx(i), idx(cell)) = back == 1.0 ? v : std::ldexp(v, -std::ilogb(back));
      }
    }
  } else {
    for (const auto& [cell, j] : from_xtx) {
      for (std::size_t i = 0; i < n; ++i) {
        const double* row = xs.data() + i * p;
        out.cross.col(idx(cell)) += x[i * p + j] * Eigen::Map<const Eigen::VectorXd>(row, idx(p));
      }
    }
  }
  std::vector<double> weight(n);
  std::vector<std::size_t> cell_of(n);
  for (std::size_t u : scattered) {
    const ZTerm& root = z[u];
    std::fill(weight.begin(), weight.end(), 1.0);
    std::fill(cell_of.begin(), cell_of.end(), std::size_t{0});
    std::size_t stride = 1;
    for (std::size_t v = 0; v < root.vars.size(); ++v) {
      if (root.factors[v] != nullptr) {
        const std::vector<std::uint32_t>& codes = root.factors[v]->codes;
        for (std::size_t i = 0; i < n; ++i) cell_of[i] += codes[i] * stride;
        stride *= root.factors[v]->levels.size();
      } else {
        const std::vector<double>& values = numbers.at(root.vars[v]);
        for (std::size_t i = 0; i < n; ++i) weight[i] *= values[i];
      }
    }
    const std::size_t first = out.blocks[block_of[u]].first;
    for (std::size_t i = 0; i < n; ++i) {
      if (weight[i] == 0.0) continue;
      const std::size_t cell = first + cell_of[i];
      cell_rows[cell] += 1.0;
      out.cross.col(idx(cell)) += weight[i] * Eigen::Map<const Eigen::VectorXd>(xs.data() + i * p, idx(p));
    }
  }
}

// The recipe: each column sums the columns of a term of its block with one more factor
// when the model has one (two or a few sources per column), else the root's cells.
void CrossBuild::recipe() {
  out.offsets.assign(m + 1, 0);
  std::vector<std::size_t> by_size(count);
  std::iota(by_size.begin(), by_size.end(), std::size_t{0});
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return z[a].vars.size() > z[b].vars.size();
  });
  std::unordered_map<std::uint64_t, std::size_t> simple_term;  // (mask, numeric) of a root's term
  for (std::size_t s = 0; s < count; ++s) {
    if (z[s].simple) simple_term.try_emplace(z[s].mask, s);
  }
  std::vector<std::size_t> from(count);  // the term each term sums (itself for a root)
  for (std::size_t s = 0; s < count; ++s) {
    from[s] = z[s].root;
    if (z[s].root == s) continue;
    const ZTerm& root = z[z[s].root];
    for (std::size_t v = 0; v < root.vars.size(); ++v) {
      if (root.factors[v] == nullptr || (z[s].mask >> root.ids[v] & 1U) != 0) continue;
      const auto at = simple_term.find(z[s].mask | std::uint64_t{1} << root.ids[v]);
      if (at != simple_term.end() && z[at->second].root == z[s].root) {
        from[s] = at->second;
        break;
      }
    }
  }
  // Sources per column, counted first (each column of the summed term feeds one column of s).
  for (std::size_t s = 0; s < count; ++s) {
    const std::uint32_t each = checked32(z[from[s]].columns / z[s].columns);
    for (std::size_t q = 0; q < z[s].columns; ++q) out.offsets[z[s].first + q + 1] = each;
  }
  for (std::size_t k = 0; k < m; ++k) out.offsets[k + 1] = checked32(out.offsets[k + 1] + std::size_t{out.offsets[k]});
  out.sources.resize(out.offsets[m]);
  std::vector<std::uint32_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  std::vector<std::uint32_t> digits(var_ids.size(), 0);
  for (std::size_t s = 0; s < count; ++s) {
    const ZTerm& source = z[from[s]];
    const bool cells = from[s] == s;
    const std::size_t base = cells ? out.blocks[block_of[s]].first : c + source.first;
    for (std::size_t q = 0; q < source.columns; ++q) {
      if (cells) {
        out.sources[fill[z[s].first + q]++] = static_cast<std::uint32_t>(base + q);
        continue;
      }
      digits_of(source, q, digits);
      const std::size_t k = z[s].first + column_of(z[s], digits);
      out.sources[fill[k]++] = static_cast<std::uint32_t>(base + q);
    }
  }
  out.order.reserve(m);
  for (std::size_t s : by_size) {
    for (std::size_t q = 0; q < z[s].columns; ++q) out.order.push_back(static_cast<std::uint32_t>(z[s].first + q));
  }
}

// Names and the empty cells: a column over no row is exactly 0; one over some rows of a
// factors-only term has the row count in the intercept's row; any other is checked entry by
// entry.
void CrossBuild::names_and_empty_cells() {
  out.names.reserve(m);
  for (const ZTerm& term : z) append_names(term, out.names);
  std::vector<double> column_rows(m);
  out.expand(cell_rows, column_rows);
  out.zero.assign(m, false);
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t q = 0; q < z[s].columns; ++q) {
      const std::size_t k = z[s].first + q;
      if (column_rows[k] == 0.0) {
        out.zero[k] = true;
      } else if (!(intercept && z[s].numeric == 0 && z[s].simple)) {
        out.zero[k] = p > 0 && (out.column(k).array() == 0.0).all();
      }
    }
  }
}

}  // namespace

std::expected<RdxCross, Error> full_indicator_cross(const std::vector<FixedTerm>& terms,
                                                    bool intercept, const Table& table,
                                                    std::span<const double> x, std::size_t p) {
  const std::size_t n = table.n_rows;
  if (x.size() < n * p) throw Fault("full_indicator_cross: the design holds fewer than n x p values");
  CrossBuild b(terms, intercept, table, x, p);
  if (auto made = b.z_terms(); !made) return std::unexpected(std::move(made.error()));
  b.find_roots();
  b.blocks_and_cells();
  b.cross_products();
  b.recipe();
  b.names_and_empty_cells();
  return std::move(b.out);
}

}  // namespace veltra::formula::materialize

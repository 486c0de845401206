// veltra::linalg::fold: the stages of `qr_triangle`'s fold of row tiles into a k x k upper
// triangle, a file each:
//
//   gather.cpp     rows of the picked columns into the tile (column-major), with each column's
//                  largest magnitude on the way
//   tile.cpp       the fold of one tile (Householder reflections, blocked by panels), the route
//   tile_wide.cpp  the 8-lane route's fold of up to kOnePanel columns (blocks of kWideBlock)
//   lanes4.cpp     the 4-lane route's reflections and the set-up's sums and scaling
//   lanes8.cpp     the 8-lane route's reflections of single columns
//   block8.cpp     the 8-lane route's register-blocked products of a block of reflections
//
// Reference: Golub & Van Loan, Matrix Computations (4th ed.), 5.1.2-5.1.4 (Householder
// reflections) and 5.2.3 (the blocked WY form), with the rows taken a tile at a time as a
// sequential QR (the stacked [R; tile] reduced per tile).
// Assumes: the tile sits in FoldScratch::buffer below its spare rows; every route of a call is
// the one `reflect_route` gives. Scratch: FoldScratch, owned by the caller (`qr_triangle`), sized
// once per call; nothing here allocates.
// Internal to linalg/: only linalg/qr_triangle.cpp and the stage files include it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#if defined(__x86_64__) || defined(__i386__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#define VELTRA_QR_FUSED 1
#endif

#include "linalg/dense_llt.h"

namespace veltra::linalg::fold {

// Rows of x folded into the triangle at a time (on the 8-lane route the QR of 10^6 rows by 20
// columns took 5-15% longer with 128 and 15-25% with 512, measured on an Intel Xeon with
// AVX-512); the column panel of the folding's blocked updates; the most later columns one
// product of the dense kernels updates at a time.
constexpr Eigen::Index kTileRows = 256;
constexpr Eigen::Index kFoldPanel = 32;
constexpr Eigen::Index kChunk = 256;
// Up to this many columns the whole tile is one panel of the 4-lane and plain routes (the 8-lane
// route folds it in blocks of kWideBlock columns): there the blocked update of the later
// columns cost more than it saved (measured on an Intel Xeon with AVX-512: the QR of 2,000 rows
// by 40 columns 45% faster, by 54 columns 7%; 20,000 by 60, 24%).
constexpr Eigen::Index kOnePanel = 64;
// The 8-lane route folds up to kOnePanel columns in blocks of this many: a block's reflections
// are found one by one, then reach the later columns as one block reflector in two
// register-blocked products (measured on an Intel Xeon with AVX-512, against one reflection at a
// time over the whole tile: the QR of 10^6 rows by 20 columns 54-57 ms to 28-30 ms, 2,000 by
// 40 0.32 to 0.21 ms, 2,000 by 54 0.47 to 0.40-0.44 ms, 20,000 by 60 7.5 to 4.5 ms).
constexpr std::size_t kWideBlock = 4;

// The panel width of the folding for p columns.
inline Eigen::Index panel_width(Eigen::Index p) {
  return p <= kOnePanel ? std::max<Eigen::Index>(p, 1) : kFoldPanel;
}
// Rows below the tile that no step reads: they set the tile's columns 2^11 + 64 bytes apart
// rather than 2^11, so that the columns of a tile do not all fall into the same few sets of the
// first-level cache (measured on an Intel Xeon with AVX-512: the QR of 2,000 rows by 24 or 28
// columns 13-20% faster).
constexpr Eigen::Index kSkewRows = 8;
// The most bytes of the next tile's rows asked for ahead of their use.
constexpr std::size_t kPrefetchBytes = std::size_t{1} << 19;

// The next tile's rows not yet asked for in the second-level cache: [at, end).
struct Ahead {
  const char* at = nullptr;
  const char* end = nullptr;
  // Bytes not yet asked for.
  std::size_t left() const { return at < end ? static_cast<std::size_t>(end - at) : 0; }
};

// Scratch of `fold_tile` for p columns. The tile sits below `pad` spare rows: above a panel's
// columns they hold a block of W' (see `fold_tile`), above later columns they take the
// discarded part of a product.
struct FoldScratch {
  explicit FoldScratch(Eigen::Index p)
      : pad(std::min(kChunk, std::max<Eigen::Index>(p - panel_width(p), 0))),
        buffer(pad + kTileRows + kSkewRows, p),
        transposed(p, kTileRows),
        cross(p, std::min(panel_width(p), p)),
        tau(p),
        t_factor(std::min(panel_width(p), p), std::min(panel_width(p), p)),
        product(std::min(panel_width(p), p), p),
        scaled(std::min(panel_width(p), p), p),
        column(std::min(panel_width(p), p)),
        factor(p),
        dots(p),
        block_y(kWideBlock * static_cast<std::size_t>(p)),
        block_w(kWideBlock * static_cast<std::size_t>(p)) {}
  Eigen::Index pad;
  Eigen::MatrixXd buffer;      // [spare rows; tile; skew rows], the tile t x p from row `pad`
  Eigen::MatrixXd transposed;  // the tile's columns from the panel on, one row each
  Eigen::MatrixXd cross;       // -[V'V; C'V] of the panel
  Eigen::VectorXd tau;
  Eigen::MatrixXd t_factor;  // T of the panel's block reflector I - V T V', upper triangular
  Eigen::MatrixXd product;   // R rows of the panel plus V'C
  Eigen::MatrixXd scaled;    // W = T' times that
  Eigen::VectorXd column;    // one column of T on its way
  Eigen::VectorXd factor;    // f_j of the 8-lane route's unscaled reflections (v_j = f_j u_j)
  Eigen::VectorXd dots;      // products of a reflection's vector with later columns (8-lane route)
  std::vector<double> block_y;  // U'[U C] of a block of the 8-lane route, by rows
  std::vector<double> block_w;  // F W of that block, by rows
  Ahead ahead;  // the next tile's rows not yet asked for (`prefetch_ahead`)
  linalg::DenseLlt kernel;
};

// The vector reflections where the dense kernels take a vector route (the processor has AVX2
// and FMA, or AVX-512, and no test forced the plain route); the plain route keeps Eigen's loops.
// The routes round differently from one another (lane counts and sums).
DenseLlt::Route reflect_route();

// Rows f .. f + rows - 1 of the picked columns into the tile (column-major from the buffer's row
// `pad`), each row multiplied by its `row_factor` (rows f ..; null: none) and then each column by
// its `factor` unless `factor` is null; `top` takes each column's largest magnitude and `finite`
// turns false at a value that is not finite.
void gather_tile(std::span<const double> x, std::size_t f, Eigen::Index rows, std::size_t stride,
                 std::span<const std::size_t> columns, const double* row_factor,
                 const double* factor, FoldScratch& s, DenseLlt::Route route, double* top,
                 bool& finite);

// Folds the tile of the t rows at s.buffer's row `pad` (column-major, consumed) into the p x p
// upper triangle r (tile.cpp).
void fold_tile(Eigen::MatrixXd& r, Eigen::Index t, FoldScratch& s, DenseLlt::Route route);

// The 8-lane route's fold of a tile for up to kOnePanel columns (tile_wide.cpp).
void fold_tile_wide(Eigen::MatrixXd& r, Eigen::Index t, FoldScratch& s);

// Asks for up to `bytes` more of the next tile's rows (s.ahead) in the second-level cache.
void prefetch_ahead(FoldScratch& s, std::size_t bytes);

// The vector kernels of the routes (lanes4.cpp, lanes8.cpp, block8.cpp; on a processor without
// them, stubs that no route reaches). Their contracts are at their definitions.
void reflect(double tau, const double* v, double* c, std::size_t ld, std::size_t t,
             std::size_t count, double* rj, std::size_t rstride);
double square_sum(const double* v, std::size_t t);
void scale_by(double* v, std::size_t t, double f);
void dots_wide(const double* v, const double* c, std::size_t ld, std::size_t t,
               std::size_t count, double* d);
void reflect_ahead_wide(double tau, const double* v, const double* next, double* c,
                        std::size_t ld, std::size_t t, std::size_t count, double* rj,
                        std::size_t rstride, double* d);
void reflect_unscaled(double tau, double f, const double* u, const double* next, double* c,
                      std::size_t ld, std::size_t t, std::size_t count, double* rj,
                      std::size_t rstride, double* d);
void block_dots(const double* v, std::size_t ld, std::size_t t, const double* c,
                std::size_t count, double* y, std::size_t ys, Ahead& ahead);
void block_update(const double* v, std::size_t ld, std::size_t t, const double* w,
                  std::size_t ws, double* c, std::size_t count, Ahead& ahead);

#ifdef VELTRA_QR_FUSED
// The mask of the last t % 8 rows of a tile (all rows when t is a multiple of 8: unused).
__attribute__((target("avx512f"), always_inline)) inline __mmask8 tail_mask(std::size_t t) {
  return static_cast<__mmask8>((1u << (t % 8)) - 1u);
}
#endif

}  // namespace veltra::linalg::fold

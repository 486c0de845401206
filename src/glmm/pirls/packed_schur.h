// The Schur form of a packed mode system: a grouping's levels eliminated first, cluster by
// cluster, and the dense tail that remains. Which grouping (if any) to eliminate by the work of
// one factorisation, the form's layout, its factor and its solves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "glmm/workspace/scratch.h"
#include "lmm/groupings.h"

namespace veltra::glmm::pirls::packed_schur {

// A grouping whose levels are eliminated first: term (0 the primary term, 1 + t extra grouping
// t), its levels of q modes each, its first slot in a row and its first mode (column k of level
// l at first + l q + k; the primary term's at l + k G instead).
struct Eliminated {
  std::size_t term = 0, q = 0, levels = 0, slot = 0, first = 0;
};

// The tail's lead columns (see `tail_lead`).
struct TailLead {
  std::vector<std::uint32_t> pos;       // tail index -> factorisation position
  std::vector<std::uint32_t> ptr, idx;  // the lead columns' rows, in factorisation positions
  // Their updates in multiply-adds of the dense kernel: k (k + 1) / 2 for k rows, each by index
  // (`schur_indexed_weight`), except those of a column whose rows are its predecessor's but one
  // (a twin: the two modes of a level with a slope), which ride along with its predecessor's.
  double work = 0.0;
};

// One candidate Schur form: the eliminated grouping, the Schur order of the modes (empty: the
// modes' own), every cluster's sorted tail list, the tail's lead columns and the multiply-adds
// of one factorisation.
struct SchurCandidate {
  Eliminated el;
  std::vector<std::uint32_t> order;
  std::vector<std::vector<std::uint32_t>> lists;
  TailLead lead;
  double cost = 0.0;
};

// Right-hand sides solved together: each column of the dense tail factor, read once from
// memory, serves all of them while it sits in cache.
constexpr std::size_t kSolveCols = 8;

// The candidate that eliminates grouping e first, or nothing when it has no tail, the tail is
// larger than max_tail or its blocks are too large.
std::optional<SchurCandidate> schur_candidate(const lmm::LmmGroupings& g, std::size_t e,
                                              const std::uint32_t* cols, std::size_t n,
                                              std::size_t m, std::size_t n_modes,
                                              std::size_t max_tail);

// Whether the primary clusters' elimination fills enough of the tail's lower triangle for the
// Schur form to be taken whatever the cost count.
bool fills_tail(const SchurCandidate& cand, std::size_t t);

// The weight of an update by index in the general factor's estimate of its work, in the unit of
// the Schur form's.
double general_indexed_weight(std::size_t t);

// The Schur form of a candidate, its values sized, its tail in the order of `tail_lead`.
workspace::PackedSchur schur_form(SchurCandidate&& cand, std::size_t n_modes);

// Value position of the lower entry (r, c), r >= c, of the system in the Schur form; none when
// the pair is not stored.
std::optional<std::size_t> schur_position(const workspace::PackedSchur& sc, std::uint32_t r,
                                          std::uint32_t c);

// The clusters' factors, the tail's Schur complement and its dense factor; half the
// log-determinant, or nothing when a pivot is not a finite positive number.
std::optional<double> schur_factor(workspace::PackedSchur& sc);

// Every vector x[j] (mode order, j < nc) <- A^-1 x[j], kSolveCols at a time.
void schur_solve(workspace::PackedSchur& sc, double* const* x, std::size_t nc);

}  // namespace veltra::glmm::pirls::packed_schur

// Borrowed strided views of dense double matrices.
//
// The kernels accept fixed-effect designs, Gram matrices and factors in whatever storage the
// caller holds them (column-major, row-major, a block of a larger matrix): a view is a data
// address, a shape and two strides in elements. Views never own memory; element access is
// unchecked, the `at` accessors check the indices and raise a Fault when one is out of range.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <type_traits>

#include "fault.h"

namespace veltra::linalg {

template <class Elem>
struct BasicMatView {
  Elem* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 1;  // distance between (i, j) and (i + 1, j)
  std::ptrdiff_t col_stride = 0;  // distance between (i, j) and (i, j + 1)

  Elem& operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride +
                static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  Elem& at(std::size_t i, std::size_t j) const {
    if (i >= rows || j >= cols) throw Fault("matrix view index out of range");
    return (*this)(i, j);
  }

  static BasicMatView col_major(Elem* d, std::size_t r, std::size_t c, std::size_t ld) {
    return {d, r, c, 1, static_cast<std::ptrdiff_t>(ld)};
  }
  static BasicMatView row_major(Elem* d, std::size_t r, std::size_t c, std::size_t ld) {
    return {d, r, c, static_cast<std::ptrdiff_t>(ld), 1};
  }
};

using MatView = BasicMatView<const double>;
using MutMatView = BasicMatView<double>;

namespace detail {

// The view of an Eigen expression with direct access d, in either storage order.
template <class Elem, class Direct>
BasicMatView<Elem> view_from(Direct& d) {
  const std::ptrdiff_t inner = d.innerStride();
  const std::ptrdiff_t outer = d.outerStride();
  const bool row_major = std::remove_cvref_t<Direct>::IsRowMajor;
  return {d.data(), static_cast<std::size_t>(d.rows()), static_cast<std::size_t>(d.cols()),
          row_major ? outer : inner, row_major ? inner : outer};
}

}  // namespace detail

// A view of any direct-access Eigen matrix or block (either storage order).
template <class Derived>
MatView view_of(const Eigen::DenseBase<Derived>& m) {
  return detail::view_from<const double>(m.derived());
}

template <class Derived>
MutMatView mut_view_of(Eigen::DenseBase<Derived>& m) {
  return detail::view_from<double>(m.derived());
}

// An rvalue block (m.block(...), m.topLeftCorner(...)) can be viewed mutably as well.
template <class Derived>
MutMatView mut_view_of(Eigen::DenseBase<Derived>&& m) {
  return mut_view_of(m);
}

}  // namespace veltra::linalg

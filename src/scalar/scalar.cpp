// The one translation unit that instantiates the elementary functions for the closed set of
// number types; every other includer sees the extern declarations in scalar.h.
#include "scalar/scalar.h"

namespace veltra::scalar {

#define VELTRA_SCALAR_INSTANTIATE(T)        \
  template T exp<T>(const T&);              \
  template T ln<T>(const T&);               \
  template T log1p<T>(const T&);            \
  template T expm1<T>(const T&);            \
  template T sqrt<T>(const T&);             \
  template T log1pexp<T>(const T&);
VELTRA_SCALAR_TYPES(VELTRA_SCALAR_INSTANTIATE)

}  // namespace veltra::scalar

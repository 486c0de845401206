// Result dictionaries: the fit dictionary and the per-term table dictionaries.
#pragma once

#include <utility>

#include "orchestrate/flatten.h"
#include "pyref.h"

namespace veltra::bindings {

// Builds a dict key by key, in insertion order.
class DictBuilder {
 public:
  DictBuilder() : dict_(check(PyDict_New())) {}
  DictBuilder& set(const char* key, Ref value) {
    check_status(PyDict_SetItem(dict_.get(), key_str(key), value.get()));
    return *this;
  }
  Ref done() { return std::move(dict_); }

 private:
  Ref dict_;
};

Ref fit_dict(orchestrate::FitResult result);
Ref term_dict(const orchestrate::TermTableResult& table);

}  // namespace veltra::bindings

// Result dictionaries: the fit dictionary and the per-term table dictionaries.
#pragma once

#include "orchestrate/flatten.h"
#include "pyref.h"

namespace veltra::bindings {

Ref fit_dict(orchestrate::FitResult result);
Ref term_dict(const orchestrate::TermTableResult& table);

}  // namespace veltra::bindings

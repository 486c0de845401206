// lmm::kernel: the dense LMM kernel's building blocks (change of basis, row tiles, sufficient
// statistics, the profiled deviance and its precomputations). Include this header for all of
// them, or the individual headers under lmm/kernel/.
#pragma once

#include "lmm/kernel/design_qr.h"
#include "lmm/kernel/deviance.h"
#include "lmm/kernel/suff_stats.h"
#include "lmm/kernel/tiles.h"

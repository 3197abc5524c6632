#pragma once
// The check of the fuzz targets: a condition that does not hold stops the run.

namespace fuzzcheck {

inline void Check(bool cond) {
    if (!cond) __builtin_trap();
}

}  // namespace fuzzcheck

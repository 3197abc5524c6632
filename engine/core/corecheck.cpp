#include "engine/core/corecheck.h"

#include <cstdio>
#include <cstdlib>

#include "engine/base/log.h"

void ImCoreThreadViolation(const char* func, const char* file, int line) {
    IMLog(1, "imcore", "%s called off the core thread (%s:%d)", func, file, line);
    std::fprintf(stderr, "%s called off the core thread (%s:%d)\n", func, file, line);
    std::fflush(stderr);
    std::abort();
}

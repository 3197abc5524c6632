/*
 * Installs the engine's log as the violation sink before registering the calling thread's kind.
 */
#include "engine/core/corecheck.h"

#include "engine/base/log.h"

namespace {

void LogViolation(const char* text) { IMLog(1, "imcore", "%s", text); }

}  // namespace

void ImRegisterThreadKind(os::ThreadKind kind) {
    os::SetThreadCheckLog(LogViolation);
    os::RegisterThreadKind(kind);
}

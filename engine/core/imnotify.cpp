/*
 * Keeps the notify pointer in one atomic, without owning the object, so any thread may set or read
 * it.
 */
#include "engine/core/imnotify.h"

#include <atomic>

#include "engine/base/log.h"

namespace {
std::atomic<IIMNotify*> g_pNotify{nullptr};
}  // namespace

void SetIMNotify(IIMNotify* pNotify) { g_pNotify.store(pNotify); }

IIMNotify* GetIMNotify() {
    IIMNotify* p = g_pNotify.load();
    if (!p) IMLog(1, "core", "GetIMNotify,but IMNotify is NULL?????");
    return p;
}


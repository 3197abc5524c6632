#pragma once
// What the targets of the toolkit share: a headless toolkit (no SDL, scale
// 1) on a manual clock, set up once by the first input.
#include "platform/os/clock.h"
#include "platform/ui/app.h"

namespace fuzzui {

inline void Setup() {
    static os::ManualClock clock(1000, 1700000000);
    os::SetClock(&clock);
    ui::InitOptions o;
    o.useSdl = false;
    o.scale = 1.0f;
    ui::Init(o);
}

}  // namespace fuzzui

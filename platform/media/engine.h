#pragma once
// The media engine object behind IVelmoEngine.
#include <cstdint>

#include "platform/media/velmo.h"

namespace velmo {

// A new engine with one reference; its thread starts at once.
IVelmoEngine* CreateEngine();
// Engines alive plus engine threads still running (the library may not unload before 0).
int LiveEngineCount();

// Test seam: told on an engine's thread, before each of its waits for commands and
// packets, how long that wait lasts by the engine's clock (kWaitUntilWork: until work
// comes; with a manual clock the real wait is at most kDevicePollMs then); null:
// nothing is told.
constexpr uint32_t kWaitUntilWork = UINT32_MAX;
using EngineWaitHook = void (*)(uint32_t waitMs);
void SetEngineWaitHookForTest(EngineWaitHook hook);

// The engine's own capability blob: "VLMO", version 1, video codec 1 (VP8), sound codec 2
// (Opus), flags, then big-endian u16 largest width, height and packet size.
constexpr size_t kCapabilityBytes = 14;

}  // namespace velmo

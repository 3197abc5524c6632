#pragma once
// The media engine object behind IVelmoEngine.
#include "platform/media/velmo.h"

namespace velmo {

// A new engine with one reference; its thread starts at once.
IVelmoEngine* CreateEngine();
// Engines alive plus engine threads still running (the library may not unload before 0).
int LiveEngineCount();

// The engine's own capability blob: "VLMO", version 1, video codec 1 (VP8), sound codec 2
// (Opus), flags, then big-endian u16 largest width, height and packet size.
constexpr size_t kCapabilityBytes = 14;

}  // namespace velmo

#pragma once
// The synthetic camera's picture: moving colour bars and a box, with the frame counter
// drawn as a strip of black and white cells that survives lossy coding and can be read
// back from a decoded BGRA frame.
#include <cstdint>

#include "platform/media/image.h"

namespace velmo {

// Draws frame number counter into img (its size must be set, at least 32x32).
void DrawTestPattern(uint32_t counter, I420Image& img);

// Reads the counter back from a top-down BGRA picture; -1 when the strip is unreadable.
int64_t ReadTestPatternCounter(const uint8_t* bgra, int width, int height, int stride_bytes);

}  // namespace velmo

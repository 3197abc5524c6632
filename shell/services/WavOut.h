#pragma once
// The sound output the own sound player writes its blocks to: one device per
// sound, opened with a PCM format, taking whole blocks in order and reporting
// each block done (from the device's thread) once it was played or dropped.
// The default device is SDL2 audio (SDL_AUDIODRIVER=dummy in tests); tests
// may put their own device maker in place.
#include <cstdint>
#include <functional>
#include <memory>

namespace wavout {

struct Format {
    uint16_t channels = 2;
    uint32_t rate = 22050;
    uint16_t bits = 16;      // 8, 16 or 32
    bool isFloat = false;    // 32-bit IEEE float samples
};

class Device {
public:
    virtual ~Device() = default;
    // Queues one block (copied); false when the device failed.
    virtual bool Write(const uint8_t* data, uint32_t bytes) = 0;
    // Drops the queued blocks; each is reported done.
    virtual void Reset() = 0;
};

// Called once per block written, on a thread of the device.
using DoneFn = std::function<void()>;
using Maker = std::function<std::unique_ptr<Device>(const Format& format, DoneFn done)>;

// Opens a device for the format; null on failure.
std::unique_ptr<Device> Open(const Format& format, DoneFn done);
// Frees what the sound system keeps for the calling thread (a play thread
// about to end).
void EndThread();
// Replaces the device maker (null: SDL2 again). Tests.
void SetMakerForTest(Maker maker);

}  // namespace wavout

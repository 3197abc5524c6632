#pragma once
// Capture and playback devices: V4L2 cameras or the test pattern, SDL2 sound devices or a
// synthetic tone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/image.h"

namespace velmo {

struct CameraInfo {
    std::string name;
    std::string path;  // empty for the test pattern
};

// The V4L2 capture devices of the machine.
std::vector<CameraInfo> ListV4l2Cameras();

// How often a device that cannot tell when its next frame comes is looked at.
constexpr uint32_t kDevicePollMs = 4;

class Camera {
public:
    virtual ~Camera() = default;
    // A new picture of out's size when one is due (the test pattern) or ready (V4L2).
    virtual bool Next(uint32_t now, I420Image& out) = 0;
    virtual bool Synthetic() const = 0;
    // Milliseconds of the clock from now until Next may give a picture (0: now). A device
    // that cannot tell is looked at every kDevicePollMs.
    virtual uint32_t MsToNextFrame(uint32_t now) const {
        (void)now;
        return kDevicePollMs;
    }
};

// The test pattern at fps frames a second of the clock from start on (the first frame one
// frame time later); the counter starts at 0.
std::unique_ptr<Camera> MakePatternCamera(int fps, uint32_t start);
// A V4L2 camera delivering YUYV; null when it cannot be opened.
std::unique_ptr<Camera> OpenV4l2Camera(const std::string& path, int width, int height);

// SDL's sound system, started on first use and stopped with the last user.
bool AcquireSdlAudio();
void ReleaseSdlAudio();
std::vector<std::string> ListSdlAudioDevices(bool capture);
// Frees what SDL keeps for the calling thread; called by a thread about to end.
void EndSdlThread();

// Mono 48 kHz, 16-bit.
class SoundInput {
public:
    virtual ~SoundInput() = default;
    // Fills one 20 ms frame when one is ready.
    virtual bool Read(uint32_t now, int16_t* frame) = 0;
    // Milliseconds of the clock from now until Read may fill a frame (0: now); as
    // Camera::MsToNextFrame.
    virtual uint32_t MsToNextFrame(uint32_t now) const {
        (void)now;
        return kDevicePollMs;
    }
};
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    virtual void Play(const int16_t* frame) = 0;
    virtual uint32_t Played() const = 0;  // frames handed to the device
};

// A 440 Hz tone paced by the clock from start on.
std::unique_ptr<SoundInput> MakeToneInput(uint32_t start);
// name empty: the system default. Null when the device cannot be opened.
std::unique_ptr<SoundInput> OpenSdlInput(const std::string& name);
std::unique_ptr<SoundOutput> OpenSdlOutput(const std::string& name);
// Counts frames without a device (when SDL has no output).
std::unique_ptr<SoundOutput> MakeNullOutput();

}  // namespace velmo

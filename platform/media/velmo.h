#pragma once
// The media engine's public face: what the program sees of Velmo.so.
// The program loads the library beside itself with dlopen, takes its class factory
// through "DllGetClassObject" and creates the engine object; it needs nothing else
// of the library's insides. Every record starts with its own byte size.
#include <cstddef>
#include <cstdint>

#include "platform/baselib/zrcom.h"

namespace os {
class Clock;
}

namespace velmo {

// The COM basics are the base library's, so the program calls the engine
// through the same interface types it uses for its own objects.
using ::HRESULT;
using Guid = zr::GUID;
using IUnknown = zr::IUnknown;
using IClassFactory = zr::IClassFactory;

constexpr HRESULT kOk = S_OK;
constexpr HRESULT kFalse = S_FALSE;
constexpr HRESULT kNotImpl = E_NOTIMPL;
constexpr HRESULT kNoInterface = E_NOINTERFACE;
constexpr HRESULT kPointer = E_POINTER;
constexpr HRESULT kFail = E_FAIL;
constexpr HRESULT kOutOfMemory = E_OUTOFMEMORY;
constexpr HRESULT kInvalidArg = E_INVALIDARG;
constexpr HRESULT kNoAggregation = CLASS_E_NOAGGREGATION;
constexpr HRESULT kClassNotAvailable = CLASS_E_CLASSNOTAVAILABLE;
// OpenCapture's result when the camera cannot be opened.
constexpr HRESULT kCaptureOpenFailed = static_cast<HRESULT>(0x800705AAu);

constexpr Guid kIidUnknown = zr::IID_IUnknown;
constexpr Guid kIidClassFactory = zr::IID_IClassFactory;
// {213F1038-B5EE-4282-BE40-45E77B1F7ACC}
constexpr Guid kClsidVelmoEngine = {0x213F1038, 0xB5EE, 0x4282,
                                    {0xBE, 0x40, 0x45, 0xE7, 0x7B, 0x1F, 0x7A, 0xCC}};
// {C3248AE0-1E76-497B-B747-42597FABAB2A}
constexpr Guid kIidVelmoEngine = {0xC3248AE0, 0x1E76, 0x497B,
                                  {0xB7, 0x47, 0x42, 0x59, 0x7F, 0xAB, 0xAB, 0x2A}};

// Streams (SetStreamState, StopStream, event stream numbers).
constexpr int32_t kStreamRemoteVideo = 0;  // the peer's video: decoded and reported
constexpr int32_t kStreamLocalVideo = 1;   // the own camera: previewed, coded and sent
constexpr int32_t kStreamPlayback = 2;     // the peer's sound, played
constexpr int32_t kStreamCapture = 3;      // the own microphone, coded and sent
constexpr int32_t kStreamFrames = 4;       // frame delivery: direction 1 preview, 0 peer video

// Channels (SetupChannel): the same numbers as the streams 0 to 3.
constexpr int32_t kChannelVideoReceive = 0;
constexpr int32_t kChannelVideoSend = 1;
constexpr int32_t kChannelPlayback = 2;
constexpr int32_t kChannelCapture = 3;

// Event types (IVelmoCallback::OnVelmoEvent).
constexpr int32_t kEventStreamStarted = 1;      // value 0, length 0
constexpr int32_t kEventPacket = 0x1000;        // value: bytes to send on channel 21; length: count
constexpr int32_t kEventFrame = 0x1005;         // value: VelmoFrameRecord*; length: DIB bytes
constexpr int32_t kEventFrameFormat = 0x1006;   // value: VelmoFrameSize* (may be overwritten); length 8

// Device kinds of the device queries.
constexpr int32_t kDeviceInput = 0;
constexpr int32_t kDeviceOutput = 1;
// Device numbers in channel records: an index, or one of these.
constexpr int32_t kDeviceDefault = -1;
constexpr int32_t kDeviceDisabled = -2;

// Largest packet the engine sends and accepts (the long connection's slot size).
constexpr uint32_t kMaxPacketBytes = 2048;

// OpenCapture's record and channel 1's set-up record: {32, camera, 480, 360, 0, 0, 0, flag}.
struct VelmoCaptureRecord {
    uint32_t size = sizeof(VelmoCaptureRecord);
    int32_t camera = 0;
    int32_t width = 480;
    int32_t height = 360;
    uint32_t reserved[3] = {0, 0, 0};
    uint32_t low_bandwidth = 0;  // channel 1 only: 1 halves the video bit rate
};
static_assert(sizeof(VelmoCaptureRecord) == 32);

// Set-up record of channels 2 and 3: {16, input device, output device, 0}.
struct VelmoAudioRecord {
    uint32_t size = sizeof(VelmoAudioRecord);
    int32_t input = kDeviceDefault;
    int32_t output = kDeviceDefault;
    uint32_t reserved = 0;
};
static_assert(sizeof(VelmoAudioRecord) == 16);

// Event 0x1006: the size of the frames that follow; the receiver may overwrite it with a
// smaller size it wants (the engine honours sizes from 16x16 up to the frame's own).
struct VelmoFrameSize {
    int32_t width;
    int32_t height;
};

// Event 0x1005: a decoded frame. dib points at a BITMAPFILEHEADER (14 bytes) followed by
// a BITMAPINFOHEADER (40 bytes) and top-down BGRA pixels (negative biHeight). The image is
// valid only during the call.
struct VelmoFrameRecord {
    const uint8_t* dib;
    uint32_t reserved;
    int32_t rotation;  // quarter turns clockwise, 0 to 3
};
constexpr uint32_t kDibHeaderBytes = 54;

// Device and camera names: zero-terminated UTF-16.
constexpr size_t kNameChars = 128;
struct VelmoName {
    char16_t text[kNameChars];
};

// Record of QueryCallStats (first word at least 36).
struct VelmoCallStats {
    uint32_t size = sizeof(VelmoCallStats);
    uint32_t video_frames_sent;
    uint32_t video_frames_decoded;
    uint32_t video_frames_lost;      // frames dropped for missing fragments or references
    uint32_t key_frames_requested;   // key-frame requests this side sent
    uint32_t audio_frames_sent;
    uint32_t audio_frames_decoded;
    uint32_t audio_frames_concealed;
    uint32_t packets_refused;        // malformed packets from the peer
};
static_assert(sizeof(VelmoCallStats) == 36);

// Record of QueryMediaInfo (first word at least 92).
struct VelmoMediaInfo {
    uint32_t size = sizeof(VelmoMediaInfo);
    int32_t camera;            // open camera index, -1 when closed
    int32_t camera_synthetic;  // 1 when the camera is the test pattern
    int32_t capture_width;
    int32_t capture_height;
    int32_t send_width;
    int32_t send_height;
    int32_t send_bitrate_kbps;
    int32_t receive_width;
    int32_t receive_height;
    int32_t audio_sample_rate;
    int32_t audio_channels;
    int32_t audio_bitrate_kbps;
    int32_t input_device;      // channel 3's device, -2 when not running
    int32_t output_device;     // channel 2's device, -2 when not running
    int32_t input_volume;      // 0 to 100
    int32_t output_volume;     // 0 to 100
    uint32_t packets_sent;
    uint32_t packets_received;
    uint32_t bytes_sent;
    uint32_t bytes_received;
    uint32_t key_frames_sent;
    uint32_t stream_flags;     // bit n: stream n running
};
static_assert(sizeof(VelmoMediaInfo) == 92);

// The program's media callback face.
class IVelmoCallback : public IUnknown {
public:
    // Called on the engine's own thread.
    virtual HRESULT OnVelmoEvent(int32_t stream, int32_t type, uint64_t value, int32_t length) = 0;

protected:
    ~IVelmoCallback() = default;
};

// The engine, in the order of its interface.
class IVelmoEngine : public IUnknown {
public:
    // Events go to callback (added a reference); null stops them. On return no event of the
    // previous callback is running (unless called from inside one).
    virtual HRESULT SetCallback(IVelmoCallback* callback) = 0;
    // (1, d, 1): a started event for stream 1 at the next captured frame; (1, d, 0) changes
    // nothing. (4, 1, on): preview frames reported as stream 1; (4, 0, on): the peer's
    // frames reported as stream 0. Other streams: kInvalidArg.
    virtual HRESULT SetStreamState(int32_t stream, int32_t direction, int32_t on) = 0;
    virtual HRESULT GetCameraCount(int32_t* count) = 0;
    virtual HRESULT GetCameraName(int32_t index, VelmoName* name) = 0;
    // kCaptureOpenFailed when the camera cannot be opened.
    virtual HRESULT OpenCapture(const VelmoCaptureRecord* record) = 0;
    virtual HRESULT CloseCapture() = 0;
    // Re-reads the device list of a kind and gives its length.
    virtual HRESULT GetDeviceCount(int32_t kind, int32_t* count) = 0;
    virtual HRESULT GetDeviceName(int32_t kind, int32_t index, VelmoName* name, uint32_t reserved) = 0;
    // Level 0 to 100 of the microphone (kind 0) or of the sound played (kind 1).
    virtual HRESULT GetLevel(int32_t kind, int32_t* level) = 0;
    // Volume 0 to 100 of the microphone (0) or the speaker (1).
    virtual HRESULT GetVolume(int32_t device, int32_t* volume) = 0;
    virtual HRESULT SetVolume(int32_t device, int32_t volume) = 0;
    // The engine paints nothing itself: the window is kept for the program.
    virtual HRESULT SetVideoWindow(int32_t channel, uint64_t window) = 0;
    // (null, 0, &blob, &length): the own blob, valid while the engine lives.
    // (blob, length, null, null): the peer's.
    virtual HRESULT Capability(const uint8_t* peer, uint32_t peer_length, const uint8_t** own,
                               uint32_t* own_length) = 0;
    // Channel 0 takes no record; 1 a VelmoCaptureRecord; 2 and 3 a VelmoAudioRecord.
    virtual HRESULT SetupChannel(int32_t channel, const void* record) = 0;
    virtual HRESULT StopStream(int32_t stream) = 0;
    // A packet from the peer: kOk when taken, kFalse when dropped for backlog,
    // kInvalidArg when malformed.
    virtual HRESULT FeedPacket(const uint8_t* data, uint32_t length) = 0;
    virtual HRESULT QueryCallStats(VelmoCallStats* record) = 0;
    virtual HRESULT QueryMediaInfo(VelmoMediaInfo* record) = 0;

protected:
    ~IVelmoEngine() = default;
};

// Entry points of the library (extern "C"), looked up with dlsym.
using DllGetClassObjectFn = HRESULT (*)(const Guid* clsid, const Guid* iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
// Hands the program's clock to the library (null: the library's own system clock).
using VelmoSetClockFn = void (*)(os::Clock* clock);
// Test settings, "key=value" items separated by ';' (null or "" clears them):
//   cameras=N           N test-pattern cameras ("Test Camera 1".."N"); 0 = none
//   open=HRESULT        what OpenCapture returns (hex 0x... or decimal); 0 opens normally
//   mics=A|B , speakers=A|B   device lists (empty value: no device); sound is synthetic
//   levels=0,0,40,70    microphone levels given by GetLevel, one per call, the last repeats
// Engines read the settings when they are created; levels start anew per engine.
using VelmoSetTestSettingsFn = void (*)(const char* spec);

constexpr const char* kEntryGetClassObject = "DllGetClassObject";
constexpr const char* kEntryCanUnloadNow = "DllCanUnloadNow";
constexpr const char* kEntrySetClock = "VelmoSetClock";
constexpr const char* kEntrySetTestSettings = "VelmoSetTestSettings";
constexpr const char* kLibraryName = "Velmo.so";
// Environment variable read like VelmoSetTestSettings when the library loads.
constexpr const char* kTestSettingsEnv = "CAMVALE_VELMO_TEST";

}  // namespace velmo

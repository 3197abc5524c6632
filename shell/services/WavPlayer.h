#pragma once
// CWavPlayer: the program's sounds (ring sounds, the audio-test sound).
// A sound is either handed to the simple system-sound path or, with a player
// that was initialised and a mono PCM or MS-ADPCM WAV file, played by the own
// player: one play thread per sound, reading and decoding the file with
// CWaveFileReader and writing three 4096-byte blocks in turn to the sound
// output (SDL2 audio; see WavOut.h). Starting a sound stops every other one.
//
// Threads: PlayWav, Initialize and Uninitialize on the UI thread (asserted). A finished
// play thread posts WM_WAVPLAYER_DONE (8888, wParam = the player's id) to a
// process-wide hidden window; its handler joins and deletes the player on the
// UI thread.
#include <cstdint>

#include "platform/baselib/zrcom.h"

// sndPlaySound flags.
enum : uint32_t { SND_SYNC = 0x0, SND_ASYNC = 0x1, SND_NODEFAULT = 0x2, SND_LOOP = 0x8 };

constexpr uint32_t WM_WAVPLAYER_DONE = 8888;

// {BBF87BE1-76F0-47BF-B02F-E9297D33513B}
inline constexpr zr::CLSID CLSID_WavPlayer{0xBBF87BE1, 0x76F0, 0x47BF, {0xB0, 0x2F, 0xE9, 0x29, 0x7D, 0x33, 0x51, 0x3B}};

// {6C0E5D2A-3B8F-4C51-9A77-2E4D1B9F0C31}
struct IWavPlayer : zr::IUnknown {
    static constexpr zr::IID kIID{0x6C0E5D2A, 0x3B8F, 0x4C51, {0x9A, 0x77, 0x2E, 0x4D, 0x1B, 0x9F, 0x0C, 0x31}};
    // Null path: stops every sound. Otherwise stops the last system sound and
    // plays path: through the own player when initialised and the file is
    // playable (once, or until stopped with SND_LOOP), else the system path.
    // Returns 0.
    virtual HRESULT PlayWav(const char16_t* path, uint32_t flags) = 0;
    // Turns on the own player (E_FAIL when its window cannot be made).
    virtual HRESULT Initialize() = 0;
    // Stops every sound and turns the own player off.
    virtual HRESULT Uninitialize() = 0;
    // Sounds of the own player not yet reported finished (UI thread).
    virtual uint32_t ActiveCount() = 0;
};

// A new player (one reference).
HRESULT CreateWavPlayer(IWavPlayer** out);

// The shell's sound function: plays through one initialised process-wide
// player (made on first use, UI thread); a null path stops every sound.
// Returns 1.
int PlayWav(const char16_t* path, uint32_t flags);
// Stops every sound of the shell's sound function and releases its player
// (program exit, tests). UI thread.
void ShutdownSounds();
// Sounds of the shell's sound function still playing (tests).
uint32_t ActiveSoundCount();

// A RIFF/WAVE file with a format chunk of a mono PCM or MS-ADPCM sound.
bool IsPlayableWav(const char16_t* path);

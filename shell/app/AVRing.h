#pragma once
// CZRAVRing: the ring sound of a call being placed ("GAudio_Call.wav") or
// offered ("GAudio_Receive.wav"), looped through the shell's sound function
// until Stop (or the ring's timer 0, when one is set, fires).
#include <cstdint>
#include <functional>

#include "shell/bindings/HVSinks.h"

class CZRAVRing {
public:
    // The sound function: PlayWav (path or null, sndPlaySound flags).
    using PlayFn = std::function<int(const char16_t*, uint32_t)>;
    static constexpr const char16_t* kCallSound = u"GAudio_Call.wav";
    static constexpr const char16_t* kReceiveSound = u"GAudio_Receive.wav";
    static constexpr uint32_t kRingFlags = 9;  // SND_ASYNC | SND_LOOP

    // Plays through the shell's sound function unless given another.
    explicit CZRAVRing(PlayFn play = nullptr);
    ~CZRAVRing();
    CZRAVRing(const CZRAVRing&) = delete;
    CZRAVRing& operator=(const CZRAVRing&) = delete;

    // Loops the outgoing (true) or incoming ring.
    void PlayRing(bool bOutgoing);
    // Removes timer 0 and stops every sound of the player.
    void Stop();
    HRESULT OnTimer(uint32_t id);
    // The ring's timer sink (a caller may set timer 0 on it).
    IZRTimerCallback* TimerSink() { return m_timerSink.Get(); }

private:
    PlayFn m_play;
    CComSinkPtr<CZRTimerCallback<CZRAVRing>> m_timerSink{this};
};

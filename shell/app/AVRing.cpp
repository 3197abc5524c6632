#include "shell/app/AVRing.h"

#include "platform/baselib/filesystem.h"
#include "platform/baselib/zrtimer.h"
#include "shell/services/UtilMisc.h"
#include "shell/services/WavPlayer.h"

CZRAVRing::CZRAVRing(PlayFn play) : m_play(play ? std::move(play) : PlayFn([](const char16_t* p, uint32_t f) {
                                                     return PlayWav(p, f);
                                                 })) {
    m_timerSink->m_pfnOnTimer = &CZRAVRing::OnTimer;
}

CZRAVRing::~CZRAVRing() {
    // A late timer call finds no host (the sink is cut off with the pointer).
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
}

void CZRAVRing::PlayRing(bool bOutgoing) {
    CZRStringW path = GetPlatformMiscPath();
    path += bOutgoing ? kCallSound : kReceiveSound;
    CZRStringW file = FS::ConvertToPureFile(path.c_str());
    // A missing file plays nothing (the player's own fallback).
    m_play(file.c_str(), kRingFlags);
}

void CZRAVRing::Stop() {
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
    m_play(nullptr, kRingFlags);
}

HRESULT CZRAVRing::OnTimer(uint32_t) {
    Stop();
    return 0;
}

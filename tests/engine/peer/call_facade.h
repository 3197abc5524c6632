#pragma once
// A stand-in for the application's engine facade on the side the mini long
// connection sees: it answers peers' requests and places, answers and ends
// one call at a time (the handshakes themselves go between the server and
// the mini long connection inside the engine). Media payloads carry a 32-bit
// sequence number so that the far side can count what was lost or repeated.
//
// Callbacks arrive on the long-connection thread (sinks) and the UI thread
// (notifications); one lock guards the state, and nothing that waits for a
// callback is called under it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/imnotify.h"
#include "engine/peer/mlcproxy.h"
#include "tests/support/quiet_notify.h"

class CCallFacade : public testsupport::QuietNotify, public IZRMiniLongCnnSink, public IZRMiniLongCnnBeRequestSink {
public:
    // kOffered: a peer's request came, its session is being made.
    enum class State { kIdle, kCalling, kOffered, kRinging, kAnswering, kConnected, kEnded };
    struct Event {
        uint32_t event;
        uint32_t arg;
    };
    struct MediaStats {
        uint32_t count = 0;
        uint32_t lost = 0;      // sequence numbers skipped
        uint32_t repeated = 0;  // sequence numbers seen before or out of order
        uint32_t last = 0;
    };

    CCallFacade(IZRMiniLongCnnProxy* pProxy, uint64_t ullOwnUin, uint32_t dwOwnIP);
    ~CCallFacade() override;

    // Registers with the proxy.
    void Init();
    void Uninit();

    bool Call(uint64_t ullPeer);
    bool Accept();
    bool HangUp();
    // A session gone from the facade: the proxy destroys it.
    void Destroy();
    void SetBusy(bool bBusy);
    void SetAutoAnswer(bool bAuto);

    // Media with sequence numbers 1..n (size bytes each, at least 4); false
    // when the send ring stayed full for too long.
    bool SendMedia(uint32_t dwCount, uint32_t dwSize);
    bool SendNote(const std::string& text);

    State GetState();
    // The events of the present (or last) call.
    std::vector<Event> Events();
    bool WaitFor(const std::function<bool()>& cond, int ms);
    bool WaitEvent(uint32_t dwEvent, int ms);
    bool HasEvent(uint32_t dwEvent);
    MediaStats Media();
    std::vector<std::string> Notes(uint8_t cChannelCmd);
    uint32_t ChannelType();
    bool LoggedIn();
    uint32_t LoginCode();
    // Monotonic microseconds of the last Accept and of the connected event.
    uint64_t AcceptedAt();
    uint64_t ConnectedAt();
    size_t Refused();  // calls refused as busy

    // IIMNotify
    bool OnLoginResult(uint32_t dwCode, const tag_st_stru16& text) override;

    // IZRMiniLongCnnBeRequestSink
    void OnBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin) override;
    // IZRMiniLongCnnSink
    void OnCreateMiniLongCnn(IZRMiniLongCnn* pSession, uint32_t dwSID) override;
    void OnRecvMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) override;
    void OnSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg) override;
    void OnRecvData(IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen) override;

private:
    struct CallRecord {
        IZRMiniLongCnn* pSession = nullptr;
        uint32_t dwSID = 0;
        uint64_t ullPeer = 0;
        bool bIncoming = false;
    };
    void SendAccept(IZRMiniLongCnn* pSession);
    void Notify();

    IZRMiniLongCnnProxy* m_pProxy;
    const uint64_t m_ullOwnUin;
    const uint32_t m_dwOwnIP;

    std::mutex m_lock;
    std::condition_variable m_cv;
    State m_state = State::kIdle;
    CallRecord m_call;
    // Sessions made only to be refused (busy).
    std::vector<IZRMiniLongCnn*> m_refusing;
    size_t m_refused = 0;
    bool m_bBusy = false;
    bool m_bAuto = false;
    std::vector<Event> m_events;
    MediaStats m_media;
    std::vector<std::pair<uint8_t, std::string>> m_notes;
    bool m_bLoggedIn = false;
    uint32_t m_dwLoginCode = 0xFFFFFFFFu;
    uint64_t m_acceptedAt = 0;
    uint64_t m_connectedAt = 0;
};

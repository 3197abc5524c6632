#pragma once
// CCallModel: the main window's one call, as the facade's events make it:
// the peer, the state (inviting, ringing, connected), the timing (seconds of
// the regulated clock, which tests move) and the record each call leaves in
// the call history. Every end of a call that the history keeps hands its
// record to the sink exactly once; an offer that came while busy keeps its
// own record until the peer ends it. UI thread, no windows: the call
// controller feeds it and shows what it says.
#include <cstdint>
#include <functional>
#include <map>

#include "shell/app/CallHost.h"

class CCallModel {
public:
    enum class State : uint8_t { kIdle, kInviting, kRinging, kConnected };
    // A record's end (tagCallRecord::nStatus).
    enum : int32_t {
        STATUS_NOT_ANSWERED = 1,  // this side invited, nobody answered
        STATUS_MISSED = 2,        // the peer rang, nobody answered
        STATUS_INCOMING = 3,
        STATUS_OUTGOING = 4,
    };
    using RecordSink = std::function<void(const tagCallRecord&)>;

    explicit CCallModel(RecordSink sink) : m_sink(std::move(sink)) {}

    // ---- what happens to the call ----
    // This side invites peer (the facade took the request).
    void Invite(uint64_t peer);
    // Peer rings; false while a call is under way: the offer is then kept as
    // a busy one (OfferWhileBusy).
    bool Offer(uint64_t peer);
    // A call offered while busy: only an entry, ended by its peer. Answers
    // the entry's time.
    int64_t OfferWhileBusy(uint64_t peer);
    // The facade connected the call; false for another peer or no call.
    bool Connect(uint64_t peer);
    // The answer time-out: this side gives up, a ring counts as missed.
    void GiveUpUnanswered() { m_bNoAnswer = true; }
    // The peer withdrew, refused or hung up.
    void PeerEnded(uint64_t peer);
    // This side cancelled, refused or hung up.
    void Finished(uint64_t peer);
    // Over without a record of its own (the connection closed it, the
    // cancel timed out, the window went, a new sign-in).
    void Drop();

    // ---- what it is ----
    uint64_t Peer() const { return m_u64Peer; }
    State GetState() const { return m_eState; }
    bool IsInCall() const { return m_eState != State::kIdle; }
    bool IsConnected() const { return m_eState == State::kConnected; }
    bool IsCaller() const { return m_bCaller; }
    bool IsNoAnswer() const { return m_bNoAnswer; }
    // When the call began (its entry's time) and when it connected.
    int64_t StartedAt() const { return m_llStart; }
    int64_t ConnectedAt() const { return m_llConnected; }
    // The record of the current call is written.
    bool IsRecorded() const { return m_bRecorded; }

    // Now, in seconds of the regulated clock.
    static int64_t Now();

private:
    void Begin(uint64_t peer, State state, bool caller);
    void Record(uint64_t peer, int64_t start, int32_t status, bool withElapsed);
    int32_t UnconnectedStatus() const { return m_bCaller ? STATUS_NOT_ANSWERED : STATUS_MISSED; }
    int32_t ConnectedStatus() const { return m_bCaller ? STATUS_OUTGOING : STATUS_INCOMING; }

    RecordSink m_sink;
    uint64_t m_u64Peer = 0;
    State m_eState = State::kIdle;
    bool m_bCaller = false;
    bool m_bNoAnswer = false;
    bool m_bRecorded = true;  // no call yet: nothing to record
    int64_t m_llStart = 0, m_llConnected = 0;
    // Offers that came while busy: peer -> their entry's time.
    std::map<uint64_t, int64_t> m_busy;
};

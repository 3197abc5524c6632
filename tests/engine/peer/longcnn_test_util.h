/*
 * Runs two connection ends in one process and lets the test decide when their CC messages move. An
 * end sends through its WireEnv, whose SendCC builds a CcMessage, logs it and queues it on the
 * shared CcWire; the peer sees nothing until Pump takes it off the queue and hands it to that
 * end's OnServerCCPushMsg. Channels come from the same WireEnv, as recording fakes or from the
 * default environment. The sink and the listener plug into an end to record what it reports and to
 * settle incoming requests.
 */
#pragma once
// Test helpers for long connections, shared with the transfer tests:
// - RecordingLongCnnSink: a CLongConnectionSink that counts every session
//   event and keeps every received packet (thread-safe: OnRecv and
//   OnChannelEvent come on the channel's thread).
// - CcWire: two CLongConnection ends joined by a queue of CC messages
//   (each end's ILongCnnEnv), pumped by the test; channels are fakes or
//   the real TCP relay channel.
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/weakref.h"
#include "engine/peer/longcnn.h"

namespace longcnntest {

using Bytes = std::vector<uint8_t>;

// An empty vector yields a default tag_st_buf; Assign is not called with a data() pointer that may
// be null.
inline tag_st_buf Buf(const Bytes& b) {
    tag_st_buf out;
    if (!b.empty()) out.Assign(b.data(), int(b.size()));
    return out;
}

// Sixteen consecutive byte values from seed, wrapping past 0xFF: the default gives 0x40 to 0x4F,
// and 0xF8 gives 0xF8 to 0xFF, then 0x00 to 0x07.
inline Bytes FeatureKey(uint8_t seed = 0x40) {
    Bytes k(16);
    for (int i = 0; i < 16; ++i) k[size_t(i)] = uint8_t(seed + i);
    return k;
}

class RecordingLongCnnSink : public CLongConnectionSink {
public:
    struct Packet {
        tagLongCnnRecvInfo info;
        Bytes data;
    };
    void OnSessionEvent(uint64_t, uint32_t, uint32_t dwEvent, const tag_st_buf&) override {
        // Events of 5 and above would overrun the array, so they are dropped and Total() does not
        // include them.
        if (dwEvent < 5) ++events[dwEvent];
    }
    void OnChannelEvent(uint64_t, uint32_t) override { ++channelEvents; }
    void OnRecv(uint64_t, uint32_t, const tagLongCnnRecvInfo& info, const uint8_t* pData, uint32_t dwLen) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_packets.push_back({info, Bytes(pData, pData + dwLen)});
        // Raised after the packet is stored, so a test that reads received as n finds at least n
        // entries in Packets().
        ++received;
    }
    // e must be 0 to 4, the range of the array.
    int Event(uint32_t e) const { return events[e].load(); }
    int Total() const {
        int n = 0;
        for (const auto& e : events) n += e.load();
        return n;
    }
    // Returns a copy, so the test can walk it while more packets come in.
    std::vector<Packet> Packets() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_packets;
    }

    std::atomic<int> events[5] = {};
    std::atomic<int> channelEvents{0};
    std::atomic<int> received{0};

private:
    std::mutex m_lock;
    std::vector<Packet> m_packets;
};

// A channel that only records what it is given; the test drives its sink.
class FakeChn : public CLongCnnChn {
public:
    explicit FakeChn(const tagLongCnnChnParam& p, CLongCnnChnSink* sink) : param(p), pSink(sink) {}
    uint32_t GetKind() const override { return LONGCNN_CHN_KIND_TCP_RELAY; }
    void SetSink(CLongCnnChnSink* s) override { pSink = s; }
    bool Send(tagLongCnnSendParam&, const uint8_t* p, uint32_t n) override {
        sent.emplace_back(p, p + n);
        return true;
    }
    bool SetFlags(uint8_t, uint8_t) override { return true; }
    tagLongCnnChnParam param;
    CLongCnnChnSink* pSink;
    std::vector<Bytes> sent;
};

struct CcMessage {
    uint64_t to = 0;
    uint64_t from = 0;
    uint16_t wCCCmd = 0;
    uint16_t wCCSeq = 0;
    uint16_t wVersion = 0;
    Bytes body;
};

class CcWire;

// One end's environment.
class WireEnv : public ILongCnnEnv {
public:
    WireEnv(CcWire& wire, uint64_t self) : m_wire(wire), m_self(self) {}
    bool SendCC(uint64_t uPeerUin, uint16_t wCCCmd, uint16_t wCCSeq, const CByteBuffer& body) override;
    uint16_t PeerClientVersion(uint64_t uPeerUin) override {
        auto it = peerVersions.find(uPeerUin);
        return it == peerVersions.end() ? 0 : it->second;
    }
    uint32_t SelfAddress() override { return 0x0100007F; }
    uint64_t SelfUin() override { return m_self; }
    bool RelaySignature(tag_st_buf& signature, tag_st_buf& key) override {
        if (!hasSignature) return false;
        // The parameters hide the members of the same name; this-> picks the stored bytes as the
        // source.
        signature = Buf(this->signature);
        key = Buf(this->key);
        return true;
    }
    // Only counts the request: the sink is not called back from here, so there is nothing for
    // CancelUpdateSignature to undo.
    bool UpdateSignature(CUpdateSignatureSink*) override {
        ++updates;
        return true;
    }
    void CancelUpdateSignature(CUpdateSignatureSink*) override {}
    std::unique_ptr<CLongCnnChn> CreateChannel(const tagLongCnnChnParam& param, CLongCnnChnSink* pSink) override {
        ++channelsMade;
        // A real channel is counted in channelsMade but not listed in fakes.
        if (realChannels) return GetDefaultLongCnnEnv()->CreateChannel(param, pSink);
        auto c = std::make_unique<FakeChn>(param, pSink);
        // The raw pointer is noted before ownership passes to the caller. Entries are not removed
        // when a channel goes, so use one only while its session still holds it.
        fakes.push_back(c.get());
        return c;
    }

    std::map<uint64_t, uint16_t> peerVersions;
    uint16_t ownVersion = 3881;  // what the peer reads from the CC header
    bool hasSignature = true;
    Bytes signature = Bytes(12, 0x5A);
    Bytes key = Bytes(16, 0x3C);
    bool realChannels = false;
    // Makes SendCC return false before the message is logged or queued, so Sent() does not show it
    // either.
    bool failSends = false;
    int updates = 0;
    int channelsMade = 0;
    std::vector<FakeChn*> fakes;  // owned by the sessions

private:
    CcWire& m_wire;
    uint64_t m_self;
};

class CcWire {
public:
    CcWire(uint64_t uinA, uint64_t uinB) : envA(*this, uinA), envB(*this, uinB), m_uinA(uinA), m_uinB(uinB) {
        a = new CWeakFinal<CLongConnection>(&envA, false);
        b = new CWeakFinal<CLongConnection>(&envB, false);
    }
    // The connections hold pointers to the environments. Deleting them in the body, before the
    // members are destroyed, keeps the environments, the queue and its lock alive meanwhile.
    ~CcWire() {
        delete a;
        delete b;
    }
    void Queue(CcMessage m) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(m));
    }
    // Delivers queued messages (and those they cause); the count delivered.
    int Pump() {
        int n = 0;
        for (;;) {
            CcMessage m;
            {
                // The lock covers only the removal. Deliver runs without it, because an end may
                // answer at once through SendCC, which takes the same non-recursive lock in Record
                // and Queue and would deadlock.
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_queue.empty()) return n;
                m = std::move(m_queue.front());
                m_queue.pop_front();
            }
            Deliver(m);
            ++n;
        }
    }
    // Can also be called directly with a handmade message, which then appears in neither the queue
    // nor Sent(). Whatever is not addressed to m_uinA goes to b.
    void Deliver(const CcMessage& m) {
        auto* msg = tag_pt_sysmsg_ccmsg_rs::CreateInstance();
        // Only the low 32 bits are carried, so test uins must fit in them to arrive whole.
        msg->dwFromUin = uint32_t(m.from);
        msg->dwToUin = uint32_t(m.to);
        // The version splits into two decimal halves: 3881 becomes 38 and 81.
        msg->cVerMajor = uint8_t(m.wVersion / 100);
        msg->cVerMinor = uint8_t(m.wVersion % 100);
        msg->wCCCmd = m.wCCCmd;
        msg->wCCSeq = m.wCCSeq;
        if (!m.body.empty()) msg->bufCCBody.Assign(m.body.data(), int(m.body.size()));
        (m.to == m_uinA ? a : b)->OnServerCCPushMsg(m.wCCCmd, nullptr, msg);
        msg->UnlockRelease();
    }
    // Everything sent so far in order, delivered or not; Pump does not shorten this log.
    std::vector<CcMessage> Sent() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent;
    }
    void Record(const CcMessage& m) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sent.push_back(m);
    }
    uint16_t NextCCSeq() { return ++m_ccSeq; }

    WireEnv envA, envB;
    CLongConnection* a = nullptr;
    CLongConnection* b = nullptr;

private:
    uint64_t m_uinA, m_uinB;
    std::mutex m_lock;
    std::deque<CcMessage> m_queue;
    std::vector<CcMessage> m_sent;
    uint16_t m_ccSeq = 500;
};

inline bool WireEnv::SendCC(uint64_t uPeerUin, uint16_t wCCCmd, uint16_t wCCSeq, const CByteBuffer& body) {
    if (failSends) return false;
    CcMessage m;
    m.to = uPeerUin;
    m.from = m_self;
    m.wCCCmd = wCCCmd;
    // A nonzero number goes out as given; zero takes the next one from the counter both ends
    // share, 501 for the first.
    m.wCCSeq = wCCSeq ? wCCSeq : m_wire.NextCCSeq();
    m.wVersion = ownVersion;
    if (!body.IsEmpty()) m.body.assign(body.GetData(), body.GetData() + body.GetLength());
    // Logged before it is queued, so a message that has been delivered is already in Sent().
    m_wire.Record(m);
    m_wire.Queue(m);
    return true;
}

// A listener that takes every request of its key: sets its sink and accepts
// (or refuses / ignores, as told).
class AcceptingListener : public CLongConnectionBeRequestSink {
public:
    // kHold takes the session and leaves it waiting (neither accepted nor cancelled).
    enum Mode { kAccept, kIgnore, kCancel, kHold };
    AcceptingListener(CLongConnection* lc, CLongConnectionSink* sink, Mode mode = kAccept)
        : m_lc(lc), m_sink(sink), m_mode(mode) {}
    void OnBeLongCnnRequest(const tag_st_buf&, uint64_t uPeerUin, uint32_t dwSessionId, tag_pt_pc_longcnn* pRequest,
                            uint8_t& cAccepted) override {
        // The count goes up before the last* fields are filled, so they are settled only once this
        // call has returned.
        ++requests;
        lastPeer = uPeerUin;
        lastSession = dwSessionId;
        lastVersion = pRequest->wVersion;
        lastData.assign(pRequest->bufData.pData, pRequest->bufData.pData + pRequest->bufData.dwLen);
        // An ignored request is still recorded, but cAccepted stays as the caller set it.
        if (m_mode == kIgnore) return;
        cAccepted = 1;
        // The sink goes in first, so that what the accept or the cancel reports can reach it.
        // kCancel also takes the request before ending it, and kHold stops after this step.
        m_lc->SetSessionSink(uPeerUin, dwSessionId, m_sink);
        if (m_mode == kAccept)
            m_lc->AcceptHandShake(uPeerUin, dwSessionId);
        else if (m_mode == kCancel)
            m_lc->CancelHandShake(uPeerUin, dwSessionId);
    }
    std::atomic<int> requests{0};
    uint64_t lastPeer = 0;
    uint32_t lastSession = 0;
    uint16_t lastVersion = 0;
    Bytes lastData;

private:
    CLongConnection* m_lc;
    CLongConnectionSink* m_sink;
    Mode m_mode;
};

}  // namespace longcnntest

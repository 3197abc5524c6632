#pragma once
// Two ends of one long-connection session in one process, for the file
// sender and receiver tests: what one end sends reaches the other end's sink
// on a channel thread of the link, and an end whose channel watches for
// writing gets channel events while the link is idle. A filter may drop or
// change packets on their way; a port's sent hook sees each packet as its
// send returns, on the sender's thread. The link's lock plays the component's lock:
// sinks are called under it, and SetSessionSink waits for a call in progress.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/transfer/lcnnport.h"

namespace transfertest {

class FakeLink;

class FakePort : public ILongCnnPort {
public:
    FakePort(FakeLink* link, int side, uint64_t peer, uint32_t sid) : m_link(link), m_side(side) {
        m_session.dwSessionId = sid;
        m_session.uPeerUin = peer;
        m_session.dwState = LONGCNN_STATE_CONNECTED;
    }
    tagLongCnnSession& Session() { return m_session; }

    bool RegisterBeRequestSink(const tag_st_buf&, CLongConnectionBeRequestSink*) override { return true; }
    bool UnregisterBeRequestSink(CLongConnectionBeRequestSink*) override { return true; }
    bool NewSession(uint64_t, uint32_t& sid) override {
        sid = m_session.dwSessionId;
        return true;
    }
    bool RemoveSession(uint64_t, uint32_t) override { return true; }
    bool FindSession(uint64_t, uint32_t, tagLongCnnSession** pp) override {
        *pp = &m_session;
        return true;
    }
    bool SetSessionSink(uint64_t, uint32_t, CLongConnectionSink* pSink) override;
    bool SendData(uint64_t, uint32_t, tagLongCnnSendParam& param, const uint8_t* p, uint32_t n) override;
    bool SetChannelFlags(uint64_t, uint32_t, uint8_t, uint8_t cWrite) override {
        m_write = cWrite != 0;
        return true;
    }
    bool RequestHandShake(uint64_t, uint32_t, const tag_st_buf&) override { return true; }
    bool CancelHandShake(uint64_t, uint32_t) override {
        ++cancels;
        return true;
    }
    bool AcceptHandShake(uint64_t, uint32_t) override { return true; }

    // Called under the link's lock once a packet of this end is on its way
    // (set before the transfer starts).
    std::function<void(const uint8_t* p, uint32_t n)> sentHook;
    CLongConnectionSink* m_sink = nullptr;
    std::atomic<bool> m_write{false};
    std::atomic<int> cancels{0};

private:
    FakeLink* m_link;
    int m_side;
    tagLongCnnSession m_session;
};

class FakeLink {
public:
    // Return false to drop the packet; it may change the bytes.
    using Filter = std::function<bool(int fromSide, uint16_t type, std::vector<uint8_t>& bytes)>;

    FakeLink(uint64_t uinA, uint64_t uinB, uint32_t sid)
        : a(this, 0, uinB, sid), b(this, 1, uinA, sid), m_thread([this] { Loop(); }) {}
    ~FakeLink() {
        {
            std::lock_guard<std::mutex> g(m_qmu);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void SetFilter(Filter f) {
        std::lock_guard<std::mutex> g(m_qmu);
        m_filter = std::move(f);
    }
    // Packets of that type sent by a side so far.
    size_t Sent(int side, uint8_t cmd) {
        std::lock_guard<std::mutex> g(m_qmu);
        size_t n = 0;
        for (const auto& s : m_log)
            if (s.first == side && s.second == cmd) ++n;
        return n;
    }

    FakePort a, b;
    std::recursive_mutex lock;  // the component's lock

private:
    friend class FakePort;
    struct Packet {
        int to;
        uint16_t type;
        std::vector<uint8_t> bytes;
    };
    void Push(int from, uint16_t type, const uint8_t* p, uint32_t n) {
        std::vector<uint8_t> bytes(p, p + n);
        {
            std::lock_guard<std::mutex> g(m_qmu);
            m_log.emplace_back(from, n ? p[0] : 0);
            if (m_filter && !m_filter(from, type, bytes)) return;
            m_queue.push_back({1 - from, type, std::move(bytes)});
        }
        m_cv.notify_all();
    }
    void Loop() {
        for (;;) {
            Packet pk;
            bool have = false;
            {
                std::unique_lock<std::mutex> g(m_qmu);
                m_cv.wait_for(g, std::chrono::microseconds(200), [&] { return m_stop || !m_queue.empty(); });
                if (m_stop) return;
                if (!m_queue.empty()) {
                    pk = std::move(m_queue.front());
                    m_queue.pop_front();
                    have = true;
                }
            }
            std::lock_guard<std::recursive_mutex> g(lock);
            if (have) {
                FakePort& to = pk.to ? b : a;
                tagLongCnnRecvInfo info;
                info.wCmd = pk.type;
                if (to.m_sink)
                    to.m_sink->OnRecv(to.Session().uPeerUin, to.Session().dwSessionId, info, pk.bytes.data(),
                                      uint32_t(pk.bytes.size()));
                continue;
            }
            for (FakePort* p : {&a, &b})
                if (p->m_write && p->m_sink) p->m_sink->OnChannelEvent(p->Session().uPeerUin, p->Session().dwSessionId);
        }
    }

    std::mutex m_qmu;
    std::condition_variable m_cv;
    std::deque<Packet> m_queue;
    std::vector<std::pair<int, uint8_t>> m_log;
    Filter m_filter;
    bool m_stop = false;
    std::thread m_thread;
};

inline bool FakePort::SetSessionSink(uint64_t, uint32_t, CLongConnectionSink* pSink) {
    std::lock_guard<std::recursive_mutex> g(m_link->lock);
    m_sink = pSink;
    return true;
}

inline bool FakePort::SendData(uint64_t, uint32_t, tagLongCnnSendParam& param, const uint8_t* p, uint32_t n) {
    std::lock_guard<std::recursive_mutex> g(m_link->lock);
    m_link->Push(m_side, param.wCmd, p, n);
    if (sentHook) sentHook(p, n);
    return true;
}

}  // namespace transfertest

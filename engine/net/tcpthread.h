#pragma once
// CZRTCPThread: a thread that owns one blocking TCP socket, connects it and
// then watches it, calling its handlers from the thread: connected (or not),
// writable, readable with the bytes pending, closed by the peer, and no data
// for longer than the no-data time-out. Derived classes (the TCP relay
// channel) set the address and the flags and implement the handlers, and
// stop the thread in their own destructor (the handlers are theirs).
#include <atomic>
#include <cstdint>

#include "engine/base/records.h"
#include "engine/core/thread_model.h"

class CZRTCPThread : public CThreadModel {
public:
    static constexpr uint32_t kStopWaitMs = 5000;

    CZRTCPThread();
    ~CZRTCPThread() override;

    // No-data time-out in ms (0: none) and connect time-out in ms (kept in
    // whole seconds); the last receive is stamped now.
    bool SetTimeOut(uint32_t dwNoDataMs, uint32_t dwConnectMs);
    // Stops the thread, waiting up to 5,000 ms.
    bool Stop();
    using CThreadModel::Stop;
    void CloseSocket();
    bool IsSocketOpen() const { return m_hSocket.load() >= 0; }
    // Closes the socket and connects again to the address (network order)
    // once the running handler has returned.
    void Redirect(uint32_t dwIP, uint16_t wPort);

protected:
    uint32_t Run() override;
    virtual void OnThreadConnect(bool bSuccess) {}
    virtual void OnThreadSend() {}
    virtual void OnThreadRecv(uint32_t dwPending) {}
    virtual void OnThreadTCPClose() {}
    virtual bool OnThreadTCPNoRecvDataTimeOut() { return true; }

    int GetSocket() const { return m_hSocket.load(); }

    tag_st_str m_strHost;
    uint32_t m_dwIP = 0;  // network order; 0: resolve the host text
    uint16_t m_wPort = 0;
    std::atomic<bool> m_bConnectRequested{true};
    std::atomic<bool> m_bSelectRead{false};
    std::atomic<bool> m_bSelectWrite{false};
    uint32_t m_dwConnectTimeOutSec = 5;
    std::atomic<uint32_t> m_dwNoDataTimeOutMs{0};
    std::atomic<uint32_t> m_dwLastRecvTick{0};

private:
    bool Connect();
    // Waits for the connect to finish: true when connected.
    bool WaitConnected(int fd);
    void WatchSocket();

    CMutex m_sockLock;
    std::atomic<int> m_hSocket{-1};
};

#pragma once
// CZRTCPThread: the base of every transfer that owns one TCP connection to a
// server and drives it from a thread of its own (the offline-file sender and
// receiver, the group-picture transfers, the TCP relay channel). The base
// resolves the server's name, connects without blocking under the connect
// time-out, then polls the socket every millisecond and calls its subclass
// from the thread for each event: connected (or not), writable, bytes
// waiting, closed by the peer, no data for too long. The subclass does all
// reading and writing inside those calls. The thread ends when the socket is
// gone (or the peer closed it, or the no-data time-out fired), unless the
// subclass asked for a new connection (Redirect, or setting
// m_bConnectRequested) inside a call.
//
// The socket stays non-blocking for the whole transfer. Subclasses are made
// final and stop the thread first thing in their own destructor (the
// handlers are theirs).
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/base/records.h"
#include "engine/core/thread_model.h"

class CZRTCPThread : public CThreadModel {
public:
    static constexpr uint32_t kStopWaitMs = 5000;

    // threadName: the name the thread carries (os::SetCurrentThreadName).
    explicit CZRTCPThread(std::string threadName);
    ~CZRTCPThread() override;

    // No-data time-out in ms (0: none) and connect time-out in ms (kept in
    // whole seconds: 8000 gives 8 s, 5500 gives 5 s); the last receipt is
    // stamped now.
    bool SetTimeOut(uint32_t dwNoDataMs, uint32_t dwConnectMs);
    // Which readiness the poll asks for (read alone when neither).
    bool SetInterest(bool bRead, bool bWrite);
    // Stops the thread, waiting up to 5,000 ms.
    bool Stop();
    using CThreadModel::Stop;
    void CloseSocket();
    bool IsSocketOpen() const { return m_hSocket.load() >= 0; }
    // Hands the socket to the caller (after the thread has ended), for the
    // next transfer to the same server; -1 when none is held.
    int TakeSocket();
    // Adopts a connected socket: true, the socket kept and the server taken
    // from its peer address, when it is not readable at this moment (a
    // readable idle socket is one its peer has closed). False, the socket
    // left to the caller, for a negative or unconnected socket, a closed
    // one, or while a socket is held.
    bool AttachSocket(int nSocket);
    // Closes the socket and connects again to the address (network order)
    // once the running handler has returned.
    void Redirect(uint32_t dwIP, uint16_t wPort);

protected:
    uint32_t Run() override;
    virtual void OnThreadConnect(bool bSuccess) = 0;
    // The socket is writable.
    virtual void OnThreadSend() = 0;
    // The socket is readable and that many bytes can be received now.
    virtual void OnThreadRecv(uint32_t dwPending) = 0;
    // Readable with nothing to read: the peer closed.
    virtual void OnThreadTCPClose() = 0;
    virtual bool OnThreadTCPNoRecvDataTimeOut() { return true; }

    int GetSocket() const { return m_hSocket.load(); }

    // Set by the subclass before Start (or by Redirect on the thread).
    tag_st_str m_strHost;
    uint32_t m_dwIP = 0;  // network order; 0: resolve the host text
    uint16_t m_wPort = 0;
    // Connect on the thread's next turn; cleared when the connect begins.
    std::atomic<bool> m_bConnectRequested{true};
    std::atomic<bool> m_bSelectRead{false};
    std::atomic<bool> m_bSelectWrite{false};
    uint32_t m_dwConnectTimeOutSec = 5;
    std::atomic<uint32_t> m_dwNoDataTimeOutMs{0};
    std::atomic<uint32_t> m_dwLastRecvTick{0};
    // Kept by the subclass in OnThreadSend: true when that event wrote bytes
    // or left some waiting for the socket. While it holds, a pass with write
    // interest waits in poll for readiness instead of pausing 1 ms first.
    std::atomic<bool> m_bWriteBusy{false};

private:
    enum PollEvent { kNothing, kWritable, kReadable, kClosed };
    bool Connect();
    PollEvent Poll(uint32_t* pdwPending);
    // One turn of polling and handling; false when the thread's turn ends.
    bool Pass();
    // A new connection was asked for and no stop.
    bool ConnectAgain();

    CMutex m_sockLock;
    std::atomic<int> m_hSocket{-1};
};

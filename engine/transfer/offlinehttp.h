#pragma once
// The offline-transfer servers' small HTTP dialect over a raw TCP connection
// of its own. COfflineSender uploads a local file in blocks, one POST per
// block with the block's MD5; the server answers with the offset it wants
// next, which makes every upload resumable. COfflineReceiver sends one GET
// with a Range, writes the body into a temporary file, checks its MD5 (or,
// without one, its length) and only then gives it the final path, never
// replacing a file there. Both report to a sink from their
// own thread; the jobs post what they hear to the core thread.
//
// Answers are read by their status line (never by substrings) and by the few
// headers the dialect uses; sizes from the server are bounded by the file's.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/weakref.h"
#include "engine/net/tcpthread.h"

// Result codes of both classes.
enum : uint32_t {
    OFFLINE_OK = 0,
    OFFLINE_CONNECT_FAIL = 1,
    OFFLINE_SERVER_REFUSED = 2,
    OFFLINE_SERVER_ERROR = 3,
    OFFLINE_CLOSED = 4,
    OFFLINE_NO_DATA = 5,
    OFFLINE_TOO_LONG = 6,
    OFFLINE_READ_FAIL = 7,
    OFFLINE_TEMP_FILE = 8,
    OFFLINE_MD5_MISMATCH = 10,
    OFFLINE_WRITE_FAIL = 11,
};

struct OfflineSendRequestInfo {
    uint32_t dwFileSize = 0;
    tag_st_buf bufFileKey;  // sent as "filekey"
    tag_st_buf bufUKey;     // sent as "ukey"
    uint32_t dwOffset = 0;  // next byte to send
    uint32_t dwServerIP = 0;  // network order
    uint16_t wServerPort = 0;
    uint32_t dwBlockSize = 0;  // bytes per POST after the first answer
    bool bBlockSizeKnown = false;
    uint32_t dwFirstBlockSize = 1000;
};

struct OfflineRecvRequestInfo {
    uint32_t dwFileSize = 0;
    bool bFileSizeKnown = false;  // else taken from the first Content-Range
    tag_st_buf bufRKey;           // sent as "rkey"
    tag_st_buf bufMD5;            // expected digest (checked when 16 bytes)
    uint32_t dwServerIP = 0;      // network order
    uint16_t wServerPort = 0;
    tag_st_str strFinalPath;      // UTF-8
    // The whole download gives up after this long from its start: a body
    // that drips in is not kept alive by its bytes (see DeadlineFor).
    uint32_t dwDeadlineMs = 300000;
    // Without a known size: the largest size a server's Content-Range may give.
    uint32_t dwMaxFileSize = 0xFFFFFFFFu;
};

// The sinks are called on the transfer's thread. The transfer keeps the
// sink's safe face (GetSafeSink) with a reference and calls through it, so a
// sink derived from the Safe form that is gone while the thread still runs
// hears nothing (and one being destroyed waits for a call under way).
class COfflineSenderSink {
public:
    virtual ~COfflineSenderSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual COfflineSenderSink* GetSafeSink() { return this; }
    virtual void OnComplete(uint32_t dwCode) = 0;
    virtual void OnProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) = 0;
};

class COfflineReceiverSink {
public:
    virtual ~COfflineReceiverSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual COfflineReceiverSink* GetSafeSink() { return this; }
    virtual void OnComplete(uint32_t dwCode, const tag_st_str& tmpPath) = 0;
    virtual void OnProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) = 0;
};

// Owners are made as CWeakFinal<T>; calls for a gone owner are dropped.
class COfflineSenderSinkSafe : public COfflineSenderSink, public virtual CWeakTarget {
public:
    COfflineSenderSink* GetSafeSink() override;

protected:
    COfflineSenderSinkSafe();
    ~COfflineSenderSinkSafe() override;

private:
    class COfflineSenderSinkWrap;
    COfflineSenderSinkWrap* m_pWrap;
};

class COfflineReceiverSinkSafe : public COfflineReceiverSink, public virtual CWeakTarget {
public:
    COfflineReceiverSink* GetSafeSink() override;

protected:
    COfflineReceiverSinkSafe();
    ~COfflineReceiverSinkSafe() override;

private:
    class COfflineReceiverSinkWrap;
    COfflineReceiverSinkWrap* m_pWrap;
};

// Progress as both classes report it: at most one report per interval
// unless the total is reached; speed over whole elapsed seconds.
class COfflineProgress {
public:
    void Begin(uint32_t dwBase);
    bool Due(uint32_t dwDone, uint32_t dwTotal, uint32_t dwIntervalMs);
    uint32_t Speed(uint32_t dwDone) const;
    uint32_t Base() const { return m_dwBase; }

private:
    uint32_t m_dwBase = 0;
    int64_t m_startSec = 0;
    uint32_t m_dwLastTick = 0;
    bool m_bReported = false;
};

class COfflineSender final : public CZRTCPThread {
public:
    static constexpr uint32_t kRecvBufSize = 20480;
    static constexpr uint32_t kSendPiece = 10240;
    static constexpr uint32_t kNoDataMs = 20000;
    static constexpr uint32_t kConnectMs = 8000;

    COfflineSender() : CZRTCPThread("cv-xfer-send") {}
    ~COfflineSender() override;

    // False, nothing called back and the file still the caller's, without a
    // file or a sink. Otherwise the sender owns the file (closed when it
    // completes) and one OnComplete follows from its thread.
    bool Start(FILE* fp, const OfflineSendRequestInfo& info, COfflineSenderSink* pSink);
    // The server's code kept with the last result (404, 111, 222, 333 or
    // the server's own non-zero "User-ReturnCode:").
    uint32_t ServerCode() const { return m_dwServerCode; }

private:
    void OnThreadConnect(bool bSuccess) override;
    void OnThreadSend() override;
    void OnThreadRecv(uint32_t dwPending) override;
    void OnThreadTCPClose() override;
    bool OnThreadTCPNoRecvDataTimeOut() override;

    void SendBlock();
    void PushOut();
    void HandleAnswer(const std::string& head);
    void Progress(bool bForce);
    void Complete(uint32_t dwCode);

    FILE* m_fp = nullptr;
    OfflineSendRequestInfo m_info;
    std::string m_head;
    std::vector<uint8_t> m_block;
    size_t m_sent = 0;  // of head and block together
    uint32_t m_dwBlockStart = 0;
    std::vector<uint8_t> m_recv;
    int m_state = 0;  // 0 idle, 2 head, 3 block, 4 waiting for the answer
    bool m_bFirstAnswer = true;
    bool m_bDone = false;
    uint32_t m_dwServerCode = 0;
    COfflineProgress m_progress;
    // The sink's safe face with the sender's reference; dropped once told
    // the result (or by the destructor).
    COfflineSenderSink* m_pSink = nullptr;
};

class COfflineReceiver final : public CZRTCPThread {
public:
    static constexpr uint32_t kRecvBufSize = 102400;
    static constexpr uint32_t kMaxHead = 10240;
    static constexpr uint32_t kSendPiece = 10240;
    static constexpr uint32_t kNoDataMs = 20000;
    static constexpr uint32_t kConnectMs = 8000;

    COfflineReceiver() : CZRTCPThread("cv-xfer-recv") {}
    // Closes the temporary file and removes it (nothing is left there after
    // a successful move).
    ~COfflineReceiver() override;

    // Resumes from the temporary file's length. A temporary file that cannot
    // be opened or is longer than a known size completes with 8 at once.
    bool Start(const OfflineRecvRequestInfo& info, COfflineReceiverSink* pSink, const tag_st_str& tmpPath);
    uint32_t ServerCode() const { return m_dwServerCode; }
    uint32_t Result() const { return m_dwResult; }
    // A deadline for a file of that size: a minute, and the time the file
    // takes at 8 KB a second.
    static uint32_t DeadlineFor(uint32_t dwFileSize) { return 60000u + dwFileSize / 8u; }
    // After a completion with 0: where the file is, and whether a file of
    // the final path's name was there already (it is never replaced: the
    // file then took a free name beside it, PlaceReceivedFile). Read once
    // the completion has been seen.
    const std::string& ResultPath() const { return m_resultPath; }
    bool Existed() const { return m_bExisted; }

private:
    void OnThreadConnect(bool bSuccess) override;
    void OnThreadSend() override;
    void OnThreadRecv(uint32_t dwPending) override;
    void OnThreadTCPClose() override;
    bool OnThreadTCPNoRecvDataTimeOut() override;

    void PushOut();
    // Takes the head, then the body, from what has been received.
    void HandleBuffered();
    // The head's checks; the failure code, or 0.
    uint32_t CheckHead(const std::string& head);
    void WriteHeld(bool bForce);
    void Finish();
    void Progress(bool bForce);
    void Complete(uint32_t dwCode);

    OfflineRecvRequestInfo m_info;
    std::string m_tmpPath;
    std::string m_resultPath;
    bool m_bExisted = false;
    FILE* m_fp = nullptr;
    uint32_t m_dwOffset = 0;  // bytes the temporary file holds
    uint32_t m_dwStartTick = 0;
    std::string m_request;
    size_t m_sent = 0;
    std::vector<uint8_t> m_recv;
    int m_state = 0;  // 1 started, 2 sending, 3 waiting for the head, 4 body
    uint32_t m_dwResult = 0;
    uint32_t m_dwServerCode = 0;
    bool m_bDone = false;
    COfflineProgress m_progress;
    // The sink's safe face with the receiver's reference (dropped by the
    // destructor).
    COfflineReceiverSink* m_pSink = nullptr;
};

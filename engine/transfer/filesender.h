#pragma once
// CFileSender sends one file at a time to one peer over an established
// long-connection session: it announces the file (PT_SHAKE), waits for the
// start block (PT_RE_SHAKE), streams full blocks (PT_DATA) as the channel
// takes them, sends the rest with PT_OVER and finishes on PT_RE_OVER. It is
// made as CWeakFinal<CFileSender> and started on the core thread; packets
// and channel events come on the channel's thread. Start is reported at
// once, progress and completion always on the core thread. Log module
// "FileSender"; its block reader logs as "freader".
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/msgqueue.h"
#include "engine/core/weakref.h"
#include "engine/transfer/filecodec.h"
#include "engine/transfer/lcnnport.h"

// Results of the start operations and of OnSendComplete.
enum : uint32_t {
    FILESEND_OK = 0,
    FILESEND_OPEN_FAILED = 3,
    FILESEND_READ_FAILED = 4,
    FILESEND_EMPTY_FILE = 5,
    FILESEND_BUSY = 8,
    FILESEND_SESSION_ENDED = 9,
    FILESEND_NAME_TOO_LONG = 11,
};

class IFileSender;

// Called on the core thread. The sender keeps the sink's safe face
// (GetSafeSink) with a reference and calls through it, so a sink derived from
// CFileSenderSinkSafe that is gone while a report is posted hears nothing.
class CFileSenderSink {
public:
    virtual ~CFileSenderSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual CFileSenderSink* GetSafeSink() { return this; }
    virtual void OnSendStart(uint64_t uPeer, uint32_t, IFileSender* pSender) = 0;
    virtual void OnSendProgress(uint64_t uPeer, uint32_t, IFileSender* pSender, uint64_t u64FileSize,
                                uint64_t u64Total, uint64_t u64Base, uint64_t u64Rate) = 0;
    virtual void OnSendComplete(uint64_t uPeer, uint32_t, IFileSender* pSender, uint32_t dwResult) = 0;
};

// Owners are made as CWeakFinal<T>; reports for a gone owner are dropped.
class CFileSenderSinkSafe : public CFileSenderSink, public virtual CWeakTarget {
public:
    CFileSenderSink* GetSafeSink() override;

protected:
    CFileSenderSinkSafe();
    ~CFileSenderSinkSafe() override;

private:
    class CFileSenderSinkWrap;
    CFileSenderSinkWrap* m_pWrap;
};

class IFileSender {
public:
    virtual ~IFileSender() = default;
    virtual bool Init(CFileSenderSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer,
                      uint32_t dwIgnored, uint32_t dwSessionId) = 0;
    virtual bool SendFile(const std::string& path, uint32_t& dwError) = 0;
    virtual bool OpenFile(const std::string& path, uint32_t& dwError) = 0;
    // 16 bytes of the head's MD5 and 16 zero bytes.
    virtual bool GetFileHash(uint8_t out[32]) = 0;
    virtual bool GetFileSize(uint64_t& out) = 0;
};

// Reads the file block by block through a read-ahead cache. A file of
// kReadAheadBytes or more is read ahead of its blocks by a thread of its own,
// so that the sending thread only copies blocks out of what is read.
class CFileBlockReader {
public:
    static constexpr uint32_t kCacheBytes = 1000000;
    static constexpr uint64_t kReadAheadBytes = 4 * uint64_t(kCacheBytes);

    CFileBlockReader();
    CFileBlockReader(const CFileBlockReader&) = delete;
    CFileBlockReader& operator=(const CFileBlockReader&) = delete;
    ~CFileBlockReader();

    // 0 or the error of the start operations.
    uint32_t Open(const std::string& path, uint32_t dwFileIndex);
    void Prepare(uint32_t dwBlockSize);
    // Full blocks 0 to count - 1 and the tail (number = count).
    bool ReadBlock(uint32_t block, uint8_t* out, uint32_t& len);
    bool Digest(uint8_t out[16]);

    std::string strPath;
    tag_st_stru16 strSendName;
    uint32_t dwFileIndex = 0;
    uint8_t cShakeCount = 0;
    uint64_t u64FileSize = 0;
    uint32_t dwBlockSize = 0;
    uint32_t dwBlockCount = 0;

private:
    class ReadAhead;
    bool ReadAt(uint64_t offset, uint8_t* out, uint32_t n, uint32_t& got);
    // Fills the cache with the n bytes at offset (from the read-ahead thread
    // where one runs); got is what the file held there.
    bool Fill(uint64_t offset, uint32_t n, uint32_t& got);

    FILE* m_fp = nullptr;
    std::vector<uint8_t> m_cache;
    // A large file's read-ahead thread, and the offset it reads on from.
    std::unique_ptr<ReadAhead> m_ahead;
    bool m_bAheadTried = false;
    uint64_t m_u64AheadAt = 0;
    uint32_t m_dwFirst = 0x7FFFFFFF;
    uint32_t m_dwLast = 0x7FFFFFFF;
    uint32_t m_dwHighest = 0;
    bool m_bAnyRead = false;
};

class CFileSender : public IFileSender, public CLongConnectionSink, public CMsgProcSafe {
public:
    static constexpr uint32_t kStateSending = 1;
    static constexpr uint32_t kStateIdle = 3;
    // Blocks sent per channel event while the channel takes them.
    static constexpr uint32_t kBlocksPerEvent = 64;

    // Made as CWeakFinal<CFileSender>; null port: the engine's.
    explicit CFileSender(ILongCnnPort* pPort = nullptr);
    ~CFileSender() override;

    bool Init(CFileSenderSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer, uint32_t dwIgnored,
              uint32_t dwSessionId) override;
    bool SendFile(const std::string& path, uint32_t& dwError) override;
    // Peers of the old form: the announcement carries sendName.
    bool SendFileToOlderTamrix(const std::string& path, const tag_st_stru16& sendName, uint32_t& dwError);
    bool OpenFile(const std::string& path, uint32_t& dwError) override;
    bool GetFileHash(uint8_t out[32]) override;
    bool GetFileSize(uint64_t& out) override;

    void OnSessionEvent(uint64_t uPeer, uint32_t dwSessionId, uint32_t dwEvent, const tag_st_buf& data) override;
    void OnChannelEvent(uint64_t uPeer, uint32_t dwSessionId) override;
    void OnRecv(uint64_t uPeer, uint32_t dwSessionId, const tagLongCnnRecvInfo& info, const uint8_t* pData,
                uint32_t dwLen) override;
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;

    uint32_t State();
    // False: the owner stays the session's sink and hands the sender its
    // packets and events (set before Init).
    void BindSessionSink(bool bBind) { m_bBindSink = bBind; }

private:
    bool Start(const std::string& path, const tag_st_stru16* pSendName, uint32_t& dwError);
    uint32_t OpenReader(const std::string& path);
    bool Current() const { return m_wTransferVer >= kFileCodecCurrentVersion; }
    // Each of these runs under m_mu.
    bool SendShake();
    void OnReShake(const uint8_t* p, uint32_t n);
    void OnReData(const uint8_t* p, uint32_t n);
    void OnReOver(const uint8_t* p, uint32_t n);
    void SendPieces(uint32_t budget);
    bool CreateSendBuf();
    bool SendDataBlock();
    bool SendOver();
    bool Send(uint8_t cmd, const uint8_t* p, uint32_t n);
    void Flags(uint8_t cRead, uint8_t cWrite);
    void Progress(uint64_t delta, bool bRestart);
    // Ends the transfer (not idle): the result goes to the core thread.
    void Complete(uint32_t dwResult);
    void Post(uint32_t kind, uint32_t result);
    // The sink with a reference the caller releases; null when none.
    CFileSenderSink* TakeSink();

    ILongCnnPort* m_pPort;
    bool m_bBindSink = true;
    std::recursive_mutex m_mu;
    CLongCnnOutbox* m_pDefer = nullptr;  // sends of a core-thread call
    // The sink's safe face, with the sender's reference (dropped by the next
    // Init and by the destructor).
    CFileSenderSink* m_pSink = nullptr;
    uint32_t m_dwState = kStateIdle;
    uint64_t m_uPeer = 0;
    uint32_t m_dwSessionId = 0;
    uint32_t m_dwBlockSize = kDefaultFileBlockSize;
    std::unique_ptr<CFileBlockReader> m_pReader;
    uint16_t m_wTransferVer = 0;
    uint16_t m_wClientVer = 0;
    std::unique_ptr<CFileCodec> m_pCodec;
    tagLongCnnSendParam m_dataParam;
    bool m_bDataParam = false;
    uint8_t m_cExpect = 0;
    std::vector<uint8_t> m_sendBuf;
    uint32_t m_dwDataHead = 0;
    uint32_t m_dwOverHead = 0;
    uint32_t m_dwNextBlock = 0;
    uint32_t m_dwAcked = 0;
    bool m_bStarted = false;
    uint32_t m_dwStartTick = 0;
    uint32_t m_dwLastReport = 0;
    bool m_bReported = false;
    uint64_t m_u64Base = 0;
    uint64_t m_u64Total = 0;
};

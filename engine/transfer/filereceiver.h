#pragma once
// The receivers of a file sent by a peer over a long-connection session:
// CFileReceiver speaks the file-transfer commands (both forms) and writes
// through the block writer; CFileReceiverOriginalTcp takes the plain stream
// of older clients (a hash header, then the file's bytes, acknowledged in
// fixed units). Both write to a temporary file of their own beside the final
// path ("<final>.XXXXXX.oltmp") and name the file only once it is whole and
// its digest matches; an existing file of that name is never replaced: the
// file then takes a free name beside it (PlaceReceivedFile). Made as CWeakFinal<...>; Init and Accept run on
// the core thread, packets come on the channel's thread, and the owner's
// sink is always called on the core thread. Log modules "FileRecv" and
// "FileRecvOld".
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/core/msgqueue.h"
#include "engine/core/weakref.h"
#include "engine/transfer/fileblockwriter.h"
#include "engine/transfer/filecodec.h"
#include "engine/transfer/lcnnport.h"

// Results of OnRecvComplete.
enum : uint32_t {
    FILERECV_OK = 0,
    FILERECV_CREATE_FAILED = 2,
    FILERECV_WRITE_FAILED = 4,
    FILERECV_CHECK_FAILED = 5,  // digest or final name
    FILERECV_SESSION_ENDED = 8,
};

class IFileReceiver;

// Called on the core thread. The receiver keeps the sink's safe face
// (GetSafeSink) with a reference and calls through it, so a sink derived from
// CFileReceiverSinkSafe that is gone while a report is posted hears nothing.
class CFileReceiverSink {
public:
    virtual ~CFileReceiverSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual CFileReceiverSink* GetSafeSink() { return this; }
    // The peer announces a file: the owner answers with Accept.
    virtual void OnFileRequest(uint64_t uPeer, uint32_t, IFileReceiver* pRecv, const tag_st_stru16& name,
                               uint32_t dwSizeLow, uint32_t dwSizeHigh, uint32_t, uint32_t, uint32_t) = 0;
    virtual void OnRecvProgress(uint64_t uPeer, uint32_t, IFileReceiver* pRecv, uint64_t u64FileSize,
                                uint64_t u64Received, uint64_t u64Base, uint64_t u64Rate) = 0;
    virtual void OnRecvComplete(uint64_t uPeer, uint32_t, IFileReceiver* pRecv, uint32_t dwResult) = 0;
};

// Owners are made as CWeakFinal<T>; reports for a gone owner are dropped.
class CFileReceiverSinkSafe : public CFileReceiverSink, public virtual CWeakTarget {
public:
    CFileReceiverSink* GetSafeSink() override;

protected:
    CFileReceiverSinkSafe();
    ~CFileReceiverSinkSafe() override;

private:
    class CFileReceiverSinkWrap;
    CFileReceiverSinkWrap* m_pWrap;
};

class IFileReceiver {
public:
    virtual ~IFileReceiver() = default;
    virtual bool Init(CFileReceiverSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer,
                      uint32_t dwIgnored, uint32_t dwSessionId) = 0;
    // Keeps name, size and hash; no resume (flag 0, offset 0).
    virtual bool SetFileInfo(const tag_st_stru16& name, uint32_t dwSizeLow, uint32_t dwSizeHigh,
                             const tag_st_buf& hash, uint8_t* pResume, uint64_t* pOffset) = 0;
    virtual bool Accept(const std::string& finalPath) = 0;
};

// What the receivers share: the session, the sink, the posted sink calls,
// progress and the final check.
class CFileReceiverBase : public IFileReceiver, public CLongConnectionSink, public CMsgProcSafe {
public:
    static constexpr uint32_t kStateNone = 0;
    static constexpr uint32_t kStateAnnounced = 1;
    static constexpr uint32_t kStateAccepted = 2;
    static constexpr uint32_t kStateFinished = 4;

    explicit CFileReceiverBase(const char* module, ILongCnnPort* pPort);
    ~CFileReceiverBase() override;

    bool SetFileInfo(const tag_st_stru16& name, uint32_t dwSizeLow, uint32_t dwSizeHigh, const tag_st_buf& hash,
                     uint8_t* pResume, uint64_t* pOffset) override;
    void OnSessionEvent(uint64_t uPeer, uint32_t dwSessionId, uint32_t dwEvent, const tag_st_buf& data) override;
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;

    uint32_t State();
    // Once finished with success: where the file is, and whether a file of
    // the accepted name was there already (the file then took a free name
    // beside it). Empty before.
    std::string ResultPath();
    bool Existed();
    // False: the owner stays the session's sink and hands the receiver its
    // packets and events (set before Init).
    void BindSessionSink(bool bBind) { m_bBindSink = bBind; }

protected:
    // Under m_mu from here on.
    void StartProgress(uint64_t base);
    void Progress(uint64_t received, bool bFinal);
    void PostRequest(const tag_st_stru16& name, uint64_t size);
    // Finishing runs on the core thread; the result then reaches the sink.
    void Finish(uint32_t dwResult);
    // Digest of the temporary file, then its final name. False: result 5.
    bool FinalCheck();
    // Called with the result once the receiver finished (core thread, no lock).
    virtual void OnFinished(uint32_t) {}
    bool Send(uint8_t cmd, bool bCurrent, const uint8_t* p, uint32_t n);
    bool SendParam(tagLongCnnSendParam& param, const uint8_t* p, uint32_t n);
    void Flags(uint8_t cRead, uint8_t cWrite);
    // What Init keeps (under m_mu).
    void Keep(CFileReceiverSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer,
              uint32_t dwSessionId);
    void BindSink();
    // The sink with a reference the caller releases; null when none.
    CFileReceiverSink* TakeSink();

    const char* m_pModule;
    ILongCnnPort* m_pPort;
    bool m_bBindSink = true;
    std::recursive_mutex m_mu;
    CLongCnnOutbox* m_pDefer = nullptr;  // sends of a core-thread call
    // The sink's safe face, with the receiver's reference (dropped by the
    // next Init and by the destructor).
    CFileReceiverSink* m_pSink = nullptr;
    uint16_t m_wTransferVer = 0;
    uint16_t m_wClientVer = 0;
    uint64_t m_uPeer = 0;
    uint32_t m_dwSessionId = 0;
    uint32_t m_dwState = kStateNone;
    bool m_bFinishPosted = false;
    std::unique_ptr<CFileBlockWriter> m_pWriter;
    uint8_t m_hash[32] = {};
    bool m_bHash = false;
    std::string m_strName;  // the announced name, then the final path
    std::string m_strResult;  // where the finished file is
    bool m_bExisted = false;
    uint64_t m_u64FileSize = 0;
    uint32_t m_dwStartTick = 0;
    uint32_t m_dwLastReport = 0;
    bool m_bReported = false;
    uint64_t m_u64Base = 0;

private:
    void RunFinish(uint32_t dwResult);
};

class CFileReceiver : public CFileReceiverBase {
public:
    explicit CFileReceiver(ILongCnnPort* pPort = nullptr);

    bool Init(CFileReceiverSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer, uint32_t dwIgnored,
              uint32_t dwSessionId) override;
    bool Accept(const std::string& finalPath) override;
    void OnChannelEvent(uint64_t, uint32_t) override {}
    void OnRecv(uint64_t uPeer, uint32_t dwSessionId, const tagLongCnnRecvInfo& info, const uint8_t* pData,
                uint32_t dwLen) override;

private:
    bool Current() const { return m_wTransferVer >= kFileCodecCurrentVersion; }
    void OnSizeConfirm(const uint8_t* p, uint32_t n);
    void OnShake(const uint8_t* p, uint32_t n);
    void OnData(const uint8_t* p, uint32_t n);
    void OnOver(const uint8_t* p, uint32_t n);
    bool AcceptLocked(const std::string& finalPath);
    // Sets the writer up once and answers with the start block.
    void SendReShake();

    std::unique_ptr<CFileCodec> m_pCodec;
    tagLongCnnSendParam m_reDataParam;
    bool m_bReDataParam = false;
    ShakeCmdInfo m_shake;
    uint32_t m_dwFileIndex = 0;
    bool m_bHaveIndex = false;
    bool m_bAccepted = false;
};

class CFileReceiverOriginalTcp : public CFileReceiverBase {
public:
    explicit CFileReceiverOriginalTcp(ILongCnnPort* pPort = nullptr);

    bool Init(CFileReceiverSink* pSink, uint16_t wTransferVer, uint16_t wClientVer, uint64_t uPeer, uint32_t dwIgnored,
              uint32_t dwSessionId) override;
    bool Accept(const std::string& finalPath) override;
    void OnChannelEvent(uint64_t uPeer, uint32_t dwSessionId) override;
    void OnRecv(uint64_t uPeer, uint32_t dwSessionId, const tagLongCnnRecvInfo& info, const uint8_t* pData,
                uint32_t dwLen) override;

    uint32_t AckUnit() const { return m_dwAckUnit; }
    bool ExpectsHeader() const { return m_bHeaderMode; }

protected:
    void OnFinished(uint32_t) override;

private:
    void ParseHeader(const uint8_t* p, uint32_t n);
    bool DecodeHeader();
    void OnStreamData(const uint8_t* p, uint32_t n);
    // The whole announced size is in: final acknowledgements, then the check.
    void StreamComplete();
    void SendAcks(bool bFinal);
    bool SendRaw(const uint8_t* p, uint32_t n);

    bool m_bHeaderMode = false;  // as Init set it
    bool m_bLongHeader = false;
    bool m_bWantHeader = false;
    std::string m_header;
    uint64_t m_u64Received = 0;
    uint64_t m_u64Resume = 0;
    uint32_t m_dwAckUnit = 102400;
    uint32_t m_dwAcksSent = 0;
};

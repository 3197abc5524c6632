#pragma once
// Offline files: files a user sends to a contact through a server, fetched
// later by the contact.
//
// CZROfflineFileMgr is the centre. On the receiving side it lists the files
// waiting for the own account (command 299, sub-command 3), turns each new
// one into an incoming message with a file element and delivers it, and it
// acts on the CC 169 notices of the server (a new file) and of the contacts
// (what became of a file sent to them), each only from the contact the file
// belongs to. It starts, tracks, times out and cancels the jobs: a send job
// per file element of a message being sent, a receive job per file accepted
// or refused. Core thread only; one instance (GetOfflineFileMgr).
//
// COfflineFileSendJob asks for an upload signature and slot, uploads with a
// COfflineSender, reports the upload and sends the receiver a CC 169
// notice. COfflineFileRecvJob downloads with a COfflineReceiver into the
// receive folder, reports the outcome and tells the sender. Each job ends
// with one completion message to the manager (0x8001 send, 0x8000 receive).
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "engine/base/inforecords.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/core/msgqueue.h"
#include "engine/net/netsendsink.h"
#include "engine/transfer/offlinecodecs.h"
#include "engine/transfer/offlinehttp.h"

class IIMNotify;
class IZRCSSender;
struct tag_pt_cc_rq;

// What the offline files need of the rest of the engine; tests put their
// own in its place.
class IOfflineFileEnv {
public:
    virtual ~IOfflineFileEnv() = default;
    virtual IZRCSSender* Sender() = 0;
    // The message centre's CC send (no send result for a message).
    virtual bool SendCCMsg(tag_pt_cc_rq* pRq) = 0;
    // An incoming message to the assistant centre and, unless it filters it, the shell.
    virtual void Deliver(ZRMSG::tagMsgPacket* pPacket) = 0;
    virtual uint64_t SelfUin() = 0;
    virtual IIMNotify* Notify() = 0;
};

// The engine's own environment.
IOfflineFileEnv* GetEngineOfflineFileEnv();

class CZROfflineFileMgr;

// The parts a job shares.
class COfflineFileJobBase : public IZRNetSendSinkSafe, public CMsgProcSafe {
public:
    ~COfflineFileJobBase() override;
    // The last time the job heard anything (engine ticks).
    uint32_t LastActivity() const { return m_dwLastActivity.load(); }
    // Names the job in its completion message (never reused, unlike an address).
    uint64_t Serial() const { return m_u64Serial; }
    void Touch();

protected:
    static constexpr uint32_t kMsgResult = 8192;
    static constexpr uint32_t kMsgProgress = 8193;

    COfflineFileJobBase(CZROfflineFileMgr* pMgr, ZRMSG::tagMsgPacket* pPacket, tag_msg_elem_file* pElem);
    // Completion and progress of the transfer thread, posted to the job.
    class CThreadSink;
    CThreadSink* NewThreadSink();
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
    virtual void OnTransferDone(uint32_t dwCode) = 0;
    void SendCCNotice(uint32_t dwPeer, tag_pt_offline_upload_ccmsg_rq* pNotice);
    // Sends a command 299 request (the reference is taken) with a fresh random sequence.
    bool SendCS(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec);
    // Posts the job's one completion message to the manager.
    void PostDone(bool& bFinished, uint32_t dwMsg);
    void SetState(uint32_t dwState, const tag_st_stru16* pText);
    void NotifyTransferComplete(bool bSuccess);
    void NotifySendResult(bool bSuccess);

    CZROfflineFileMgr* m_pMgr;
    ZRMSG::tagMsgPacket* m_pPacket;  // one reference
    tag_msg_elem_file* m_pElem;      // belongs to the packet
    std::atomic<uint32_t> m_dwLastActivity;
    const uint64_t m_u64Serial;
    bool m_bTransferReported = false;
    std::unique_ptr<CThreadSink> m_pThreadSink;
};

class COfflineFileSendJob : public COfflineFileJobBase {
public:
    COfflineFileSendJob(CZROfflineFileMgr* pMgr, ZRMSG::tagMsgPacket* pPacket, tag_msg_elem_file* pElem)
        : COfflineFileJobBase(pMgr, pPacket, pElem) {}
    ~COfflineFileSendJob() override;

    // False when the job ended at once (its end already reported).
    bool Start();
    const tag_st_buf& FileUUID() const { return m_bufUUID; }

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

private:
    bool SendRequest(tag_pt_offlinefile_base_rq* pRq);
    void Fail(uint32_t dwCode, const tag_st_stru16* pText);
    void OnTransferDone(uint32_t dwCode) override;
    void Finish();

    COfflineFileUploadCodec m_codec;
    FILE* m_fp = nullptr;  // until the sender takes it
    uint32_t m_dwFileSize = 0;
    uint8_t m_md5[16] = {};
    tag_st_str m_strName;
    tag_st_str m_strPath;
    uint32_t m_dwPeer = 0;
    tag_st_buf m_bufSig;
    tag_st_buf m_bufUUID;
    bool m_bFinished = false;
    std::unique_ptr<COfflineSender> m_pSender;
};

class COfflineFileRecvJob : public COfflineFileJobBase {
public:
    enum EOutcome : uint32_t { kReceived = 1, kRefused = 2 };

    COfflineFileRecvJob(CZROfflineFileMgr* pMgr, ZRMSG::tagMsgPacket* pPacket, tag_msg_elem_file* pElem,
                        tag_pt_offline_query_file_info* pInfo);
    ~COfflineFileRecvJob() override;

    // Downloads to the path (UTF-8) through path + ".oftmp".
    bool StartRecv(const tag_st_str& finalPath);
    // Tells the server and the sender that the file was refused.
    bool Refuse();
    // The job's transfer ended with the file received or refused.
    bool Settled() const { return m_bSettled; }
    // The job has posted its completion.
    bool Finished() const { return m_bFinished; }

    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

private:
    bool SendSetStats(EOutcome outcome);
    void OnTransferDone(uint32_t dwCode) override;
    void Finish();

    COfflineFileSetStatsCodec m_codec;
    tag_pt_offline_query_file_info* m_pInfo;  // one reference
    bool m_bSettled = false;
    bool m_bFinished = false;
    std::unique_ptr<COfflineReceiver> m_pReceiver;
};

class CZROfflineFileMgr : public IZRNetSendSinkSafe,
                          public IServerPushCCMsgSink,
                          public CMsgProcSafe,
                          public CTimerSinkSafe {
public:
    static constexpr uint32_t kMsgRecvJobDone = 0x8000;
    static constexpr uint32_t kMsgSendJobDone = 0x8001;
    // A job that hears nothing for this long is ended.
    static constexpr uint32_t kJobIdleTimeOutMs = 300000;
    static constexpr uint32_t kWatchdogMs = 10000;
    // A listing stops after this many pages.
    static constexpr uint32_t kMaxListPages = 64;

    explicit CZROfflineFileMgr(IOfflineFileEnv* pEnv);
    ~CZROfflineFileMgr() override;

    // Registers for CC 169 with the message centre.
    void Init();
    // Where files are received; a target path must lie directly in it.
    void SetReceiveFolder(const tag_st_str& folder);

    // A list of the waiting files (pUUID null), or one file by UUID; with a
    // delay only the timer is armed.
    bool QueryOfflineFile(const tag_st_buf* pUUID, uint16_t wStart, uint32_t dwDelayMs);
    // The listing of a sign-in: every file still waiting on the server is
    // offered anew (one whose download failed or was never accepted in an
    // earlier session too); a download under way goes on, its file not
    // offered twice.
    bool ListAtSignIn();
    bool RecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool RefuseRecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool SendOfflineFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    // A null element cancels every entry.
    bool CancelSendFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket = nullptr);
    bool CancelRecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket = nullptr);

    size_t SendCount() const { return m_send.size(); }
    size_t RecvCount() const { return m_recv.size(); }

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    // IServerPushCCMsgSink
    void OnServerCCPushMsg(uint16_t wCCCmd, tag_pt_cs_svrpush* pPush, tag_pt_sysmsg_ccmsg_rs* pMsg) override;
    // CMsgProcSafe
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
    // CTimerSinkSafe
    void OnTimer(uint32_t dwTimerId) override;

    // For the jobs.
    IOfflineFileEnv* Env() { return m_pEnv; }
    void NotifyTransferStart(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    void NotifyTransferProgress(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, uint32_t dwTotal, uint32_t dwDone,
                                uint32_t dwStart, uint32_t dwSpeed);
    void NotifyTransferComplete(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, bool bSuccess);
    // A send job's file reached the server: its receiver may answer about it.
    void RememberSent(uint32_t dwPeer, const tag_st_str& name, uint32_t dwSize);

private:
    struct RecvEntry {
        tag_pt_offline_query_file_info* pInfo;  // one reference
        ZRMSG::tagMsgPacket* pPacket;            // one reference
        COfflineFileRecvJob* pJob = nullptr;
        bool bDelivered = false;
    };
    struct SendEntry {
        tag_msg_elem* pElem;
        ZRMSG::tagMsgPacket* pPacket;  // one reference
        COfflineFileSendJob* pJob = nullptr;
    };
    struct SentFile {
        uint32_t dwPeer;
        std::string name;  // UTF-8
        uint32_t dwSize;
    };

    RecvEntry* FindRecv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    // The entry of a file offered, or null (logged).
    RecvEntry* LookUpRecv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void OnQueryReply(tag_pt_offlinefile_query_rs* pRs, tag_pt_offlinefile_query_rq* pRq);
    void DeliverWaiting();
    void ArmWatchdog();
    bool TargetPath(const tag_msg_elem_file& elem, tag_st_str& out) const;
    void DropRecv(std::list<RecvEntry>::iterator it);
    void DropSend(std::list<SendEntry>::iterator it);

    IOfflineFileEnv* m_pEnv;
    COfflineFileQueryCodec m_queryCodec;
    COfflineFileCcMsgCodec m_ccCodec;
    std::list<RecvEntry> m_recv;
    std::list<SendEntry> m_send;
    std::list<SentFile> m_sent;  // the latest sends, bounded
    int64_t m_firstQueryTime = 0;
    uint32_t m_dwListPages = 0;
    uint32_t m_dwQueryPeer = 0;  // the contact whose notice asked for the UUID query
    std::string m_receiveFolder;
    bool m_bWatchdog = false;
};

// Made on first use (core thread), registered for CC 169, kept for the process.
CZROfflineFileMgr* GetOfflineFileMgr();

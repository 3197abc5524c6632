#pragma once
// Voice clips (push-to-talk). The sender's engine asks for an upload slot
// (command 441, sub-command 1, with the type-17 ticket), uploads the clip
// to the offline-transfer server with a COfflineSender and reports it done
// (sub-command 3); the server announces the clip to the receiver in system
// message 208, and the receiver's engine downloads it with a
// COfflineReceiver into "Audio/" under the global data folder when the
// shell asks for it.
//
// Only the clip's file name leaves the sender (never its folder); a name
// announced by a sender is reduced to a safe file name of the Audio folder
// before anything is written, and an existing clip of another name is not
// replaced.
//
// Each centre runs one job at a time; every job that is not cancelled ends
// with exactly one completion (message 200) and one OnTransferComplete
// (sends also one OnSendMsgResult). Core thread only; the transfer threads
// only post to the centres.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "engine/base/inforecords.h"
#include "engine/contacts/contactsiface.h"
#include "engine/contacts/selfinfo.h"
#include "engine/core/msgqueue.h"
#include "engine/core/sysmsgsink.h"
#include "engine/net/netsendsink.h"
#include "engine/transfer/offlinehttp.h"
#include "engine/transfer/pushtotalk_codec.h"

class IMediaTransferEnv;
class CPushToTalkSendCenter;
class CPushToTalkRecvCenter;

// Receive results of the offline receiver's codes.
uint32_t MapOfflineRecvResult(uint32_t dwCode);

// The file name a received clip is stored under: the part of the announced
// path after its last separator when it is a safe file name, else a name
// made of the clip's key.
std::string SafeClipName(const std::string& announced, const tag_st_stru16& fileKey);

// Messages of the centres' CMsgProcSafe face.
enum : uint32_t {
    TALK_MSG_RESULT = 200,    // data: the job's serial, value: its result
    TALK_MSG_PROGRESS = 201,  // owned payload
    TALK_MSG_SENT = 202,      // the sender's completion, data: serial, value: code
};

// What a job shares with its centre.
class CTalkJobBase {
public:
    CTalkJobBase(IMediaTransferEnv* pEnv, tag_msg_elem_talk* pElem, ZRMSG::tagMsgPacket* pPacket, CMsgProc* pCentre);
    virtual ~CTalkJobBase();
    CTalkJobBase(const CTalkJobBase&) = delete;
    CTalkJobBase& operator=(const CTalkJobBase&) = delete;

    uint64_t Serial() const { return m_u64Serial; }
    tag_msg_elem_talk* Elem() const { return m_pElem; }
    ZRMSG::tagMsgPacket* Packet() const { return m_pPacket; }
    // Stops the transfer thread (up to 5,000 ms).
    virtual void Stop() = 0;

protected:
    class CThreadSink;
    CThreadSink* NewThreadSink(uint32_t dwDoneMsg);
    void PostResult(uint32_t dwCode);

    IMediaTransferEnv* m_pEnv;
    tag_msg_elem_talk* m_pElem;      // belongs to the packet
    ZRMSG::tagMsgPacket* m_pPacket;  // one reference
    CMsgProc* m_pCentre;             // the centre's safe face, one reference
    const uint64_t m_u64Serial;
    bool m_bPosted = false;
    std::unique_ptr<CThreadSink> m_pThreadSink;
};

class CPushToTalkSendJob : public CTalkJobBase, public IZRNetSendSinkSafe {
public:
    static constexpr uint32_t kMaxClipBytes = 0x1400000;  // 20,971,520, excluded

    using CTalkJobBase::CTalkJobBase;
    ~CPushToTalkSendJob() override;

    // False when the job finished at once (its result is posted).
    bool Start(const tag_st_buf& ticket);
    void Stop() override;
    // The sender's completion, on the core thread.
    void OnSent(uint32_t dwCode);

    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

    // The sequence of the next upload request (process-wide, from a random start).
    static uint32_t NextSequence();

private:
    bool OpenFile();
    void Finish(uint32_t dwCode);

    CPushToTalkCodec m_codec;
    FILE* m_fp = nullptr;  // until the sender takes it
    uint32_t m_dwFileSize = 0;
    uint8_t m_md5[16] = {};
    tag_st_str m_strPath;
    tag_st_stru16 m_strName;
    tag_st_stru16 m_strFileKey;
    bool m_bUploading = false;
    std::unique_ptr<COfflineSender> m_pSender;
};

class PushToTalkRecvJob : public CTalkJobBase {
public:
    using CTalkJobBase::CTalkJobBase;
    ~PushToTalkRecvJob() override;

    // Downloads from the server to the final path through a temporary file
    // of its own beside it ("<path>.XXXXXX.oftmp").
    bool Start(uint32_t dwServerIP, uint16_t wServerPort, const std::string& finalPath);
    // After a successful download: where the clip is when a file of the final
    // path's name came first (it took a free name beside it); else empty.
    std::string MovedPath() const;
    void Stop() override;

private:
    std::unique_ptr<COfflineReceiver> m_pReceiver;
};

// A centre's waiting clips, in arrival order, and its one running job.
class CTalkQueue {
public:
    struct Entry {
        tag_msg_elem_talk* pElem;
        ZRMSG::tagMsgPacket* pPacket;  // one reference
    };
    CTalkQueue() = default;
    ~CTalkQueue() { Clear(); }
    CTalkQueue(const CTalkQueue&) = delete;
    CTalkQueue& operator=(const CTalkQueue&) = delete;

    // False for a missing element or packet, or another kind of element.
    bool Push(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    // The first entry with its reference; false when none waits.
    bool Pop(Entry& out);
    // Stops the element's running job and drops its entry.
    void Cancel(tag_msg_elem* pElem);
    // Stops (up to 5,000 ms) and deletes the running job.
    void StopJob();
    void Clear();
    // The running job when it has that serial, else null.
    CTalkJobBase* JobOf(uint64_t u64Serial) const;
    // A progress message (201) of the running job to the shell.
    void Progress(IMediaTransferEnv* pEnv, uintptr_t data) const;
    // Ends the running job: its packet (one reference for the caller) and element.
    void EndJob(ZRMSG::tagMsgPacket*& pPacket, tag_msg_elem*& pElem);
    size_t Size() const { return m_entries.size(); }

    CTalkJobBase* pJob = nullptr;

private:
    std::list<Entry> m_entries;
};

class CPushToTalkSendCenter : public CUpdateSignatureSink, public CMsgProcSafe, public CTimerSinkSafe {
public:
    // A ticket update that never answers fails the waiting clip after this.
    static constexpr uint32_t kSignatureWaitMs = 30000;

    explicit CPushToTalkSendCenter(IMediaTransferEnv* pEnv = nullptr);
    ~CPushToTalkSendCenter() override;

    bool SendTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelSendTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();

    void OnUpdateSignature(bool bSuccess) override;
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
    void OnTimer(uint32_t dwTimerId) override;

    size_t QueuedCount() const { return m_queue.Size(); }
    bool Running() const { return m_queue.pJob != nullptr; }

private:
    void StartSendTalk(bool bSecondTry);
    void NotifySendResult(bool bSuccess, tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);

    IMediaTransferEnv* m_pEnv;
    CTalkQueue m_queue;
    bool m_bWaitingTicket = false;
};

class CPushToTalkRecvCenter : public CMsgProcSafe, public IServerSysMsgSink {
public:
    // Registers for system message 208.
    explicit CPushToTalkRecvCenter(IMediaTransferEnv* pEnv = nullptr);
    ~CPushToTalkRecvCenter() override;

    bool RecvTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelRecvTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();

    void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) override;
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;

    size_t QueuedCount() const { return m_queue.Size(); }
    bool Running() const { return m_queue.pJob != nullptr; }

private:
    struct Server {
        uint32_t dwIP = 0;  // host order
        uint16_t wPort = 0;
    };
    void StartRecvTalk();
    void NotifyRecvResult(bool bSuccess, tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    std::string AudioFolder();
    // The path a new clip of that name gets: an existing file is not reused.
    std::string FreePath(const std::string& folder, const std::string& name);

    IMediaTransferEnv* m_pEnv;
    CPushToTalkCodec m_codec;
    CTalkQueue m_queue;
    // Where each announced clip lies, by its file key (the element has no room for it).
    std::map<std::string, Server> m_servers;
    std::list<std::string> m_serverOrder;
};

// The centres as the media dispatcher drives them.
class CTalkSendCentreFace : public IMediaSendCentre {
public:
    explicit CTalkSendCentreFace(IMediaTransferEnv* pEnv = nullptr);
    ~CTalkSendCentreFace() override;
    bool Send(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) override;
    bool CancelSend(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) override;
    void CancelAll() override;
    CPushToTalkSendCenter& Centre() { return *m_pCentre; }

private:
    std::unique_ptr<CPushToTalkSendCenter> m_pCentre;
};

class CTalkRecvCentreFace : public IMediaRecvCentre {
public:
    explicit CTalkRecvCentreFace(IMediaTransferEnv* pEnv = nullptr);
    ~CTalkRecvCentreFace() override;
    bool Recv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) override;
    bool CancelRecv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) override;
    void CancelAll() override;
    CPushToTalkRecvCenter& Centre() { return *m_pCentre; }

private:
    std::unique_ptr<CPushToTalkRecvCenter> m_pCentre;
};

/*
 * Sends files to contacts through the server and fetches the files waiting there. The manager
 * keeps one entry for each file, and a job attached to the entry does the work: a send job goes
 * from signature to upload to set stats, a receive job from download to set stats. Upload and
 * download run on threads of their own and reach the job only by messages posted to the core
 * thread. A finished job posts its serial to the manager, which then deletes it, and a watchdog
 * timer ends jobs that have gone quiet.
 */
#include "engine/transfer/offlinefile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"
#include "engine/contacts/ascenter.h"
#include "engine/contacts/msgcenter.h"
#include "engine/contacts/msgcodec.h"
#include "engine/core/identity.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/storage/infocenter.h"
#include "engine/transfer/httpresponse.h"
#include "engine/transfer/recvfile.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kMgrModule = "CZROfflineFileMgr";
constexpr const char* kJobModule = "COfflineFileSendJob";
constexpr uint32_t kTimerQuery = 0;
constexpr uint32_t kTimerWatchdog = 1;
// RememberSent forgets the oldest file beyond this number.
constexpr size_t kMaxSentKept = 64;
// With the 5 ms pause between tries this gives a full queue at least 10 seconds to drain.
constexpr int kMustPostTries = 2000;

// The UUID of the last server notice handled.
tag_st_buf g_lastNoticeUUID;
// The constructor adds 1 to the value it fetches, so the first job has serial 1.
std::atomic<uint64_t> g_u64NextJobSerial{0};

std::string HexOf(const tag_st_buf& b) { return http::HexUpper(b.pData, b.dwLen); }

std::string U8(const tag_st_stru16& s) { return s.IsEmpty() ? std::string() : std::string(tag_st_str(s).c_str()); }

// The part after the last separator.
std::string Leaf(const std::string& path) {
    // Both kinds of separator count, so "a\b/c.txt" gives "c.txt". A path that ends in a separator
    // gives an empty name.
    size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

class CEngineOfflineFileEnv : public IOfflineFileEnv {
public:
    IZRCSSender* Sender() override { return GetCSSender(); }
    bool SendCCMsg(tag_pt_cc_rq* pRq) override { return GetMsgCenter()->SendCCMsg(pRq, nullptr); }
    // The assistant centre is asked first; when it reports the message as handled, the shell does
    // not hear of it.
    void Deliver(ZRMSG::tagMsgPacket* pPacket) override {
        bool handled = false;
        GetAssistantCenter()->asBuddyMsgCome(pPacket, true, 0, 0, tag_st_buf(), handled, false);
        if (handled) return;
        if (IIMNotify* n = GetIMNotify()) n->OnMsgCome(pPacket);
    }
    uint64_t SelfUin() override { return GetSelfUin(); }
    IIMNotify* Notify() override { return GetIMNotify(); }
};

// Carries total, done, start and speed, in that order, from OnProgress on the transfer thread to
// OnMsg on the core thread.
struct ProgressPayload : CMsgPayload {
    uint32_t v[4] = {};
};

}  // namespace

// Created on first use and not deleted, so jobs and the manager can rely on it until the process
// ends.
IOfflineFileEnv* GetEngineOfflineFileEnv() {
    static CEngineOfflineFileEnv* env = new CEngineOfflineFileEnv;
    return env;
}

// ---- the jobs' common part ----

// The transfer thread's sink: completion and progress are posted to the job
// on the core thread; nothing of the job is touched on the transfer thread.
// Made as CWeakFinal: the transfer calls it through its safe face.
class COfflineFileJobBase::CThreadSink : public COfflineSenderSinkSafe, public COfflineReceiverSinkSafe {
public:
    // The reference on the proc keeps it valid for posting as long as the sink lives. The activity
    // pointer leads into the job itself, so no sink call may come once the job is gone; both job
    // destructors therefore reset their sender or receiver first.
    CThreadSink(CMsgProc* proc, std::atomic<uint32_t>* activity) : m_pProc(proc), m_pActivity(activity) {
        m_pProc->AddRef();
    }
    ~CThreadSink() override { m_pProc->Release(); }
    void OnComplete(uint32_t dwCode) override { PostResult(dwCode); }
    // The extra text is dropped; the receive job asks the receiver itself for the resulting path.
    void OnComplete(uint32_t dwCode, const tag_st_str&) override { PostResult(dwCode); }
    void OnProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) override {
        // Stamped on the transfer thread, hence the atomic: the watchdog sees the job alive even
        // while the posted message still waits. A progress message that cannot be posted is no
        // loss, as the next one carries newer totals.
        m_pActivity->store(os::GetTickCount());
        auto p = std::make_unique<ProgressPayload>();
        p->v[0] = dwTotal;
        p->v[1] = dwDone;
        p->v[2] = dwStart;
        p->v[3] = dwSpeed;
        cmsg_post_owned(kMsgProgress, std::move(p), 0, m_pProc);
    }

private:
    // Blocks the transfer thread while it retries. If every try fails, the job hears nothing more
    // and the watchdog ends it after the idle limit.
    void PostResult(uint32_t dwCode) {
        m_pActivity->store(os::GetTickCount());
        // A result must not be lost to a full queue.
        for (int i = 0; i < kMustPostTries; ++i) {
            if (cmsg_post(kMsgResult, dwCode, 0, m_pProc)) return;
            os::RealSleep(5);
        }
        IMLog(1, kJobModule, "transfer result [%u] could not be posted", dwCode);
    }
    CMsgProc* m_pProc;
    std::atomic<uint32_t>* m_pActivity;
};

// The job takes a reference on the packet, but the element is only borrowed. The serial names the
// job in its done message: were it the address, a late message of a deleted job could hit a new
// one at the same place.
COfflineFileJobBase::COfflineFileJobBase(CZROfflineFileMgr* pMgr, ZRMSG::tagMsgPacket* pPacket,
                                         tag_msg_elem_file* pElem)
    : m_pMgr(pMgr),
      m_pPacket(pPacket),
      m_pElem(pElem),
      m_dwLastActivity(os::GetTickCount()),
      m_u64Serial(g_u64NextJobSerial.fetch_add(1) + 1) {
    if (m_pPacket) m_pPacket->AddRefRdLock();
}

COfflineFileJobBase::~COfflineFileJobBase() {
    if (m_pPacket) m_pPacket->UnlockRelease();
}

void COfflineFileJobBase::Touch() { m_dwLastActivity = os::GetTickCount(); }

// The transfer gets a bare pointer while the job owns the sink. A second call would destroy the
// first sink, so a job runs one transfer only.
COfflineFileJobBase::CThreadSink* COfflineFileJobBase::NewThreadSink() {
    m_pThreadSink = std::make_unique<CWeakFinal<CThreadSink>>(GetSafeProc(), &m_dwLastActivity);
    return m_pThreadSink.get();
}

// Runs on the core thread. The data word is a payload pointer in a progress message but the plain
// result code in a result message, so it must not be read before dwMsg is known.
void COfflineFileJobBase::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    Touch();
    if (dwMsg == kMsgProgress && data) {
        auto* p = static_cast<ProgressPayload*>(reinterpret_cast<CMsgPayload*>(data));
        m_pMgr->NotifyTransferProgress(m_pPacket, m_pElem, p->v[0], p->v[1], p->v[2], p->v[3]);
    } else if (dwMsg == kMsgResult) {
        OnTransferDone(uint32_t(data));
    }
}

// Takes over the caller's reference: pRq is released here whether or not it was sent, so callers
// must not touch it afterwards. The answer comes back to this job through OnReply or OnTimeOut.
bool COfflineFileJobBase::SendCS(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec) {
    pRq->wCmd = CMD_CS_OFFLINEFILE;
    // The mask keeps the sequence number within 0 to 32767.
    pRq->wSeq = uint16_t(GetRandom() & 0x7FFF);
    IZRCSSender* sender = m_pMgr->Env()->Sender();
    bool ok = sender && sender->SendData(pRq, pCodec, this);
    pRq->UnlockRelease();
    return ok;
}

// The end is posted, not called, because the manager deletes the job on this message and the job's
// own methods are still running here. The flag lets only the first of several endings through.
void COfflineFileJobBase::PostDone(bool& bFinished, uint32_t dwMsg) {
    if (bFinished) return;
    bFinished = true;
    cmsg_post(dwMsg, uintptr_t(m_u64Serial), 0, m_pMgr->GetSafeProc());
}

// The codes set in this code are 1 for missing parameters, 2 for a file that cannot be used, 6 for
// a failed transfer, 7 once the server has answered, whether it agreed or refused, and 8 for a
// request that was not sent or timed out. Without a text the old one is cleared, so it does not
// stay beside a new code.
void COfflineFileJobBase::SetState(uint32_t dwState, const tag_st_stru16* pText) {
    if (!m_pElem) return;
    m_pElem->dwState = dwState;
    if (pText)
        m_pElem->strStateText = *pText;
    else
        m_pElem->strStateText.Clear();
}

// Reports the end of the transfer once per job. A failed upload comes here from OnTransferDone and
// again through Fail, and the second call does nothing.
void COfflineFileJobBase::NotifyTransferComplete(bool bSuccess) {
    if (m_bTransferReported) return;
    m_bTransferReported = true;
    m_pMgr->NotifyTransferComplete(m_pPacket, m_pElem, bSuccess);
}

void COfflineFileJobBase::NotifySendResult(bool bSuccess) {
    IIMNotify* n = m_pMgr->Env()->Notify();
    if (!n) {
        IMLog(1, kJobModule, "get nofity fail?|!!there has Big ERROR!");
        return;
    }
    if (m_pPacket) n->OnSendMsgResult(m_pPacket, bSuccess ? 1 : 0);
}

// Encodes the notice as the body of a CC request and sends it to the contact. The caller keeps its
// reference on pNotice, while the request made here is released here. A failure is only logged and
// does not change the outcome of the job.
void COfflineFileJobBase::SendCCNotice(uint32_t dwPeer, tag_pt_offline_upload_ccmsg_rq* pNotice) {
    COfflineFileCcMsgCodec codec;
    CByteBuffer body;
    if (!codec.Encode(pNotice, body)) {
        IMLog(1, kJobModule, "SendBuddyMsg m_pCCShakeMsgCodec CodeST Fail");
        return;
    }
    tag_pt_cc_rq* rq = tag_pt_cc_rq::CreateInstance();
    rq->uPeerUin = dwPeer;
    rq->wCCCmd = CMD_CC_NOTEOFFLINEFILEQUERY;
    static const uint8_t kHeader[4] = {0, 0, 0, 0};
    rq->bufHeader.Assign(kHeader, 4);
    rq->bufBody.Assign(body.GetData(), int(body.GetLength()));
    if (!m_pMgr->Env()->SendCCMsg(rq)) IMLog(1, kJobModule, "Send CMD_CC_NOTEOFFLINEFILEQUERY fail");
    rq->UnlockRelease();
}

// ---- send job ----

COfflineFileSendJob::~COfflineFileSendJob() {
    // The sender goes before the thread sink and the activity stamp in the base, which it may
    // still be using. m_fp is set here only if no sender took the file over; otherwise the sender
    // is the one to close it.
    m_pSender.reset();
    if (m_fp) std::fclose(m_fp);
}

// Checks and measures the file, then sends the first request; the later steps are driven by
// OnReply and OnTransferDone. Every failure goes through Fail, so the shell and the manager learn
// of it without looking at the return value.
bool COfflineFileSendJob::Start() {
    if (!m_pPacket || !m_pElem) {
        IMLog(1, kJobModule, "param is null!");
        Fail(1, nullptr);
        return false;
    }
    m_strPath = tag_st_str(m_pElem->strFileName);
    m_fp = m_strPath.IsEmpty() ? nullptr : FOpenUTF8(m_strPath.c_str(), "rb");
    int64_t size = m_fp ? GetFileSize(m_fp) : 0;
    // The size travels in 32 bits: 4294967295 bytes are accepted, one more is refused. An empty
    // file is refused as well, and a file that did not open has size 0 here.
    if (!m_fp || size <= 0 || size > int64_t(0xFFFFFFFFu)) {
        IMLog(1, kJobModule, "SendFile Open file fail [%s]", m_strPath.c_str());
        Fail(2, nullptr);
        return false;
    }
    m_dwFileSize = uint32_t(size);
    // The digest is needed before the upload can be asked for: the request carries it, and it
    // later serves as the file key of the transfer.
    GetFileMD5(m_fp, m_md5);
    m_strName = Leaf(m_strPath.c_str()).c_str();
    m_dwPeer = uint32_t(m_pPacket->uReceiverUin);
    auto* rq = tag_pt_offlinefile_base_rq::CreateInstance();
    rq->cSubCmd = OFFLINEFILE_SUB_GET_SIG;
    rq->dwPeerUin = m_dwPeer;
    bool sent = SendRequest(rq);
    IMLog(2, kJobModule, sent ? "Upload OfflineFile GetSig Begin!" : "Send UploadOffline File  GetSig Fail!!!");
    if (!sent) {
        Fail(8, nullptr);
        return false;
    }
    return true;
}

bool COfflineFileSendJob::SendRequest(tag_pt_offlinefile_base_rq* pRq) { return SendCS(pRq, &m_codec); }

// The state is set before the shell is told, so a handler that looks at the element finds the code
// and text of this failure.
void COfflineFileSendJob::Fail(uint32_t dwCode, const tag_st_stru16* pText) {
    SetState(dwCode, pText);
    NotifySendResult(false);
    NotifyTransferComplete(false);
    Finish();
}

void COfflineFileSendJob::Finish() { PostDone(m_bFinished, CZROfflineFileMgr::kMsgSendJobDone); }

// Moves the job one step on. The step is taken from the sub-command of the request, not of the
// reply. Replies that arrive after the job has finished but before the manager has deleted it are
// dropped.
int COfflineFileSendJob::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    Touch();
    auto* rs = dynamic_cast<tag_pt_offlinefile_base_rs*>(pRs);
    auto* rq = dynamic_cast<tag_pt_offlinefile_base_rq*>(pRq);
    if (!rs || !rq || m_bFinished) return 0;
    if (rs->dwResult != 0) {
        IMLog(1, kJobModule, "%s",
              rq->cSubCmd == OFFLINEFILE_SUB_UPLOAD    ? "request upload fail!"
              : rq->cSubCmd == OFFLINEFILE_SUB_SET_STAT ? "set upload flag fail!"
                                                        : "Get Upload sig fail");
        Fail(7, &rs->strMsg);
        return 0;
    }
    switch (rq->cSubCmd) {
    case OFFLINEFILE_SUB_GET_SIG: {
        IMLog(2, kJobModule, "Get upload sig success!");
        if (rs->bufSig.IsEmpty()) {
            // Without a signature there is nothing to ask for.
            IMLog(1, kJobModule, "SigKey is Null");
            Fail(7, nullptr);
            return 0;
        }
        m_bufSig = rs->bufSig;
        auto* up = tag_pt_offlinefile_base_rq::CreateInstance();
        up->cSubCmd = OFFLINEFILE_SUB_UPLOAD;
        up->bufSig = m_bufSig;
        up->dwFileSize = m_dwFileSize;
        up->strFileName = m_strName;
        up->bufMD5.Assign(m_md5, 16);
        up->strFullPath = m_strPath;
        if (!SendRequest(up)) Fail(8, nullptr);
        return 0;
    }
    case OFFLINEFILE_SUB_UPLOAD: {
        IMLog(2, kJobModule, "request upload success!");
        if (rs->cFileExists == 1) IMLog(2, kJobModule, "file is exist!But also upload!");
        // Told before the sender starts, so the shell hears of the start before any progress or
        // failure.
        m_pMgr->NotifyTransferStart(m_pPacket, m_pElem);
        OfflineSendRequestInfo info;
        info.dwFileSize = m_dwFileSize;
        info.bufFileKey.Assign(m_md5, 16);
        info.bufUKey = rs->bufUKey;
        info.dwServerIP = htonl(rs->dwServerIP);
        info.wServerPort = rs->wServerPort;
        info.dwBlockSize = rs->dwBlockSize;
        info.dwFirstBlockSize = 1000;
        // Kept for the two steps after the upload, the set stats request and the notice to the
        // contact, which both name the file by it.
        m_bufUUID = rs->bufUUID;
        m_pSender = std::make_unique<COfflineSender>();
        // When this fails m_fp is still the job's and the destructor closes it. After a success
        // the pointer is dropped, or the file would be closed twice.
        if (!m_pSender->Start(m_fp, info, NewThreadSink())) {
            Fail(6, nullptr);
            return 0;
        }
        m_fp = nullptr;  // the sender's now
        return 0;
    }
    // The server has taken note of the finished upload, and only now does the shell hear that the
    // message was sent. The file is remembered before the notice goes out, because the contact's
    // answer is matched against that list.
    case OFFLINEFILE_SUB_SET_STAT: {
        SetState(7, &rs->strMsg);
        NotifySendResult(true);
        m_pMgr->RememberSent(m_dwPeer, m_strName, m_dwFileSize);
        auto* notice = tag_pt_offline_upload_ccmsg_rq::CreateInstance();
        notice->cSubCmd = 1;
        notice->cStatus = 0;
        notice->bufUUID = m_bufUUID;
        SendCCNotice(m_dwPeer, notice);
        notice->UnlockRelease();
        Finish();
        return 0;
    }
    default:
        return 0;
    }
}

// Serves all three requests: whichever goes unanswered ends the job with state 8.
int COfflineFileSendJob::OnTimeOut(tag_pt_cs_rq*) {
    if (m_bFinished) return 0;
    IMLog(1, kJobModule, "request time out");
    Fail(8, nullptr);
    return 0;
}

// Comes from the posted result, on the core thread. The end of the upload and the sending of the
// message are reported apart: the shell may hear of a complete transfer here and still get a
// failed send result if the set stats request goes wrong.
void COfflineFileSendJob::OnTransferDone(uint32_t dwCode) {
    if (m_bFinished) return;
    NotifyTransferComplete(dwCode == OFFLINE_OK);
    if (dwCode != OFFLINE_OK) {
        IMLog(1, kJobModule, "upload fail code[%u] server[%u]", dwCode, m_pSender ? m_pSender->ServerCode() : 0);
        Fail(6, nullptr);
        return;
    }
    auto* rq = tag_pt_offlinefile_base_rq::CreateInstance();
    rq->cSubCmd = OFFLINEFILE_SUB_SET_STAT;
    rq->cWho = 0;
    rq->dwPeerUin = m_dwPeer;
    rq->bufUUID = m_bufUUID;
    if (!SendRequest(rq)) {
        IMLog(1, kJobModule, "Send set send stat fail!!!");
        Fail(8, nullptr);
    }
}

// ---- receive job ----

COfflineFileRecvJob::COfflineFileRecvJob(CZROfflineFileMgr* pMgr, ZRMSG::tagMsgPacket* pPacket,
                                         tag_msg_elem_file* pElem, tag_pt_offline_query_file_info* pInfo)
    : COfflineFileJobBase(pMgr, pPacket, pElem), m_pInfo(pInfo) {
    // A reference of the job's own beside the one the manager's entry holds.
    if (m_pInfo) m_pInfo->AddRefRdLock();
}

COfflineFileRecvJob::~COfflineFileRecvJob() {
    m_pReceiver.reset();
    if (m_pInfo) m_pInfo->UnlockRelease();
}

// A false return has told the shell nothing; unlike the send job's Start, it leaves that to the
// manager, which deletes the job and reports the failure.
bool COfflineFileRecvJob::StartRecv(const tag_st_str& finalPath) {
    if (!m_pPacket || !m_pInfo || !m_pElem || finalPath.IsEmpty()) {
        IMLog(1, kJobModule, "RecvFile param is missing");
        return false;
    }
    OfflineRecvRequestInfo info;
    // The size the sender announced bounds the download; a server's
    // Content-Range only stands in when none was announced.
    info.dwFileSize = m_pInfo->dwFileSize;
    // An announced size of 0 means unknown, not an empty file.
    info.bFileSizeKnown = info.dwFileSize != 0;
    info.dwDeadlineMs = COfflineReceiver::DeadlineFor(info.dwFileSize);
    info.bufRKey = m_pInfo->bufRKey;
    info.bufMD5 = m_pInfo->bufMD5;
    info.dwServerIP = htonl(m_pInfo->dwServerIP);
    info.wServerPort = m_pInfo->wServerPort;
    info.strFinalPath = finalPath;
    // A temporary file of this job's own: two files of one name received at
    // once never share one (the receiver opens it and removes it).
    const std::string tmp = MakeReceiveTempFile(finalPath.c_str(), ".oftmp");
    m_pReceiver = std::make_unique<COfflineReceiver>();
    return m_pReceiver->Start(info, NewThreadSink(), tag_st_str(tmp.c_str()));
}

// Settles a file without downloading it: the server gets the set stats request and the sender a
// notice with the refusal. The job stays alive until the server answers. If the request could not
// be sent it finishes at once without being settled, so the entry stays in the list.
bool COfflineFileRecvJob::Refuse() {
    bool ok = SendSetStats(kRefused);
    auto* notice = tag_pt_offline_upload_ccmsg_rq::CreateInstance();
    notice->cSubCmd = 2;
    notice->cStatus = kRefused;
    if (m_pElem) notice->strFileName = m_pElem->strFileName;
    notice->dwFileSize = m_pInfo ? m_pInfo->dwFileSize : 0;
    SendCCNotice(m_pInfo ? m_pInfo->dwSenderUin : 0, notice);
    notice->UnlockRelease();
    if (!ok) Finish();
    return ok;
}

bool COfflineFileRecvJob::SendSetStats(EOutcome outcome) {
    auto* rq = tag_pt_offlinefile_setstats_rq::CreateInstance();
    // The outcome rides along in the request object, where OnReply finds it again. The fields
    // filled for the server are the same for a received and a refused file; only the notice to the
    // sender tells them apart.
    rq->m_u64UserValue = outcome;
    rq->cWho = 3;
    rq->dwSenderUin = m_pInfo ? m_pInfo->dwSenderUin : 0;
    if (m_pInfo) rq->bufUUID = m_pInfo->bufUUID;
    bool ok = SendCS(rq, &m_codec);
    if (!ok) IMLog(1, kJobModule, "Send set recv stat fail!!!");
    return ok;
}

// The path is corrected before the shell is told of the end, so that its handler opens the file
// that was really written. A successful download still has to be reported to the server, and the
// job goes on until that is answered.
void COfflineFileRecvJob::OnTransferDone(uint32_t dwCode) {
    if (m_bFinished) return;
    // A file of the target's name came first: the element names where this one is.
    if (dwCode == OFFLINE_OK && m_pReceiver && m_pReceiver->Existed() && m_pElem)
        m_pElem->strTargetPath = tag_st_stru16(m_pReceiver->ResultPath().c_str(), -1);
    NotifyTransferComplete(dwCode == OFFLINE_OK);
    if (dwCode != OFFLINE_OK) {
        IMLog(1, kJobModule, "download fail code[%u] file[%s]", dwCode, U8(m_pElem->strFileName).c_str());
        // The entry stays: the file may be accepted again.
        Finish();
        return;
    }
    if (!SendSetStats(kReceived)) Finish();
}

void COfflineFileRecvJob::Finish() { PostDone(m_bFinished, CZROfflineFileMgr::kMsgRecvJobDone); }

// Ends both ways of settling a file. Only a received one reports a send result and sends its
// notice here, as Refuse has already sent its own.
int COfflineFileRecvJob::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    Touch();
    auto* rs = dynamic_cast<tag_pt_offlinefile_setstats_rs*>(pRs);
    if (!rs || !pRq || m_bFinished) return 0;
    if (pRq->wCmd != CMD_CS_OFFLINEFILE) {
        IMLog(1, kJobModule, "CMD is Error!");
        return 0;
    }
    if (rs->cSubCmd != OFFLINEFILE_SUB_SET_STAT) {
        IMLog(1, kJobModule, "Reply type is not SUBCMD_SET_STAT");
        return 0;
    }
    if (pRq->m_u64UserValue == kReceived) {
        SetState(7, &rs->strMsg);
        NotifySendResult(true);
        auto* notice = tag_pt_offline_upload_ccmsg_rq::CreateInstance();
        notice->cSubCmd = 2;
        notice->cStatus = kReceived;
        notice->strFileName = m_pElem->strFileName;
        notice->dwFileSize = m_pInfo->dwFileSize;
        SendCCNotice(m_pInfo->dwSenderUin, notice);
        notice->UnlockRelease();
    }
    // Tells the manager to drop the whole entry when it handles the done message; without it only
    // the job is deleted and the file can be accepted again.
    m_bSettled = true;
    Finish();
    return 0;
}

// The entry is left unsettled, so it outlives the job and can be accepted or refused again.
int COfflineFileRecvJob::OnTimeOut(tag_pt_cs_rq*) {
    if (m_bFinished) return 0;
    SetState(8, nullptr);
    NotifySendResult(false);
    Finish();
    return 0;
}

// ---- manager ----

CZROfflineFileMgr::CZROfflineFileMgr(IOfflineFileEnv* pEnv) : m_pEnv(pEnv) {}

// Jobs hold a bare pointer to the manager, so all of them must be gone while it is still whole.
CZROfflineFileMgr::~CZROfflineFileMgr() {
    ctimer_kill(this, 0);
    while (!m_recv.empty()) DropRecv(m_recv.begin());
    while (!m_send.empty()) DropSend(m_send.begin());
}

// Apart from the constructor: a manager gets no server notices until this has run.
void CZROfflineFileMgr::Init() { GetMsgCenter()->RegisterServerPushCCMsgSink(CMD_CC_NOTEOFFLINEFILEQUERY, this); }

void CZROfflineFileMgr::SetReceiveFolder(const tag_st_str& folder) {
    m_receiveFolder = folder.c_str();
    // Trailing separators must go because TargetPath compares folders as plain text.
    // "/data/recv//" becomes "/data/recv", while a lone "/" stays.
    while (m_receiveFolder.size() > 1 && (m_receiveFolder.back() == '/' || m_receiveFolder.back() == '\\'))
        m_receiveFolder.pop_back();
}

// Works out where a file may be written. With the folder "/data/recv", a target of
// "/data/recv/a.txt" passes, while "/data/other/a.txt" is refused. Nothing is normalised, so
// "/data/recv/../recv/a.txt" is refused too. An element without a target uses its file name.
bool CZROfflineFileMgr::TargetPath(const tag_msg_elem_file& elem, tag_st_str& out) const {
    std::string folder = m_receiveFolder;
    if (folder.empty()) {
        tag_st_str global;
        if (!GetGlobalPathStr(global)) return false;
        folder = std::string(global.c_str()) + "/recvfile";
    }
    std::string target = U8(elem.strTargetPath);
    std::string name = target.empty() ? U8(elem.strFileName) : Leaf(target);
    // The file is written only inside the receive folder, under a safe name
    // (the rule the offer was made by).
    const std::string diskName = ReceivedFileName(name);
    if (diskName.empty()) {
        IMLog(1, kMgrModule, "RecvFile unsafe file name refused");
        return false;
    }
    if (!target.empty()) {
        // Cutting off the name and then the separators leaves the parent in the form the receive
        // folder has, ready to be compared.
        std::string parent = target.substr(0, target.size() - name.size());
        while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
        if (parent != folder) {
            IMLog(1, kMgrModule, "RecvFile target [%s] is not in the receive folder", target.c_str());
            return false;
        }
    }
    CreateDirUTF8(folder.c_str());
    out = (folder + "/" + diskName).c_str();
    return true;
}

// Asks for one file by UUID or for a page of the list. A delay only arms the timer, and its
// handler asks for the list from the start, so pUUID and wStart count only when dwDelayMs is 0.
bool CZROfflineFileMgr::QueryOfflineFile(const tag_st_buf* pUUID, uint16_t wStart, uint32_t dwDelayMs) {
    IMLog(3, kMgrModule, "Enter CZROfflineFileMgr::QueryOfflineFile");
    if (dwDelayMs) return ctimer_set(dwDelayMs, this, kTimerQuery, true);
    // Set once, by the first query that really goes out. Server notices are ignored until then,
    // and so are those dated earlier.
    if (m_firstQueryTime == 0) m_firstQueryTime = os::GetTime();
    auto* rq = tag_pt_offlinefile_query_rq::CreateInstance();
    rq->wCmd = CMD_CS_OFFLINEFILE;
    if (pUUID && !pUUID->IsEmpty()) {
        rq->cKind = OFFLINEFILE_QUERY_UUID;
        rq->wCount = 1;
        rq->bufUUID = *pUUID;
        IMLog(3, kMgrModule, "UUid[%s]", HexOf(*pUUID).c_str());
    } else {
        rq->cKind = OFFLINEFILE_QUERY_LIST;
        rq->wStart = wStart;
        rq->wCount = 4;
        // Start 0 begins a new walk through the list, so the page count starts over; the following
        // pages keep counting.
        if (wStart == 0) m_dwListPages = 0;
    }
    IZRCSSender* sender = m_pEnv->Sender();
    bool ok = sender && sender->SendData(rq, &m_queryCodec, this);
    rq->UnlockRelease();
    return ok;
}

bool CZROfflineFileMgr::ListAtSignIn() {
    // The offers of an earlier session are the shell's no longer: what the
    // server still lists is offered again.
    for (auto it = m_recv.begin(); it != m_recv.end();) {
        // Taken before DropRecv erases the entry and makes its iterator invalid. Entries with a
        // running job stay, so a sign-in does not break off a download.
        auto next = std::next(it);
        if (!it->pJob || it->pJob->Finished()) DropRecv(it);
        it = next;
    }
    return QueryOfflineFile(nullptr, 0, 0);
}

// With a packet, the packet alone decides and the element is not compared. Without one, the entry
// is found by looking for the element in each packet.
CZROfflineFileMgr::RecvEntry* CZROfflineFileMgr::FindRecv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    for (RecvEntry& e : m_recv) {
        if (pPacket && e.pPacket == pPacket) return &e;
        if (!pPacket && pElem)
            for (tag_msg_elem* x : e.pPacket->arElems)
                if (x == pElem) return &e;
    }
    return nullptr;
}

// Accepting and refusing both need the element and its packet. The check of the kind here is what
// makes their later static_cast to the file element valid.
CZROfflineFileMgr::RecvEntry* CZROfflineFileMgr::LookUpRecv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    if (!pElem || !pPacket || pElem->dwKind != MSG_ELEM_FILE) {
        IMLog(1, kMgrModule, "Recive OfflineFile param is Null");
        return nullptr;
    }
    RecvEntry* e = FindRecv(pElem, pPacket);
    if (!e) IMLog(1, kMgrModule, "Recive OfflineFile param is Wrong,No this MsgPack!");
    return e;
}

// Starts the download of an offered file. Up to OnTransferStart a failure is told by the return
// value alone; from then on the shell has seen a start, so a failure must also be followed by a
// transfer complete.
bool CZROfflineFileMgr::RecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    RecvEntry* e = LookUpRecv(pElem, pPacket);
    if (!e) return false;
    if (e->pJob && !e->pJob->Finished()) {
        IMLog(1, kMgrModule, "RecvFile is under way");
        return false;
    }
    // A job that ended without the file (its message still on the way) goes now.
    delete e->pJob;
    // Cleared at once, because the returns below would otherwise leave the entry with a pointer to
    // a deleted job. The old job's done message, if still queued, finds no such serial and is
    // ignored.
    e->pJob = nullptr;
    IIMNotify* n = m_pEnv->Notify();
    if (!n) {
        IMLog(1, kMgrModule, "this has a big error!");
        return false;
    }
    auto* elem = static_cast<tag_msg_elem_file*>(pElem);
    tag_st_str target;
    if (!TargetPath(*elem, target)) return false;
    // Written back before the shell hears of the start, so its handler can already read the path.
    elem->strTargetPath = tag_st_stru16(target.c_str(), -1);
    n->OnTransferStart(pPacket, pElem);
    auto* job = new CWeakFinal<COfflineFileRecvJob>(this, e->pPacket, elem, e->pInfo);
    e->pJob = job;
    ArmWatchdog();
    if (!job->StartRecv(target)) {
        IMLog(1, kMgrModule, "RecvFile job did not start");
        delete job;
        e->pJob = nullptr;
        NotifyTransferComplete(pPacket, pElem, false);
        return false;
    }
    return true;
}

// Replaces whatever job the entry has by one that only reports the refusal. The entry itself is
// dropped when that job's done message arrives and the job is settled.
bool CZROfflineFileMgr::RefuseRecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    RecvEntry* e = LookUpRecv(pElem, pPacket);
    if (!e) return false;
    // A running download stops; a job of its own reports the refusal.
    delete e->pJob;
    auto* job = new CWeakFinal<COfflineFileRecvJob>(this, e->pPacket, static_cast<tag_msg_elem_file*>(pElem), e->pInfo);
    e->pJob = job;
    ArmWatchdog();
    return job->Refuse();
}

// True means that the job was taken on, not that it started well: a failure in Start reaches the
// shell through the state and the callbacks. The entry is listed first because the done message is
// looked up in the list.
bool CZROfflineFileMgr::SendOfflineFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    if (!pPacket || !pElem || pElem->dwKind != MSG_ELEM_FILE) {
        IMLog(1, kMgrModule, "Param is Null");
        return false;
    }
    // This reference belongs to the entry, and DropSend gives it back; the job takes another one
    // for itself.
    pPacket->AddRefRdLock();
    auto* job = new CWeakFinal<COfflineFileSendJob>(this, pPacket, static_cast<tag_msg_elem_file*>(pElem));
    m_send.push_back({pElem, pPacket, job});
    ArmWatchdog();
    job->Start();
    return true;
}

// The job goes first, as it may still be working with the info and the packet. The iterator is
// invalid after this call.
void CZROfflineFileMgr::DropRecv(std::list<RecvEntry>::iterator it) {
    delete it->pJob;
    it->pInfo->UnlockRelease();
    it->pPacket->UnlockRelease();
    m_recv.erase(it);
}

void CZROfflineFileMgr::DropSend(std::list<SendEntry>::iterator it) {
    delete it->pJob;
    it->pPacket->UnlockRelease();
    m_send.erase(it);
}

// A null element cancels every send. Deleting the job stops it without a callback, so the shell
// gets no result for a cancelled file.
bool CZROfflineFileMgr::CancelSendFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket*) {
    if (!pElem) {
        while (!m_send.empty()) DropSend(m_send.begin());
        return true;
    }
    for (auto it = m_send.begin(); it != m_send.end(); ++it)
        if (it->pElem == pElem) {
            DropSend(it);
            return true;
        }
    IMLog(1, kMgrModule, "Recive OfflineFile param is Wrong,No this MsgPack!");
    return false;
}

// FindRecv gives the address of the matching entry; the loop only turns it into the iterator that
// erase needs. Neither the server nor the sender is told, which sets this apart from a refusal.
bool CZROfflineFileMgr::CancelRecvFile(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    if (!pElem) {
        while (!m_recv.empty()) DropRecv(m_recv.begin());
        return true;
    }
    for (auto it = m_recv.begin(); it != m_recv.end(); ++it)
        if (FindRecv(pElem, pPacket) == &*it) {
            DropRecv(it);
            return true;
        }
    IMLog(1, kMgrModule, "Recive OfflineFile param is Wrong,No this MsgPack!");
    return false;
}

int CZROfflineFileMgr::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    auto* rs = dynamic_cast<tag_pt_offlinefile_query_rs*>(pRs);
    auto* rq = dynamic_cast<tag_pt_offlinefile_query_rq*>(pRq);
    if (!rs || !rq) {
        IMLog(1, kMgrModule, "prs or prq is NULL!");
        return 0;
    }
    if (rs->cSubCmd == OFFLINEFILE_SUB_SET_STAT) {
        if (rs->dwResult != 0) IMLog(1, kMgrModule, "set stats Fail!!!");
        return 0;
    }
    if (rs->cSubCmd == OFFLINEFILE_SUB_QUERY) OnQueryReply(rs, rq);
    return 0;
}

// Turns the files of a reply into offers, each a message packet like one from the sender. A file
// found by UUID is offered at once, while the files of a list wait until the last page is in.
void CZROfflineFileMgr::OnQueryReply(tag_pt_offlinefile_query_rs* rs, tag_pt_offlinefile_query_rq* rq) {
    IMLog(2, kMgrModule, "QueryOfflineFile OnResut dwResut[%lu], cSubCmd[%d]", (unsigned long)rs->dwResult,
          int(rs->cSubCmd));
    if (rs->dwResult != 0) return;
    const bool byUuid = rq->cKind == OFFLINEFILE_QUERY_UUID;
    size_t added = 0;
    for (tag_pt_offline_query_file_info* f : rs->files) {
        bool known = false;
        // MD5 and second key together identify a file. As m_recv grows inside the outer loop, a
        // file listed twice in one reply is caught as well.
        for (const RecvEntry& e : m_recv) known = known || (e.pInfo->bufMD5 == f->bufMD5 && e.pInfo->bufKey2 == f->bufKey2);
        if (known) continue;
        // A notice asks only about its own sender's files.
        if (byUuid && f->dwSenderUin != m_dwQueryPeer) {
            IMLog(1, kMgrModule, "QueryOfflineFile file of [%u] for a notice of [%u] ignored", f->dwSenderUin,
                  m_dwQueryPeer);
            continue;
        }
        auto* packet = ZRMSG::tagMsgPacket::CreateInstance();
        packet->uSenderUin = f->dwSenderUin;
        packet->uReceiverUin = m_pEnv->SelfUin();
        packet->dwKind = 0;
        auto* elem = new tag_msg_elem_file();
        // A name from the server is offered only when the file can be
        // written under it, by the rule the receive goes by.
        if (!ReceivedFileName(U8(f->strFileName)).empty())
            elem->strFileName = f->strFileName;
        else
            elem->strFileName = tag_st_stru16(("file_" + HexOf(f->bufMD5)).c_str(), -1);
        elem->dwFileSize = f->dwFileSize;
        packet->AddElem(elem);
        // The reply releases its files when it is destroyed, so the entry needs a reference of its
        // own. The packet's first reference passes to the entry.
        f->AddRefRdLock();
        m_recv.push_back({f, packet, nullptr});
        ++added;
        if (byUuid) {
            m_pEnv->Deliver(packet);
            m_recv.back().bDelivered = true;
            return;
        }
    }
    if (byUuid) return;
    ++m_dwListPages;
    // After page one with 4 files from start 0 the next query starts at 4. Besides the end mark,
    // two things stop the walk: a page with nothing new, as when the server repeats itself, and
    // the page limit.
    if (!rs->cEndOfList && added > 0 && m_dwListPages < kMaxListPages) {
        QueryOfflineFile(nullptr, uint16_t(rq->wStart + rs->files.size()), 0);
        return;
    }
    if (!rs->cEndOfList) IMLog(1, kMgrModule, "QueryOfflineFile list ended after [%u] pages", m_dwListPages);
    DeliverWaiting();
}

void CZROfflineFileMgr::DeliverWaiting() {
    for (RecvEntry& e : m_recv) {
        if (e.bDelivered) continue;
        // Marked before the call, so that a delivery which leads back here does not offer the same
        // file twice.
        e.bDelivered = true;
        m_pEnv->Deliver(e.pPacket);
    }
}

int CZROfflineFileMgr::OnTimeOut(tag_pt_cs_rq*) {
    IMLog(1, kMgrModule, "Query OfflineFilelist TimeOut!");
    return 0;
}

// With 64 files kept, the next one pushes out the oldest, and an answer about that file is then
// ignored as unknown.
void CZROfflineFileMgr::RememberSent(uint32_t dwPeer, const tag_st_str& name, uint32_t dwSize) {
    m_sent.push_back({dwPeer, name.c_str(), dwSize});
    while (m_sent.size() > kMaxSentKept) m_sent.pop_front();
}

// Handles two notices: sub-command 3 tells of a new file and starts a query for it, sub-command 2
// is a contact's answer about a file sent to it. Others are decoded and dropped.
void CZROfflineFileMgr::OnServerCCPushMsg(uint16_t wCCCmd, tag_pt_cs_svrpush*, tag_pt_sysmsg_ccmsg_rs* pMsg) {
    if (wCCCmd != CMD_CC_NOTEOFFLINEFILEQUERY || !pMsg) {
        IMLog(1, kMgrModule, "CCCmd is not CMD_CC_NOTEOFFLINEFILEQUERY,why in here?!");
        return;
    }
    tag_pt_obj* out = nullptr;
    bool ok = m_ccCodec.Decode(pMsg->bufCCBody.pData, pMsg->bufCCBody.dwLen, &out, nullptr);
    auto* notice = dynamic_cast<tag_pt_offline_upload_ccmsg_rq*>(out);
    if (!ok || !notice) {
        IMLog(1, kMgrModule, "OnShakeMsg Decode shakeccmsg Fail");
        // A failed decode may still have made a record, so it is released on this path too.
        if (out) out->UnlockRelease();
        return;
    }
    if (notice->cSubCmd == 3) {
        // With the first query at time 1000, a notice dated 999 is ignored and one dated 1000 is
        // handled.
        if (m_firstQueryTime == 0 || int64_t(pMsg->dwTime) < m_firstQueryTime) {
            IMLog(2, kMgrModule, "OnServerPush before the first query, ignored");
        } else if (notice->bufUUID == g_lastNoticeUUID) {
            IMLog(2, kMgrModule, "On ServerPush is Process!,url[%s]", HexOf(notice->bufUUID).c_str());
        } else {
            // Only the last UUID is remembered, which stops a notice that is repeated directly.
            // The peer must be set before the query, since its reply is checked against it.
            g_lastNoticeUUID = notice->bufUUID;
            m_dwQueryPeer = pMsg->dwFromUin;
            QueryOfflineFile(&notice->bufUUID, 0, 0);
        }
    } else if (notice->cSubCmd == 2) {
        // Only the contact a file went to may say what became of it.
        std::string name = U8(notice->strFileName);
        auto sent = std::find_if(m_sent.begin(), m_sent.end(), [&](const SentFile& s) {
            return s.dwPeer == pMsg->dwFromUin && s.name == name && s.dwSize == notice->dwFileSize;
        });
        if (sent == m_sent.end() || (notice->cStatus != 1 && notice->cStatus != 2)) {
            IMLog(1, kMgrModule, "OnServerPush answer of [%u] about a file not sent to it, ignored", pMsg->dwFromUin);
        } else {
            // Each sent file takes one answer: a repeated one finds nothing and is ignored. A file
            // sent twice to one contact has two entries and can be answered twice.
            m_sent.erase(sent);
            auto* packet = ZRMSG::tagMsgPacket::CreateInstance();
            packet->uSenderUin = pMsg->dwFromUin;
            packet->uReceiverUin = pMsg->dwToUin;
            auto* elem = new tag_msg_elem_file();
            elem->strFileName = notice->strFileName;
            elem->dwFileSize = notice->dwFileSize;
            // Status 1, received, becomes state 3 and status 2, refused, becomes state 4.
            elem->dwState = notice->cStatus == 1 ? 3 : 4;
            packet->AddElem(elem);
            // Goes straight to the shell, without the assistant centre that Deliver would ask
            // first.
            if (IIMNotify* n = m_pEnv->Notify()) n->OnMsgCome(packet);
            packet->UnlockRelease();
        }
    }
    notice->UnlockRelease();
}

void CZROfflineFileMgr::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    if (dwMsg == kMsgRecvJobDone) {
        for (auto it = m_recv.begin(); it != m_recv.end(); ++it) {
            // Both sides are cut to the size of a pointer, so they still agree where that is
            // smaller than the 64-bit serial. A serial that is not found belongs to a job already
            // deleted, and the message is ignored.
            if (!it->pJob || uintptr_t(it->pJob->Serial()) != data) continue;
            // A file received or refused is done with; after a failed
            // download it may be accepted again.
            if (it->pJob->Settled()) {
                DropRecv(it);
            } else {
                delete it->pJob;
                it->pJob = nullptr;
            }
            return;
        }
        return;
    }
    if (dwMsg == kMsgSendJobDone) {
        for (auto it = m_send.begin(); it != m_send.end(); ++it)
            if (it->pJob && uintptr_t(it->pJob->Serial()) == data) {
                DropSend(it);
                return;
            }
        return;
    }
    IMLog(1, kMgrModule, "why in here?!");
}

// One timer serves all jobs. If it cannot be set the flag stays false, and the next job tries
// again.
void CZROfflineFileMgr::ArmWatchdog() {
    if (m_bWatchdog) return;
    m_bWatchdog = ctimer_set(kWatchdogMs, this, kTimerWatchdog, false);
}

void CZROfflineFileMgr::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId == kTimerQuery) {
        // Killed on its first firing, so a delayed query goes out once.
        ctimer_kill(this, kTimerQuery);
        QueryOfflineFile(nullptr, 0, 0);
        return;
    }
    if (dwTimerId != kTimerWatchdog) return;
    // A job that hears nothing any more is ended, so the queue moves on.
    const uint32_t now = os::GetTickCount();
    // The unsigned difference holds across a wrap of the tick counter: last activity at 0xFFFFFFF0
    // and now at 0x10 give 32 ms.
    auto stale = [&](COfflineFileJobBase* j) { return j && uint32_t(now - j->LastActivity()) > kJobIdleTimeOutMs; };
    for (auto it = m_send.begin(); it != m_send.end();) {
        auto next = std::next(it);
        if (stale(it->pJob)) {
            IMLog(1, kMgrModule, "send job timed out");
            // The job is deleted without a chance to report anything, so the manager sets the
            // state and tells the shell in its place.
            auto* elem = static_cast<tag_msg_elem_file*>(it->pElem);
            elem->dwState = 8;
            if (IIMNotify* n = m_pEnv->Notify()) {
                n->OnSendMsgResult(it->pPacket, 0);
                n->OnTransferComplete(it->pPacket, it->pElem, 0);
            }
            DropSend(it);
        }
        it = next;
    }
    // Here only the job goes; the entry stays, so the file can be accepted again.
    for (RecvEntry& e : m_recv) {
        if (!stale(e.pJob)) continue;
        IMLog(1, kMgrModule, "receive job timed out");
        tag_msg_elem* elem = e.pPacket->arElems.v.empty() ? nullptr : e.pPacket->arElems.v[0];
        NotifyTransferComplete(e.pPacket, elem, false);
        delete e.pJob;
        e.pJob = nullptr;
    }
    // The timer runs on while a send entry or a receive job is left. Offers that merely wait to be
    // accepted do not keep it alive, and ArmWatchdog sets it again for the next job.
    bool any = !m_send.empty();
    for (const RecvEntry& e : m_recv) any = any || e.pJob;
    if (!any) {
        ctimer_kill(this, kTimerWatchdog);
        m_bWatchdog = false;
    }
}

void CZROfflineFileMgr::NotifyTransferStart(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferStart(pPacket, pElem);
}

void CZROfflineFileMgr::NotifyTransferProgress(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, uint32_t dwTotal,
                                               uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) {
    if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferProgress(pPacket, pElem, dwTotal, dwDone, dwStart, dwSpeed);
}

void CZROfflineFileMgr::NotifyTransferComplete(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem, bool bSuccess) {
    if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferComplete(pPacket, pElem, bSuccess ? 1 : 0);
}

// The lambda makes Init part of the one-time construction, so no caller gets a manager that is not
// yet registered for notices.
CZROfflineFileMgr* GetOfflineFileMgr() {
    static CZROfflineFileMgr* mgr = [] {
        auto* m = new CWeakFinal<CZROfflineFileMgr>(GetEngineOfflineFileEnv());
        m->Init();
        return m;
    }();
    return mgr;
}

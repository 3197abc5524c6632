/*
 * Sends and fetches voice clips, one at a time in each direction. A centre queues clips and gives
 * the front one to a job, which reports back through posted messages marked with its serial; the
 * centre's OnMsg then ends the job, notifies the result and starts the next clip. Sending needs a
 * ticket, an upload request, the upload itself and a closing request. Receiving has two stages: a
 * pushed notice is delivered as a message and its server remembered, and the download waits for
 * RecvTalk. Queue and jobs are used without a lock here, so transfer threads only post.
 */
#include "engine/transfer/pushtotalk.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/md5.h"
#include "engine/base/utils.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/extcmd.h"
#include "engine/transfer/httpresponse.h"
#include "engine/transfer/recvfile.h"
#include "engine/transfer/mediaenv.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kSendCentreModule = "PushToTalkCenter";
constexpr const char* kSendJobModule = "CPushToTalkSendJob";
constexpr const char* kRecvCentreModule = "CPushToTalkRecvCenter";
constexpr const char* kRecvJobModule = "PushToTalkRecvJob";
// A voice clip is short: its download may be at most this large.
constexpr uint32_t kMaxClipBytes = 4u << 20;
// Limits how long a transfer thread keeps retrying to post its result when the queue stays full.
constexpr int kMustPostTries = 2000;
// How many announced clips the receive centre remembers a server for; beyond that the oldest is
// dropped.
constexpr size_t kMaxServersKept = 256;
// The one failure value a send job posts; the finer code goes to the log only.
constexpr uint32_t kResultFailed = 8;

// Shared by send and receive jobs, so a serial names one job across both centres.
std::atomic<uint64_t> g_u64NextSerial{0};

std::string U8(const tag_st_stru16& s) { return s.IsEmpty() ? std::string() : std::string(tag_st_str(s).c_str()); }

// Accepts both kinds of separator: "a\b/c.amr" gives "c.amr". A path that ends in a separator
// gives an empty name.
std::string Leaf(const std::string& path) {
    size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

struct ProgressPayload : CMsgPayload {
    uint64_t serial = 0;
    // Total, done, start and speed, in that order; CTalkQueue::Progress reads them back by the
    // same positions.
    uint32_t v[4] = {};
};

}  // namespace

// Turns a receiver's code into the job's result. Only 0 maps to 0, so a failure cannot pass for
// success; codes not listed, such as 7, become 15, the value PushToTalkRecvJob::Start also posts
// for its own failures.
uint32_t MapOfflineRecvResult(uint32_t dwCode) {
    switch (dwCode) {
    case 0: return 0;
    case 1: return 7;
    case 2: return 8;
    case 3: return 9;
    case 4: return 11;
    case 5: case 6: case 9: case 12: return 10;
    case 8: return 13;
    case 10: return 14;
    case 11: return 2;
    default: return 15;
    }
}

// The announced name comes from the other side, so it is cut to its leaf and checked before use.
// If it fails the check, a name is built from the MD5 of the file key, so the same key gives the
// same name again.
std::string SafeClipName(const std::string& announced, const tag_st_stru16& fileKey) {
    std::string name = Leaf(announced);
    if (IsSafeFileName(name.c_str(), uint32_t(name.size()))) return name;
    std::string key = U8(fileKey);
    uint8_t d[16];
    MD5Digest(d, key.data(), uint32_t(key.size()));
    return "clip-" + http::HexUpper(d, 8) + ".amr";
}

// ---- jobs ----

// The transfer thread's sink: completion and progress are posted to the
// centre; nothing of the job is touched on the transfer thread. Made as
// CWeakFinal: the transfer calls it through its safe face.
class CTalkJobBase::CThreadSink : public COfflineSenderSinkSafe, public COfflineReceiverSinkSafe {
public:
    // The reference on the centre keeps the post target alive as long as the sink. doneMsg decides
    // who handles completion: TALK_MSG_SENT goes on to the send job's OnSent, TALK_MSG_RESULT ends
    // a receive job.
    CThreadSink(CMsgProc* centre, uint64_t serial, uint32_t doneMsg)
        : m_pCentre(centre), m_u64Serial(serial), m_dwDoneMsg(doneMsg) {
        m_pCentre->AddRef();
    }
    ~CThreadSink() override { m_pCentre->Release(); }
    // An upload's code is passed on unmapped, because OnSent compares it with OFFLINE_OK.
    void OnComplete(uint32_t dwCode) override { Post(dwCode); }
    // A download's code is mapped here, since the centre takes it as the final result. The path is
    // left out; the centre asks the job's MovedPath for it later.
    void OnComplete(uint32_t dwCode, const tag_st_str&) override { Post(MapOfflineRecvResult(dwCode)); }
    void OnProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) override {
        auto p = std::make_unique<ProgressPayload>();
        p->serial = m_u64Serial;
        p->v[0] = dwTotal;
        p->v[1] = dwDone;
        p->v[2] = dwStart;
        p->v[3] = dwSpeed;
        // The payload's ownership goes with the post, and a failed post is not retried: a missed
        // progress report does no harm.
        cmsg_post_owned(TALK_MSG_PROGRESS, std::move(p), 0, m_pCentre);
    }

private:
    void Post(uint32_t dwCode) {
        // A result must not be lost to a full queue.
        for (int i = 0; i < kMustPostTries; ++i) {
            // Carries the serial rather than a job pointer: the job may be deleted before the
            // message is handled, and a stale serial simply finds nothing. The code is cut to 16
            // bits.
            if (cmsg_post(m_dwDoneMsg, uintptr_t(m_u64Serial), uint16_t(dwCode), m_pCentre)) return;
            os::RealSleep(5);
        }
        IMLog(1, kSendJobModule, "transfer result [%u] could not be posted", dwCode);
    }
    CMsgProc* m_pCentre;
    const uint64_t m_u64Serial;
    const uint32_t m_dwDoneMsg;
};

CTalkJobBase::CTalkJobBase(IMediaTransferEnv* pEnv, tag_msg_elem_talk* pElem, ZRMSG::tagMsgPacket* pPacket,
                           CMsgProc* pCentre)
    : m_pEnv(pEnv), m_pElem(pElem), m_pPacket(pPacket), m_pCentre(pCentre),
      m_u64Serial(g_u64NextSerial.fetch_add(1) + 1) {
    // Holds the packet, read-locked, for the job's whole life; the destructor undoes both. The
    // element is kept as a plain pointer without a hold of its own.
    if (m_pPacket) m_pPacket->AddRefRdLock();
    if (m_pCentre) m_pCentre->AddRef();
}

CTalkJobBase::~CTalkJobBase() {
    if (m_pPacket) m_pPacket->UnlockRelease();
    if (m_pCentre) m_pCentre->Release();
}

// The job owns the sink and hands the transfer a plain pointer, so the sink has to live as long as
// the sender or receiver that calls it. A second call would destroy the first sink.
CTalkJobBase::CThreadSink* CTalkJobBase::NewThreadSink(uint32_t dwDoneMsg) {
    m_pThreadSink = std::make_unique<CWeakFinal<CThreadSink>>(m_pCentre, m_u64Serial, dwDoneMsg);
    return m_pThreadSink.get();
}

// The first result wins and later calls do nothing. It is posted rather than told to the centre
// directly because the centre deletes the job on receiving it, which must not happen inside one of
// the job's own methods.
void CTalkJobBase::PostResult(uint32_t dwCode) {
    if (m_bPosted || !m_pCentre) return;
    m_bPosted = true;
    if (!cmsg_post(TALK_MSG_RESULT, uintptr_t(m_u64Serial), uint16_t(dwCode), m_pCentre))
        IMLog(1, kSendJobModule, "job result [%u] could not be posted", dwCode);
}

// ---- send job ----

uint32_t CPushToTalkSendJob::NextSequence() {
    // Starts at a random value below 32768 on first use, then counts up by one across all send
    // jobs.
    static std::atomic<uint32_t> next{GetRandom() & 0x7FFF};
    return next.fetch_add(1);
}

CPushToTalkSendJob::~CPushToTalkSendJob() {
    // The sender goes first: if its Start failed, the file is still the job's and is closed only
    // once the sender is gone.
    m_pSender.reset();
    if (m_fp) std::fclose(m_fp);
}

void CPushToTalkSendJob::Stop() {
    if (m_pSender) m_pSender->Stop();
}

bool CPushToTalkSendJob::OpenFile() {
    m_fp = FOpenUTF8(m_strPath.c_str(), "rb");
    int64_t size = m_fp ? GetFileSize(m_fp) : 0;
    // The size must be at least 1 and below 4 MiB: 4194303 bytes pass, 4194304 do not. On refusal
    // m_fp is set back to null so that the destructor does not close the file a second time.
    if (!m_fp || size < 1 || size >= int64_t(kMaxClipBytes)) {
        IMLog(1, kSendJobModule, "SendFile Open file fail [%s]", m_strPath.c_str());
        if (m_fp) std::fclose(m_fp);
        m_fp = nullptr;
        return false;
    }
    m_dwFileSize = uint32_t(size);
    return true;
}

// Checks the clip and asks the server for an upload place; the work goes on in OnReply or
// OnTimeOut. Each failure has already posted its result when false is returned, so the caller need
// not act on it.
bool CPushToTalkSendJob::Start(const tag_st_buf& ticket) {
    if (ticket.IsEmpty() || !m_pPacket || !m_pElem || m_pElem->strPath.IsEmpty()) {
        Finish(5);
        return false;
    }
    m_strPath = tag_st_str(m_pElem->strPath);
    if (!OpenFile()) {
        Finish(7);
        return false;
    }
    // This digest serves twice: in the request, and in OnReply as the file key of the upload.
    GetFileMD5(m_fp, m_md5);
    std::string name = Leaf(m_strPath.c_str());
    m_strName = tag_st_stru16(name.c_str(), -1);
    auto* rq = tag_pt_talk_rq::CreateInstance();
    rq->wCmd = CMD_CS_PUSHTOTALK;
    rq->cSubCmd = PUSHTOTALK_SUB_UPLOAD;
    rq->dwSenderUin = uint32_t(m_pPacket->uSenderUin);
    rq->dwReceiverUin = uint32_t(m_pPacket->uReceiverUin);
    rq->dwSequence = NextSequence();
    rq->bufSignature = ticket;
    rq->dwFileSize = m_dwFileSize;
    rq->bufMD5.Assign(m_md5, 16);
    rq->strFileName = m_strName;
    IZRCSSender* sender = m_pEnv->Sender();
    // The job itself is the reply sink, both for this request and for the closing one in OnSent.
    bool sent = sender && sender->SendData(rq, &m_codec, this);
    rq->UnlockRelease();
    IMLog(2, kSendJobModule, "离线文件上传任务开始了\t文件大小：%u\t文件名:%s bRet[%d]", m_dwFileSize, name.c_str(),
          int(sent));
    if (!sent) {
        Finish(1);
        return false;
    }
    return true;
}

// Receives the replies to both requests and tells them apart by cSubCmd. An upload reply starts
// the transfer; a reply with any other sub-command and result 0 completes the job.
int CPushToTalkSendJob::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq*) {
    auto* rs = dynamic_cast<tag_pt_talk_rs*>(pRs);
    // Once a result is posted the job is only waiting to be deleted, so late replies are dropped.
    if (!rs || m_bPosted) return 0;
    IMLog(2, kSendJobModule, "OnReply dwRetCode[%u] cFileExist[%d]", rs->dwResult, int(rs->cFileExists));
    if (rs->dwResult != 0) {
        Finish(20);
        return 0;
    }
    if (rs->cSubCmd != PUSHTOTALK_SUB_UPLOAD) {
        Finish(0);
        return 0;
    }
    if (m_bUploading) return 0;  // a repeated reply starts nothing more
    m_bUploading = true;
    if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferStart(m_pPacket, m_pElem);
    OfflineSendRequestInfo info;
    info.dwFileSize = m_dwFileSize;
    info.bufFileKey.Assign(m_md5, 16);
    info.bufUKey = rs->bufUKey;
    // Converts from host to network byte order: on a little-endian machine 0x0A000001 becomes
    // 0x0100000A. The port is passed on as it came.
    info.dwServerIP = htonl(rs->dwServerIP);
    info.wServerPort = rs->wServerPort;
    info.dwBlockSize = rs->dwBlockSize;
    // Kept for later: OnSent returns it to the server, and Finish writes it into the element on
    // success.
    m_strFileKey = rs->strFileKey;
    m_pSender = std::make_unique<COfflineSender>();
    // If this fails, m_fp remains the job's and its destructor closes it.
    if (!m_pSender->Start(m_fp, info, NewThreadSink(TALK_MSG_SENT))) {
        Finish(17);
        return 0;
    }
    m_fp = nullptr;  // the sender's now
    return 0;
}

// Covers either request, so a clip whose data was fully uploaded still fails when the closing
// request gets no answer.
int CPushToTalkSendJob::OnTimeOut(tag_pt_cs_rq*) {
    if (m_bPosted) return 0;
    IMLog(1, kSendJobModule, "OnTimeOut");
    Finish(1);
    return 0;
}

// Called from the centre's OnMsg, not on the transfer thread. A good upload does not finish the
// job yet: the server is first told that the data is there, and its reply to that leads to
// Finish(0).
void CPushToTalkSendJob::OnSent(uint32_t dwCode) {
    if (m_bPosted) return;
    if (dwCode != OFFLINE_OK) {
        IMLog(1, kSendJobModule, "upload fail code[%u] server[%u]", dwCode, m_pSender ? m_pSender->ServerCode() : 0);
        Finish(17);
        return;
    }
    auto* rq = tag_pt_talk_rq::CreateInstance();
    rq->wCmd = CMD_CS_PUSHTOTALK;
    rq->cSubCmd = PUSHTOTALK_SUB_UPLOAD_DONE;
    rq->dwReceiverUin = uint32_t(m_pPacket->uReceiverUin);
    // The clip's name only: the sender's folders stay private.
    rq->strFileName = m_strName;
    rq->strSecond = m_strFileKey;
    IZRCSSender* sender = m_pEnv->Sender();
    bool sent = sender && sender->SendData(rq, &m_codec, this);
    rq->UnlockRelease();
    if (!sent) Finish(1);
}

// Ends the job once. On success the element gets its size and file key before the post, so they
// are in place when the centre notifies the result. A failure code such as 17 is logged, but the
// centre receives 8.
void CPushToTalkSendJob::Finish(uint32_t dwCode) {
    if (m_bPosted) return;
    if (dwCode == 0 && m_pElem) {
        m_pElem->dwValue = m_dwFileSize;
        m_pElem->strFileKey = m_strFileKey;
    }
    if (dwCode != 0) IMLog(1, kSendJobModule, "send talk fail code[%u]", dwCode);
    PostResult(dwCode == 0 ? 0 : kResultFailed);
}

// ---- receive job ----

PushToTalkRecvJob::~PushToTalkRecvJob() { m_pReceiver.reset(); }

// The clip's real path if a file of the wanted name already existed, else empty. It reads the
// receiver, so it has to be asked before EndJob deletes the job.
std::string PushToTalkRecvJob::MovedPath() const {
    return m_pReceiver && m_pReceiver->Result() == OFFLINE_OK && m_pReceiver->Existed() ? m_pReceiver->ResultPath()
                                                                                          : std::string();
}

void PushToTalkRecvJob::Stop() {
    if (m_pReceiver) m_pReceiver->Stop();
}

// An empty finalPath is how StartRecvTalk hands over a refused clip: the job posts failure 15, and
// the clip ends along the same path as any other.
bool PushToTalkRecvJob::Start(uint32_t dwServerIP, uint16_t wServerPort, const std::string& finalPath) {
    if (!m_pElem || !m_pPacket || !m_pCentre || finalPath.empty()) {
        IMLog(1, kRecvJobModule, "Start, param is missing");
        PostResult(15);
        return false;
    }
    OfflineRecvRequestInfo info;
    // The size is not known beforehand, so the limit on the next line is what bounds the download.
    info.bFileSizeKnown = false;
    info.dwMaxFileSize = kMaxClipBytes;
    info.bufRKey = m_pElem->bufRecvKey;
    info.bufMD5 = m_pElem->bufFileMD5;
    info.dwServerIP = htonl(dwServerIP);
    info.wServerPort = wServerPort;
    info.strFinalPath = tag_st_str(finalPath.c_str());
    // A temporary file of this job's own (two clips of one name at once write two).
    const std::string tmp = MakeReceiveTempFile(finalPath, ".oftmp");
    m_pReceiver = std::make_unique<COfflineReceiver>();
    // Unlike an upload, the sink's message here is the job's final result, hence TALK_MSG_RESULT.
    if (!m_pReceiver->Start(info, NewThreadSink(TALK_MSG_RESULT), tag_st_str(tmp.c_str()))) {
        // Nothing will come from the receiver: the job ends here.
        m_pThreadSink.reset();
        PostResult(15);
        return false;
    }
    // The receiver posts the result.
    m_bPosted = true;
    return true;
}

// ---- the centres' queue ----

bool CTalkQueue::Push(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    // The kind check is what makes the cast to tag_msg_elem_talk below valid, and the later casts
    // of queued elements as well.
    if (!pElem || !pPacket || pElem->dwKind != MSG_ELEM_TALK) return false;
    // The entry owns this reference until Pop, Cancel or Clear takes the entry out.
    pPacket->AddRefRdLock();
    m_entries.push_back({static_cast<tag_msg_elem_talk*>(pElem), pPacket});
    return true;
}

// Passes the entry's packet reference to the caller, who must call UnlockRelease once a job holds
// its own or the clip has been reported.
bool CTalkQueue::Pop(Entry& out) {
    if (m_entries.empty()) return false;
    out = m_entries.front();
    m_entries.pop_front();
    return true;
}

// Stops the running job if it carries the element, then also removes the first waiting entry for
// it. No result is notified, and starting the next clip is left to the centre.
void CTalkQueue::Cancel(tag_msg_elem* pElem) {
    if (pJob && pJob->Elem() == pElem) StopJob();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->pElem != pElem) continue;
        it->pPacket->UnlockRelease();
        // The erase invalidates the iterator, so the loop must end here.
        m_entries.erase(it);
        return;
    }
}

void CTalkQueue::StopJob() {
    if (!pJob) return;
    // The transfer is stopped before the job, and with it the sink the transfer reports to, is
    // deleted.
    pJob->Stop();
    delete pJob;
    pJob = nullptr;
}

void CTalkQueue::Clear() {
    StopJob();
    for (Entry& e : m_entries) e.pPacket->UnlockRelease();
    m_entries.clear();
}

// Guards against late messages: if job 7 was cancelled and job 8 is running, a message with serial
// 7 yields null and is ignored.
CTalkJobBase* CTalkQueue::JobOf(uint64_t u64Serial) const {
    return pJob && pJob->Serial() == u64Serial ? pJob : nullptr;
}

void CTalkQueue::Progress(IMediaTransferEnv* pEnv, uintptr_t data) const {
    if (!data) return;
    // The message carries a CMsgPayload pointer, so the cast goes through that base first. The
    // payload is only read here, not freed.
    auto* p = static_cast<ProgressPayload*>(reinterpret_cast<CMsgPayload*>(data));
    if (CTalkJobBase* job = JobOf(p->serial))
        if (IIMNotify* n = pEnv->Notify())
            n->OnTransferProgress(job->Packet(), job->Elem(), p->v[0], p->v[1], p->v[2], p->v[3]);
}

// Needs a running job. An extra packet reference is taken before the job is deleted, because the
// job's destructor gives up its own; the caller must release it after notifying.
void CTalkQueue::EndJob(ZRMSG::tagMsgPacket*& pPacket, tag_msg_elem*& pElem) {
    pPacket = pJob->Packet();
    pElem = pJob->Elem();
    pPacket->AddRefRdLock();
    StopJob();
}

namespace {
constexpr uint32_t kTimerTicket = 1;
}  // namespace

// ---- send centre ----

CPushToTalkSendCenter::CPushToTalkSendCenter(IMediaTransferEnv* pEnv)
    : m_pEnv(pEnv ? pEnv : GetEngineMediaTransferEnv()) {}

CPushToTalkSendCenter::~CPushToTalkSendCenter() {
    // The timer and a pending signature update both refer to this object, so they are withdrawn
    // before the queue is emptied.
    ctimer_kill(this, kTimerTicket);
    if (m_bWaitingTicket) m_pEnv->CancelUpdateSignature(this);
    CancelAll();
}

// True means the clip was accepted, not sent; the outcome comes later through NotifySendResult.
bool CPushToTalkSendCenter::SendTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    if (!m_queue.Push(pElem, pPacket)) return false;
    StartSendTalk(false);
    return true;
}

bool CPushToTalkSendCenter::CancelSendTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    if (!pElem || !pPacket) return false;
    m_queue.Cancel(pElem);
    // Cancelling the running clip frees the slot, so the next one starts here. With a job still
    // running nothing needs starting.
    if (!m_queue.pJob) StartSendTalk(false);
    return true;
}

// A ticket wait in progress is not ended; its answer works on whatever is queued by then.
void CPushToTalkSendCenter::CancelAll() { m_queue.Clear(); }

// Starts the front clip if no job runs and no ticket is awaited. bSecondTry says that an update
// was already tried for this clip. With two clips and no ticket to be had, the first waits for an
// update, fails on the second try, and the flag is reset so that the second clip asks for an
// update of its own.
void CPushToTalkSendCenter::StartSendTalk(bool bSecondTry) {
    while (m_queue.Size() && !m_queue.pJob && !m_bWaitingTicket) {
        tag_st_buf ticket;
        CTalkQueue::Entry e;
        // An empty ticket is no ticket: it would only be refused.
        if (m_pEnv->GetCachedTicket(ticket, TICKET_SIG17) && !ticket.IsEmpty()) {
            m_queue.Pop(e);
            auto* job = new CWeakFinal<CPushToTalkSendJob>(m_pEnv, e.pElem, e.pPacket, GetSafeProc());
            e.pPacket->UnlockRelease();  // the job holds its own
            m_queue.pJob = job;
            // The return value can be ignored: a failed start posts TALK_MSG_RESULT, and OnMsg
            // then clears the job and moves on.
            job->Start(ticket);
            return;
        }
        if (!bSecondTry) {
            IMLog(2, kSendCentreModule, "StartSendTalk first to GetSignature....");
            // Flag and timer are set before the update is requested, because the answer may come
            // from inside that call. OnUpdateSignature has then cleared the flag, and the test of
            // it below keeps the same answer from being handled twice.
            m_bWaitingTicket = true;
            ctimer_set(kSignatureWaitMs, this, kTimerTicket, true);
            if (!m_pEnv->UpdateSignature(this) && m_bWaitingTicket) {
                // Refused without telling this sink: treat it as the answer.
                ctimer_kill(this, kTimerTicket);
                m_bWaitingTicket = false;
                bSecondTry = true;
                continue;
            }
            return;
        }
        IMLog(1, kSendCentreModule, "StartSendTalk GetSignature fail,Send Talk Fail");
        m_queue.Pop(e);
        // Notified while the queue's packet reference is still held; it is released only
        // afterwards.
        NotifySendResult(false, e.pElem, e.pPacket);
        e.pPacket->UnlockRelease();
        bSecondTry = false;
    }
}

// The success flag is not used: StartSendTalk asks the cache again, and finding a ticket there or
// not decides. An answer nobody waits for is ignored.
void CPushToTalkSendCenter::OnUpdateSignature(bool) {
    if (!m_bWaitingTicket) return;
    m_bWaitingTicket = false;
    ctimer_kill(this, kTimerTicket);
    StartSendTalk(true);
}

void CPushToTalkSendCenter::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId != kTimerTicket || !m_bWaitingTicket) return;
    // The update never answered: the waiting clip fails as without a ticket.
    IMLog(1, kSendCentreModule, "StartSendTalk GetSignature did not answer");
    // Withdrawn so that a late answer cannot be taken for the reply to a later clip's request.
    m_pEnv->CancelUpdateSignature(this);
    m_bWaitingTicket = false;
    StartSendTalk(true);
}

// Sends two notices in order: the end of the element's transfer, then the result of the whole
// message.
void CPushToTalkSendCenter::NotifySendResult(bool bSuccess, tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    IMLog(2, kSendCentreModule, "NotifySendResult bSuc[%d]", int(bSuccess));
    IIMNotify* n = m_pEnv->Notify();
    if (!n) return;
    n->OnTransferComplete(pPacket, pElem, bSuccess ? 1 : 0);
    n->OnSendMsgResult(pPacket, bSuccess ? 1 : 0);
}

void CPushToTalkSendCenter::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) {
    // Has to be sorted out first: data is a payload pointer in this message and a job serial in
    // the others.
    if (dwMsg == TALK_MSG_PROGRESS) {
        m_queue.Progress(m_pEnv, data);
        return;
    }
    // This queue is filled with send jobs only, so the downcast holds.
    auto* job = static_cast<CPushToTalkSendJob*>(m_queue.JobOf(uint64_t(data)));
    if (!job) return;
    if (dwMsg == TALK_MSG_SENT) {
        job->OnSent(wValue);
        return;
    }
    if (dwMsg != TALK_MSG_RESULT) return;
    ZRMSG::tagMsgPacket* packet = nullptr;
    tag_msg_elem* elem = nullptr;
    // The slot must be empty before StartSendTalk below, which starts nothing while a job is set.
    // Packet and element stay usable for the notice through the reference EndJob took.
    m_queue.EndJob(packet, elem);
    NotifySendResult(wValue == 0, elem, packet);
    packet->UnlockRelease();
    StartSendTalk(false);
}

// ---- receive centre ----

CPushToTalkRecvCenter::CPushToTalkRecvCenter(IMediaTransferEnv* pEnv)
    : m_pEnv(pEnv ? pEnv : GetEngineMediaTransferEnv()) {
    m_pEnv->RegisterSysMsgSink(SYSMSG_PUSHTOTALK, this);
}

CPushToTalkRecvCenter::~CPushToTalkRecvCenter() { CancelAll(); }

// Returns an empty string when there is no global path; callers treat that as having no place to
// store the clip. The folder is not created here.
std::string CPushToTalkRecvCenter::AudioFolder() {
    tag_st_str base;
    if (!m_pEnv->GlobalPath(base) || base.IsEmpty()) return std::string();
    return std::string(base.c_str()) + "/Audio";
}

// Tries the plain name, then up to 999 alternatives, and returns empty if none is free. The name
// is not reserved, so it may be taken before the download ends; MovedPath covers that case.
std::string CPushToTalkRecvCenter::FreePath(const std::string& folder, const std::string& name) {
    std::string path = folder + "/" + name;
    if (!IsFileExist(path.c_str())) return path;
    // The name the receiver itself falls back on when this one is taken by then.
    for (unsigned i = 1; i < 1000; ++i) {
        const std::string alt = AlternativeFileName(folder + "/" + name, i);
        if (alt.empty()) break;
        if (!IsFileExist(alt.c_str())) return alt;
    }
    return std::string();
}

// Turns a pushed notice into a message with one voice element and delivers it. Nothing is
// downloaded yet: the element holds the keys and the planned path, and m_servers the address, for
// a later RecvTalk.
void CPushToTalkRecvCenter::OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) {
    if (wSubCmd != SYSMSG_PUSHTOTALK || !pMsg) return;
    tag_pt_obj* out = nullptr;
    bool ok = m_codec.Decode(pMsg->bufPayload.pData, pMsg->bufPayload.dwLen, &out, nullptr);
    auto* rs = dynamic_cast<tag_pt_talk_rs*>(out);
    if (!ok || !rs || rs->cSubCmd != PUSHTOTALK_SUB_PUSH) {
        IMLog(1, kRecvCentreModule, "DeCode Talk Error!");
        // An object may be there even when the checks failed, for instance one of another type, so
        // it is released on this path too.
        if (out) out->UnlockRelease();
        return;
    }
    std::string folder = AudioFolder();
    std::string name = SafeClipName(U8(rs->strClipPath), rs->strFileKey);
    std::string path = folder.empty() ? std::string() : FreePath(folder, name);
    if (path.empty()) {
        IMLog(1, kRecvCentreModule, "no place for the clip [%s]", name.c_str());
        out->UnlockRelease();
        return;
    }
    ZRMSG::tagMsgPacket* packet = ZRMSG::tagMsgPacket::CreateInstance();
    packet->uSenderUin = pMsg->dwFromUin;
    packet->uReceiverUin = m_pEnv->SelfUin();
    auto* elem = new tag_msg_elem_talk();
    elem->strPath = tag_st_stru16(path.c_str(), -1);
    elem->strFileKey = rs->strFileKey;
    elem->bufFileMD5 = rs->bufSecond;
    elem->bufRecvKey = rs->bufUKey;
    packet->AddElem(elem);
    std::string key = U8(rs->strFileKey);
    // Map and order list hold the same keys. A repeated key gets the newer server but keeps its
    // old place in the order.
    if (!m_servers.count(key)) m_serverOrder.push_back(key);
    m_servers[key] = Server{rs->dwServerIP, rs->wServerPort};
    // The 257th key pushes out the oldest one. StartRecvTalk then finds no server for that clip
    // and fails it.
    while (m_serverOrder.size() > kMaxServersKept) {
        m_servers.erase(m_serverOrder.front());
        m_serverOrder.pop_front();
    }
    out->UnlockRelease();
    // Comes after the server is stored, so that RecvTalk would already find it if called during
    // delivery.
    m_pEnv->Deliver(packet);
    packet->UnlockRelease();
}

bool CPushToTalkRecvCenter::RecvTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    if (!m_queue.Push(pElem, pPacket)) return false;
    StartRecvTalk();
    return true;
}

bool CPushToTalkRecvCenter::CancelRecvTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    if (!pElem || !pPacket) return false;
    m_queue.Cancel(pElem);
    if (!m_queue.pJob) StartRecvTalk();
    return true;
}

void CPushToTalkRecvCenter::CancelAll() { m_queue.Clear(); }

// Starts the front clip if the slot is free. Refused clips also become a job, started with an
// empty path, so that their failure reaches OnMsg like any other result and the queue moves on.
void CPushToTalkRecvCenter::StartRecvTalk() {
    CTalkQueue::Entry e;
    if (m_queue.pJob || !m_queue.Pop(e)) return;
    auto* job = new PushToTalkRecvJob(m_pEnv, e.pElem, e.pPacket, GetSafeProc());
    // The job took its own reference in its constructor, and that one keeps the packet while e is
    // read below.
    e.pPacket->UnlockRelease();
    m_queue.pJob = job;
    // The clip is written only into the Audio folder, under a safe name.
    std::string folder = AudioFolder();
    // Only the leaf of the element's path counts: "/tmp/x.amr" is still written as x.amr in the
    // Audio folder.
    std::string name = Leaf(U8(e.pElem->strPath));
    auto server = m_servers.find(U8(e.pElem->strFileKey));
    std::string path;
    if (!folder.empty() && IsSafeFileName(name.c_str(), uint32_t(name.size())) && server != m_servers.end()) {
        CreateDirUTF8(folder.c_str());
        path = folder + "/" + name;
    } else {
        IMLog(1, kRecvCentreModule, "RecvTalk: unknown clip or unsafe name refused");
    }
    // For an unknown clip this is an empty address; it goes unused, as path is empty too and Start
    // refuses first.
    const Server s = server == m_servers.end() ? Server{} : server->second;
    job->Start(s.dwIP, s.wPort, path);
}

void CPushToTalkRecvCenter::NotifyRecvResult(bool bSuccess, tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    IMLog(2, kRecvCentreModule, "NotifyRecvResult bSuc[%d]", int(bSuccess));
    if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferComplete(pPacket, pElem, bSuccess ? 1 : 0);
}

void CPushToTalkRecvCenter::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) {
    if (dwMsg == TALK_MSG_PROGRESS) {
        m_queue.Progress(m_pEnv, data);
        return;
    }
    if (dwMsg != TALK_MSG_RESULT || !m_queue.JobOf(uint64_t(data))) return;
    // Read before EndJob, which deletes the job and its receiver.
    const std::string moved = wValue == 0 ? static_cast<PushToTalkRecvJob*>(m_queue.pJob)->MovedPath() : std::string();
    ZRMSG::tagMsgPacket* packet = nullptr;
    tag_msg_elem* elem = nullptr;
    m_queue.EndJob(packet, elem);
    // A file of the clip's name came first: the element names where the clip is.
    if (!moved.empty() && elem) static_cast<tag_msg_elem_talk*>(elem)->strPath = tag_st_stru16(moved.c_str(), -1);
    NotifyRecvResult(wValue == 0, elem, packet);
    packet->UnlockRelease();
    StartRecvTalk();
}

// ---- the dispatcher's faces ----

CTalkSendCentreFace::CTalkSendCentreFace(IMediaTransferEnv* pEnv)
    : m_pCentre(std::make_unique<CWeakFinal<CPushToTalkSendCenter>>(pEnv)) {}
CTalkSendCentreFace::~CTalkSendCentreFace() = default;
bool CTalkSendCentreFace::Send(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    // False means a null argument or an element that is not a voice clip; nothing was queued then.
    return m_pCentre->SendTalk(pElem, pPacket);
}
bool CTalkSendCentreFace::CancelSend(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    return m_pCentre->CancelSendTalk(pElem, pPacket);
}
void CTalkSendCentreFace::CancelAll() { m_pCentre->CancelAll(); }

CTalkRecvCentreFace::CTalkRecvCentreFace(IMediaTransferEnv* pEnv)
    : m_pCentre(std::make_unique<CWeakFinal<CPushToTalkRecvCenter>>(pEnv)) {}
CTalkRecvCentreFace::~CTalkRecvCentreFace() = default;
bool CTalkRecvCentreFace::Recv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    return m_pCentre->RecvTalk(pElem, pPacket);
}
bool CTalkRecvCentreFace::CancelRecv(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
    return m_pCentre->CancelRecvTalk(pElem, pPacket);
}
// Clips dropped this way get no result notice: the queue only stops the job and releases the
// packets.
void CTalkRecvCentreFace::CancelAll() { m_pCentre->CancelAll(); }

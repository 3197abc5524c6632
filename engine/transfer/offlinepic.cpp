/*
 * Uploads and downloads the pictures of buddy messages through a server, one at a time in each
 * direction. A centre's inner core queues entries, and its Pump starts a job for the front one.
 * The job sends one client/server request through the codec, and the reply gives it the server and
 * key for an HTTP transfer. HTTP results come back to the job as posted messages; the job posts
 * its own result to the centre, which deletes the job, notifies and pumps again. Serial numbers
 * tie a posted result to its job, and counted packet references keep the message alive between
 * these steps.
 */
#include "engine/transfer/offlinepic.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/transfer/recvfile.h"

namespace {

constexpr const char* kSendCentreModule = "offlinePicCenter";
constexpr const char* kRecvCentreModule = "OfflinePicRecvCenter";
// A picture whose size was not announced may be at most this large.
constexpr uint32_t kMaxUnannouncedBytes = 16u << 20;

// One counter for uploads and one for downloads, each from a random start.
uint32_t NextCounter(std::atomic<uint32_t>& c, std::atomic<bool>& seeded) {
    // The exchange lets one caller plant the random start. fetch_add returns the former value,
    // hence the + 1: a start of 41 gives 42, then 43.
    if (!seeded.exchange(true)) c = GetRandom();
    return c.fetch_add(1) + 1;
}
std::atomic<uint32_t> g_upCounter{0}, g_downCounter{0};
std::atomic<bool> g_upSeeded{false}, g_downSeeded{false};

// Writes a two-byte length and then the bytes, so a 16-byte digest takes 18 bytes. More than 65535
// bytes fails before anything is written; a length of 0 writes the length alone, and p may then be
// null.
bool PutBlob16(CCommPack& w, const void* p, uint32_t n) {
    return n <= 0xFFFF && w.AddWord(uint16_t(n), true) && (n == 0 || w.AddBuf(p, n));
}
bool PutBlob16(CCommPack& w, const tag_st_buf& b) { return PutBlob16(w, b.pData, b.dwLen); }

bool GetBlob16(CCommPack& r, tag_st_buf& out) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!r.GetLenBufPtr(p, n, 2, true)) return false;
    // Cleared first, so an empty blob leaves an empty buffer and not the former content, and still
    // counts as read.
    out.Clear();
    return n == 0 || out.Assign(p, int(n));
}

std::string U8(const tag_st_stru16& s) { return s.IsEmpty() ? std::string() : std::string(tag_st_str(s).c_str()); }

}  // namespace

// ---- codec ----

bool COfflinePicCodec::EncodeBody() {
    const tag_pt_offlinepic_base_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    if (!w.AddByte(q.cSubCmd)) return false;
    // The order of the calls is the wire layout. Places without a value of ours are still written,
    // as zero dwords or a blob of length 0, because the fields after them depend on their
    // position.
    if (q.cSubCmd == OFFLINEPIC_SUB_UPLOAD)
        return w.AddDWord(q.dwPeerUin, true) && w.AddDWord(q.dwMsgValue, true) && w.AddDWord(0, true) &&
               w.AddDWord(0, true) && w.AddDWord(q.dwCounter, true) && PutBlob16(w, q.bufSig) &&
               w.AddDWord(q.dwFileSize, true) && PutBlob16(w, q.bufMD5) &&
               PutBlob16(w, q.strFileName.pStr, q.strFileName.dwLen) && w.AddDWord(0, true) && PutBlob16(w, nullptr, 0);
    if (q.cSubCmd == OFFLINEPIC_SUB_DOWNLOAD)
        return w.AddDWord(q.dwPeerUin, true) && w.AddDWord(q.dwCounter, true) && PutBlob16(w, q.bufFileKey) &&
               w.AddDWord(0, true) && PutBlob16(w, nullptr, 0);
    // Any other sub-command fails the encoding, although its byte has already been written.
    return false;
}

// Reads the sub-command and return code first, since these decide what follows. The reply's own
// sub-command picks the layout, not the request.
bool COfflinePicCodec::DecodeBody(tag_pt_offlinepic_base_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_offlinepic_base_rs& s = *m_pRs;
    bool ok = r.GetByte(s.cSubCmd) && r.GetDWord(s.dwRetCode, true);
    if (ok && s.dwRetCode != 0) {
        // A refusal may say why; nothing else is read.
        if (r.GetBufferByteLeft() >= 2) GetBlob16(r, s.bufText);
        // A refusal counts as decoded even if its text cannot be read, so that the job's OnReply
        // sees the code and can end with it.
        return true;
    }
    // Takes a blob of the upload reply that nobody needs; it must still be read, or the key after
    // it would be read from the wrong place.
    tag_st_buf unused;
    if (ok && s.cSubCmd == OFFLINEPIC_SUB_UPLOAD) {
        ok = GetBlob16(r, s.bufText) && r.GetDWord(s.dwServerIP, true) && r.GetWord(s.wServerPort, true) &&
             GetBlob16(r, unused) && GetBlob16(r, s.bufKey) && r.GetByte(s.cFileExist) &&
             r.GetDWord(s.dwUploadValue, true);
    } else if (ok && s.cSubCmd == OFFLINEPIC_SUB_DOWNLOAD) {
        ok = GetBlob16(r, s.bufText) && r.GetDWord(s.dwServerIP, true) && r.GetWord(s.wServerPort, true) &&
             GetBlob16(r, s.bufSecondKey) && GetBlob16(r, s.bufKey);
    } else {
        // Reached for a sub-command without a layout here, and also when the reply ended before
        // the return code.
        ok = false;
    }
    if (!ok) BrokenCodec();
    return ok;
}

// Turns the HTTP sender's result into a job result: 2 becomes 9, 5 and 6 both become 11, and an
// unlisted code becomes 8. No case may return 1 for a failure, because the send centre takes
// OFFLINEPIC_EXISTS as success.
uint32_t OfflinePicUploadCode(uint32_t c) {
    switch (c) {
        case OFFLINE_OK: return 0;
        case 2: return 9;
        case 3: return 10;
        case 4: return 12;
        case 5:
        case 6: return 11;
        case 7: return 13;
        default: return 8;
    }
}

// The same for the receiver, with numbers of its own: 2 becomes 8 here but 9 for an upload. 5, 6,
// 9 and 12 share 10, and unlisted codes give 15, the number of OFFLINEPIC_RECV_NOT_SENT.
uint32_t OfflinePicDownloadCode(uint32_t c) {
    switch (c) {
        case OFFLINE_OK: return 0;
        case 1: return 7;
        case 2: return 8;
        case 3: return 9;
        case 4: return 11;
        case 5:
        case 6:
        case 9:
        case 12: return 10;
        case 8: return 13;
        case 10: return 14;
        case 11: return 2;
        default: return 15;
    }
}

// ---- jobs ----

// The HTTP thread's sink: everything is posted to the job on the core thread.
// Made as CWeakFinal: the transfer calls it through its safe face.
class COfflinePicJobBase::CHttpSink : public COfflineSenderSinkSafe, public COfflineReceiverSinkSafe {
public:
    CHttpSink(CMsgProc* pJob, uint64_t serial) : m_poster(pJob, serial) {}
    void OnComplete(uint32_t dwCode) override { m_poster.PostResult(dwCode); }
    // The second argument is dropped; the receive job asks its receiver for the result path when
    // the posted code arrives.
    void OnComplete(uint32_t dwCode, const tag_st_str&) override { m_poster.PostResult(dwCode); }
    void OnProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) override {
        m_poster.PostProgress(dwTotal, dwDone, dwStart, dwSpeed);
    }

private:
    CPicThreadPoster m_poster;
};

// Takes a reference on the centre and one on the packet, both given back in the destructor, so
// they last as long as the job. The element is a plain pointer and must stay valid for that time.
COfflinePicJobBase::COfflinePicJobBase(IPicTransferEnv* pEnv, CMsgProc* pCentre, tag_msg_elem_offlinepic* pElem,
                                       ZRMSG::tagMsgPacket* pPacket, const char* module)
    : m_pEnv(pEnv),
      m_pCentre(pCentre),
      m_pElem(pElem),
      m_pPacket(pPacket),
      m_module(module),
      m_u64Serial(NextPicTransferSerial()) {
    m_pCentre->AddRef();
    if (m_pPacket) m_pPacket->AddRefRdLock();
}

COfflinePicJobBase::~COfflinePicJobBase() {
    if (m_pPacket) m_pPacket->UnlockRelease();
    m_pCentre->Release();
}

// Hands out the job's own pointers without adding a reference.
void COfflinePicJobBase::GetElement(tag_msg_elem*& pElem, ZRMSG::tagMsgPacket*& pPacket) const {
    pElem = m_pElem;
    pPacket = m_pPacket;
}

// The job owns the sink. A second call destroys the former one, so it must not be made while a
// transfer still uses that sink.
COfflinePicJobBase::CHttpSink* COfflinePicJobBase::NewHttpSink() {
    m_pHttpSink = std::make_unique<CWeakFinal<CHttpSink>>(GetSafeProc(), m_u64Serial);
    return m_pHttpSink.get();
}

// Once the job has finished, late progress and results are dropped. The data argument has two
// meanings: a payload pointer for progress, the serial for a result.
void COfflinePicJobBase::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) {
    if (m_bFinished) return;
    if (dwMsg == PIC_MSG_PROGRESS && data) {
        auto* p = static_cast<CPicProgress*>(reinterpret_cast<CMsgPayload*>(data));
        if (IIMNotify* n = m_pEnv->Notify())
            n->OnTransferProgress(m_pPacket, m_pElem, p->dwTotal, p->dwDone, p->dwStart, p->dwSpeed);
    } else if (dwMsg == PIC_MSG_RESULT && uint64_t(data) == m_u64Serial) {
        OnHttpDone(wValue);
    }
}

// Records the end and posts it; the job is not deleted here. The centre does that when the message
// arrives, so a caller may still touch its members after this returns. The first result wins: a
// timeout after a refusal posts nothing.
void COfflinePicJobBase::Finish(uint32_t dwResult) {
    if (m_bFinished) return;
    m_bFinished = true;
    // The centre must hear of every job's end.
    CPicThreadPoster(m_pCentre, m_u64Serial).PostResult(dwResult);
}

// Uses up the caller's reference to the request whether or not it was sent, so pRq must not be
// touched afterwards. The job itself is the sink for the reply or timeout. Without a sender the
// result is false.
bool COfflinePicJobBase::SendCS(tag_pt_offlinepic_base_rq* pRq) {
    pRq->wCmd = CMD_CS_OFFLINEPIC;
    IZRCSSender* sender = m_pEnv->Sender();
    bool ok = sender && sender->SendData(pRq, &m_codec, this);
    pRq->UnlockRelease();
    return ok;
}

COfflinePicSendJob::~COfflinePicSendJob() {
    // The sender goes before the file: if its Start failed, m_fp is still the job's, and it must
    // not be closed while the sender exists.
    m_pSender.reset();
    if (m_fp) std::fclose(m_fp);
}

// Checks the input, opens and measures the file, takes its digest and sends the upload request.
// Each failure goes through Done, which only posts, so the centre never loses its job in the
// middle of this call.
void COfflinePicSendJob::Start(const tag_st_buf& signature) {
    if (signature.IsEmpty() || !m_pPacket || !m_pElem || m_pElem->strPath.IsEmpty()) {
        IMLog(1, m_module, "SendPic param is missing: signature[%d] path[%d]", int(!signature.IsEmpty()),
              int(m_pElem && !m_pElem->strPath.IsEmpty()));
        Done(OFFLINEPIC_MISSING);
        return;
    }
    const tag_st_str path(m_pElem->strPath);
    m_fp = FOpenUTF8(path.c_str(), "rb");
    const int64_t size = m_fp ? GetFileSize(m_fp) : 0;
    // Accepts 1 to 20971519 bytes, so the cast to 32 bits below loses nothing. A file that did not
    // open was given size 0.
    if (!m_fp || size <= 0 || size >= int64_t(kOfflinePicMaxSize)) {
        IMLog(1, m_module, "SendFile Open file fail [%s]", path.c_str());
        Done(OFFLINEPIC_FILE);
        return;
    }
    m_dwFileSize = uint32_t(size);
    GetFileMD5(m_fp, m_md5);
    auto* rq = tag_pt_offlinepic_base_rq::CreateInstance();
    rq->cSubCmd = OFFLINEPIC_SUB_UPLOAD;
    rq->dwPeerUin = uint32_t(m_pPacket->uReceiverUin);
    rq->dwMsgValue = m_pPacket->dwExtra;
    rq->dwCounter = NextCounter(g_upCounter, g_upSeeded);
    rq->bufSig = signature;
    rq->dwFileSize = m_dwFileSize;
    rq->bufMD5.Assign(m_md5, 16);
    const tag_st_str name = PicFileLeaf(path);
    rq->strFileName = name;
    // The request is gone after this call, so the log line below uses the local name and the
    // member size.
    bool sent = SendCS(rq);
    IMLog(2, m_module, "离线图片上传任务开始了\t文件大小：%u\t文件名:%s bRet[%d]", m_dwFileSize, name.c_str(), int(sent));
    if (!sent) {
        IMLog(1, m_module, "SendFile Open file fail [%s]", path.c_str());
        Done(OFFLINEPIC_TIMEOUT);
    }
}

// Fills in the element before the result is posted, because the centre may send the message as
// soon as it handles that result. After a failure the element keeps its former values.
void COfflinePicSendJob::Done(uint32_t dwResult) {
    if (m_bFinished) return;
    if ((dwResult == OFFLINEPIC_OK || dwResult == OFFLINEPIC_EXISTS) && m_pElem) {
        m_pElem->dwValue = m_dwFileSize;
        m_pElem->bufServerPath = m_bufFileKey;
    }
    Finish(dwResult);
}

// Ends the job on a refusal or when the server already has the file; otherwise starts the HTTP
// upload, whose result arrives later in OnHttpDone.
int COfflinePicSendJob::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq*) {
    auto* rs = dynamic_cast<tag_pt_offlinepic_base_rs*>(pRs);
    if (!rs || m_bFinished) return 0;
    IMLog(2, m_module, "OnReply dwRetCode[%u] cFileExist[%d]", rs->dwRetCode, int(rs->cFileExist));
    if (rs->dwRetCode != 0) {
        Done(OFFLINEPIC_SEND_REFUSED);
        return 0;
    }
    // Kept before the test for an existing file, since Done copies this key into the element in
    // that case too.
    m_bufFileKey = rs->bufText;
    if (rs->cFileExist == 1) {
        Done(OFFLINEPIC_EXISTS);
        return 0;
    }
    // The start is announced only when bytes will be sent; a refused or already stored picture
    // gets a completion notice without it.
    if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferStart(m_pPacket, m_pElem);
    OfflineSendRequestInfo info;
    info.dwFileSize = m_dwFileSize;
    // The HTTP request's file key is the raw 16-byte digest, not the server's key saved in
    // m_bufFileKey.
    info.bufFileKey.Assign(m_md5, 16);
    info.bufUKey = rs->bufKey;
    // Back to network order: the number 0x01020304 then lies in memory as 01 02 03 04. The port
    // stays as it was read.
    info.dwServerIP = htonl(rs->dwServerIP);
    info.wServerPort = rs->wServerPort;
    info.dwBlockSize = rs->dwUploadValue;
    m_pSender = std::make_unique<COfflineSender>();
    if (!m_pSender->Start(m_fp, info, NewHttpSink())) {
        Done(OFFLINEPIC_HTTP_NOT_STARTED);
        return 0;
    }
    // Cleared so that the destructor does not close a file that the upload is still reading.
    m_fp = nullptr;  // the sender's now
    return 0;
}

int COfflinePicSendJob::OnTimeOut(tag_pt_cs_rq*) {
    if (m_bFinished) return 0;
    IMLog(1, m_module, "OnTimeOut");
    Done(OFFLINEPIC_TIMEOUT);
    return 0;
}

void COfflinePicSendJob::OnHttpDone(uint32_t dwCode) { Done(OfflinePicUploadCode(dwCode)); }

// Ends the receiver while the sink it reports to still exists; the sink belongs to the base class,
// which is destroyed afterwards.
COfflinePicRecvJob::~COfflinePicRecvJob() { m_pReceiver.reset(); }

// Needs a server key and a target path in the element. The size and path are copied into the job
// before the request goes out, because OnReply works from those copies.
bool COfflinePicRecvJob::Start() {
    if (!m_pPacket || !m_pElem || m_pElem->bufServerPath.IsEmpty() || m_pElem->strPath.IsEmpty()) return false;
    auto* rq = tag_pt_offlinepic_base_rq::CreateInstance();
    rq->cSubCmd = OFFLINEPIC_SUB_DOWNLOAD;
    rq->dwPeerUin = uint32_t(m_pPacket->uSenderUin);
    rq->dwCounter = NextCounter(g_downCounter, g_downSeeded);
    rq->bufFileKey = m_pElem->bufServerPath;
    m_dwSize = m_pElem->dwValue;
    m_strPath = tag_st_str(m_pElem->strPath);
    MakePicFolders(m_strPath);
    IMLog(2, m_module, "Send Request CS download....");
    if (!SendCS(rq)) return false;
    // Announced once the request is out, before the server has agreed; the upload waits for the
    // reply instead.
    if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferStart(m_pPacket, m_pElem);
    return true;
}

// Builds the HTTP download from the reply and the values saved in Start. If the receiver does not
// start, the job still ends through a posted result.
int COfflinePicRecvJob::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq*) {
    auto* rs = dynamic_cast<tag_pt_offlinepic_base_rs*>(pRs);
    if (!rs || m_bFinished) return 0;
    IMLog(2, m_module, "OnReply dwRetCode[%u]", rs->dwRetCode);
    if (rs->dwRetCode != 0) {
        IMLog(1, m_module, "OnReply dwRetCode[%u]", rs->dwRetCode);
        Finish(OFFLINEPIC_RECV_REFUSED);
        return 0;
    }
    OfflineRecvRequestInfo info;
    info.dwFileSize = m_dwSize;
    // A size of 0 in the element means it was not announced. The limit passed next to it is 16u <<
    // 20, or 16777216 bytes.
    info.bFileSizeKnown = m_dwSize != 0;
    info.dwMaxFileSize = kMaxUnannouncedBytes;
    info.bufRKey = rs->bufKey;
    info.bufMD5 = rs->bufSecondKey;
    info.dwServerIP = htonl(rs->dwServerIP);
    info.wServerPort = rs->wServerPort;
    info.strFinalPath = m_strPath;
    // A temporary file of this job's own (two pictures of one name at once write two).
    const std::string tmp = MakeReceiveTempFile(m_strPath.c_str(), ".oftmp");
    m_pReceiver = std::make_unique<COfflineReceiver>();
    if (!m_pReceiver->Start(info, NewHttpSink(), tag_st_str(tmp.c_str()))) Finish(OFFLINEPIC_RECV_NOT_SENT);
    return 0;
}

int COfflinePicRecvJob::OnTimeOut(tag_pt_cs_rq*) {
    if (m_bFinished) return 0;
    IMLog(1, m_module, "OnTimeOut");
    Finish(OFFLINEPIC_RECV_TIMEOUT);
    return 0;
}

// The path is changed before Finish, so the centre's completion notice already shows the element
// with its real place.
void COfflinePicRecvJob::OnHttpDone(uint32_t dwCode) {
    // A file of the element's name came first: the element names where this one is.
    if (dwCode == OFFLINE_OK && m_pReceiver && m_pReceiver->Existed() && m_pElem)
        m_pElem->strPath = tag_st_stru16(m_pReceiver->ResultPath().c_str(), -1);
    Finish(OfflinePicDownloadCode(dwCode));
}

// ---- centres ----

namespace {

// Copying an entry does not add a reference. Whoever holds the last copy must call ReleaseEntry
// once, and a copy used beyond that needs a reference of its own.
struct PicEntry {
    tag_msg_elem_offlinepic* pElem;
    ZRMSG::tagMsgPacket* pPacket;  // one reference
};

void ReleaseEntry(PicEntry& e) { e.pPacket->UnlockRelease(); }

}  // namespace

// The send queue with its ticket handling and its count of open pictures per message. m_pJob,
// m_runElem and m_pRunPacket are set and cleared together, and while a job exists Pump starts
// nothing.
class COfflinePicSendCenter::CCore : public CMsgProcSafe, public CUpdateSignatureSink {
public:
    explicit CCore(IPicTransferEnv* pEnv) : m_pEnv(pEnv) {}
    ~CCore() override {
        // Withdrawn first, so that no ticket answer calls Pump on a core that is being destroyed.
        m_pEnv->CancelUpdateSignature(this);
        CancelAll();
    }

    // True means accepted into the queue, not sent. The count is raised before Pump, because Pump
    // may fail this picture at once and PictureDone then needs the count.
    bool SendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
        if (!pElem || !pPacket || pElem->dwKind != MSG_ELEM_OFFLINEPIC) return false;
        pPacket->AddRefRdLock();
        m_queue.push_back({static_cast<tag_msg_elem_offlinepic*>(pElem), pPacket});
        ++m_pending[pPacket].nLeft;
        Pump(true);
        return true;
    }

    // Looks at the running job first, then removes the first matching entry from the queue. A null
    // pPacket matches any packet there.
    bool CancelSendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
        if (!pElem) return false;
        bool found = false;
        if (m_pJob && m_runElem == pElem) {
            ZRMSG::tagMsgPacket* p = m_pRunPacket;
            // DropJob gives back the entry's reference, while PictureDone still needs the packet;
            // this extra one bridges the two.
            p->AddRefRdLock();
            DropJob();
            PictureDone(p, pElem, false);
            p->UnlockRelease();
            found = true;
        }
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (it->pElem != pElem || (pPacket && it->pPacket != pPacket)) continue;
            // Copied out because erase destroys the entry; the loop breaks afterwards, as the
            // iterator is no longer valid.
            PicEntry e = *it;
            m_queue.erase(it);
            PictureDone(e.pPacket, e.pElem, false);
            ReleaseEntry(e);
            found = true;
            break;
        }
        if (!m_pJob) Pump(true);
        return found;
    }

    // Silent: no completion notice and no message result. The counts must go with the references,
    // since their keys are plain packet pointers that may soon be stale.
    void CancelAll() {
        DropJob();
        for (PicEntry& e : m_queue) ReleaseEntry(e);
        m_queue.clear();
        m_pending.clear();
    }

    // The argument is not used: Pump looks in the cache itself. With false it fails the front
    // picture if the ticket is still missing, instead of asking again for the same one.
    void OnUpdateSignature(bool) override { Pump(false); }

    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override {
        // A cancelled job may have posted its result already. If job 7 did so and job 8 now runs,
        // the serials differ and the message is ignored.
        if (dwMsg != PIC_MSG_RESULT || !m_pJob || uint64_t(data) != m_pJob->Serial()) return;
        const bool ok = wValue == OFFLINEPIC_OK || wValue == OFFLINEPIC_EXISTS;
        ZRMSG::tagMsgPacket* p = m_pRunPacket;
        tag_msg_elem* e = m_runElem;
        // Held across DropJob for the same reason as in CancelSendPic.
        p->AddRefRdLock();
        DropJob();
        IMLog(2, kSendCentreModule, "NotifySendResult bSuc[%d]", int(ok));
        PictureDone(p, e, ok);
        p->UnlockRelease();
        Pump(true);
    }

    size_t QueuedCount() const { return m_queue.size(); }
    bool Running() const { return m_pJob != nullptr; }

private:
    struct Pending {
        int nLeft = 0;
        bool bFailed = false;
    };

    // Starts the front picture if a ticket is cached. Otherwise it asks for one when bRetry
    // allows, and fails the picture if that is not possible. The loop goes on until a job runs, a
    // ticket is awaited or the queue is empty.
    void Pump(bool bRetry) {
        while (!m_pJob && !m_queue.empty()) {
            tag_st_buf sig;
            if (m_pEnv->GetCachedTicket(sig, 17)) {
                PicEntry e = m_queue.front();
                m_queue.pop_front();
                m_pJob = new CWeakFinal<COfflinePicSendJob>(m_pEnv, GetSafeProc(), e.pElem, e.pPacket);
                m_runElem = e.pElem;
                m_pRunPacket = e.pPacket;  // the entry's reference
                // Even an immediate failure comes back later through OnMsg, so returning with the
                // job in place is right.
                m_pJob->Start(sig);
                return;
            }
            if (bRetry) {
                IMLog(2, kSendCentreModule, "StartSendPic first to GetSignature....");
                // True leaves the picture at the front of the queue until OnUpdateSignature calls
                // Pump again.
                if (m_pEnv->UpdateSignature(this)) return;
            }
            IMLog(1, kSendCentreModule, "StartSendPic GetSignature fail,Send Pic Fail");
            PicEntry e = m_queue.front();
            m_queue.pop_front();
            PictureDone(e.pPacket, e.pElem, false);
            ReleaseEntry(e);
            // The next picture may ask anew. With two queued and a fruitless update, the first
            // fails and the second requests another ticket.
            bRetry = true;
        }
    }

    // Deletes the job, then gives back the entry's reference. A caller that still needs the packet
    // must take its own reference before this.
    void DropJob() {
        if (!m_pJob) return;
        delete m_pJob;
        m_pJob = nullptr;
        m_runElem = nullptr;
        if (m_pRunPacket) m_pRunPacket->UnlockRelease();
        m_pRunPacket = nullptr;
    }

    // One picture of the message is done: reported, and the message sent
    // (or failed) once its last picture is done.
    void PictureDone(ZRMSG::tagMsgPacket* p, tag_msg_elem* e, bool ok) {
        IIMNotify* n = m_pEnv->Notify();
        if (n) n->OnTransferComplete(p, e, ok ? 1 : 0);
        auto it = m_pending.find(p);
        if (it == m_pending.end()) return;
        // One failure sticks. With three queued pictures ending well, badly and well, nLeft goes
        // 2, 1, 0 and the message is reported failed without being sent.
        it->second.bFailed = it->second.bFailed || !ok;
        if (--it->second.nLeft > 0) return;
        const bool all = !it->second.bFailed;
        // The flag was copied out first because erase ends the entry. Erasing before the send
        // means the same packet, if queued again, starts a fresh count.
        m_pending.erase(it);
        // Only failure is reported from here, including a send that was refused on the spot.
        if (!all || !m_pEnv->SendMsgPacket(p)) {
            if (n) n->OnSendMsgResult(p, 0);
        }
    }

    IPicTransferEnv* m_pEnv;
    std::list<PicEntry> m_queue;
    // The messages with pictures still to go, by packet: an entry lives no
    // longer than the queued or running pictures that hold the packet.
    std::map<ZRMSG::tagMsgPacket*, Pending> m_pending;
    CWeakFinal<COfflinePicSendJob>* m_pJob = nullptr;
    tag_msg_elem* m_runElem = nullptr;
    ZRMSG::tagMsgPacket* m_pRunPacket = nullptr;
};

COfflinePicSendCenter::COfflinePicSendCenter() : COfflinePicSendCenter(GetEnginePicTransferEnv()) {}
COfflinePicSendCenter::COfflinePicSendCenter(IPicTransferEnv* pEnv) : m_pCore(new CWeakFinal<CCore>(pEnv)) {}
// Deleted as the CWeakFinal type it was created as.
COfflinePicSendCenter::~COfflinePicSendCenter() { delete static_cast<CWeakFinal<CCore>*>(m_pCore); }
bool COfflinePicSendCenter::SendPic(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) { return m_pCore->SendPic(e, p); }
bool COfflinePicSendCenter::CancelSendPic(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) {
    return m_pCore->CancelSendPic(e, p);
}
void COfflinePicSendCenter::CancelAll() { m_pCore->CancelAll(); }
size_t COfflinePicSendCenter::QueuedCount() const { return m_pCore->QueuedCount(); }
bool COfflinePicSendCenter::Running() const { return m_pCore->Running(); }

// The receive queue. It needs no ticket and keeps no count per message, so each picture is
// reported on its own. m_run has meaning only while m_pJob is set.
class COfflinePicRecvCenter::CCore : public CMsgProcSafe {
public:
    explicit CCore(IPicTransferEnv* pEnv) : m_pEnv(pEnv) {}
    ~CCore() override { CancelAll(); }

    bool RecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
        if (!pElem || !pPacket || pElem->dwKind != MSG_ELEM_OFFLINEPIC) return false;
        pPacket->AddRefRdLock();
        m_queue.push_back({static_cast<tag_msg_elem_offlinepic*>(pElem), pPacket});
        Pump();
        return true;
    }

    bool CancelRecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
        if (!pElem) return false;
        bool found = false;
        if (m_pJob && m_run.pElem == pElem) {
            // A copy with its own reference, because DropJob releases and clears m_run before
            // Complete needs it.
            PicEntry e = m_run;
            e.pPacket->AddRefRdLock();
            DropJob();
            Complete(e, false);
            ReleaseEntry(e);
            found = true;
        }
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (it->pElem != pElem || (pPacket && it->pPacket != pPacket)) continue;
            PicEntry e = *it;
            m_queue.erase(it);
            Complete(e, false);
            ReleaseEntry(e);
            found = true;
            break;
        }
        if (!m_pJob) Pump();
        return found;
    }

    // Drops the running and queued pictures without a notice, and gives back their references.
    void CancelAll() {
        DropJob();
        for (PicEntry& e : m_queue) ReleaseEntry(e);
        m_queue.clear();
    }

    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override {
        if (dwMsg != PIC_MSG_RESULT || !m_pJob || uint64_t(data) != m_pJob->Serial()) return;
        PicEntry e = m_run;
        e.pPacket->AddRefRdLock();
        DropJob();
        IMLog(2, kRecvCentreModule, "NotifyRecvResult bSuc[%d]", int(wValue == OFFLINEPIC_OK));
        // Only 0 is success here; OFFLINEPIC_EXISTS counts for uploads alone.
        Complete(e, wValue == OFFLINEPIC_OK);
        ReleaseEntry(e);
        Pump();
    }

    size_t QueuedCount() const { return m_queue.size(); }
    bool Running() const { return m_pJob != nullptr; }

private:
    // The queue's reference moves into m_run along with the entry. Start returning false has
    // posted nothing, so the loop itself reports that picture and tries the next.
    void Pump() {
        while (!m_pJob && !m_queue.empty()) {
            m_run = m_queue.front();
            m_queue.pop_front();
            m_pJob = new CWeakFinal<COfflinePicRecvJob>(m_pEnv, GetSafeProc(), m_run.pElem, m_run.pPacket);
            if (m_pJob->Start()) return;
            // Logged before DropJob, which empties m_run.
            IMLog(1, kRecvCentreModule, "RecvPic [%s] no file key or not sent", U8(m_run.pElem->strPath).c_str());
            PicEntry e = m_run;
            e.pPacket->AddRefRdLock();
            DropJob();
            Complete(e, false);
            ReleaseEntry(e);
        }
    }

    // The job goes first, then the entry's reference; resetting m_run keeps the released packet
    // pointer from being used again.
    void DropJob() {
        if (!m_pJob) return;
        delete m_pJob;
        m_pJob = nullptr;
        ReleaseEntry(m_run);
        m_run = {};
    }

    void Complete(const PicEntry& e, bool ok) {
        if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferComplete(e.pPacket, e.pElem, ok ? 1 : 0);
    }

    IPicTransferEnv* m_pEnv;
    std::list<PicEntry> m_queue;
    CWeakFinal<COfflinePicRecvJob>* m_pJob = nullptr;
    PicEntry m_run{};
};

COfflinePicRecvCenter::COfflinePicRecvCenter() : COfflinePicRecvCenter(GetEnginePicTransferEnv()) {}
COfflinePicRecvCenter::COfflinePicRecvCenter(IPicTransferEnv* pEnv) : m_pCore(new CWeakFinal<CCore>(pEnv)) {}
COfflinePicRecvCenter::~COfflinePicRecvCenter() { delete static_cast<CWeakFinal<CCore>*>(m_pCore); }
bool COfflinePicRecvCenter::RecvPic(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) { return m_pCore->RecvPic(e, p); }
bool COfflinePicRecvCenter::CancelRecvPic(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) {
    return m_pCore->CancelRecvPic(e, p);
}
void COfflinePicRecvCenter::CancelAll() { m_pCore->CancelAll(); }
size_t COfflinePicRecvCenter::QueuedCount() const { return m_pCore->QueuedCount(); }
bool COfflinePicRecvCenter::Running() const { return m_pCore->Running(); }

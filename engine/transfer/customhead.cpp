/*
 * Uploads a user's own head pictures in two stages: a server query that yields permission and a
 * signature, then an HTTP form post of the packed files. UploadCustomHead records the files and
 * either starts at once on a kept permission or sets bPending and lets OnReply start the upload.
 * StartUpload counts attempts and StartUploadInternal builds and posts the form, stopping first
 * for a fresh ticket when none is cached; OnUpdateSignature or OnTimer then takes over.
 * OnDownloadComplete judges the answer and may start one more attempt. All steps share m_info,
 * whose permission fields outlive a request while Reset clears the rest.
 */
#include "engine/transfer/customhead.h"

#include <cstdio>

#include "engine/base/fileutil.h"
#include "engine/base/guid.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/components.h"
#include "engine/core/identity.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/extcmd.h"
#include "engine/transfer/mediaenv.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kModule = "CCustomHeadUploadMgr";
constexpr uint32_t kTimerTicket = 1;
const char16_t kUploadFailed[] = u"上传头像失败，请稍后再试!";
const char16_t kSignatureFailed[] = u"获取签名失败，请稍后再试!";

tag_st_stru16 U16(const std::string& s) { return tag_st_stru16(s.c_str(), -1); }

// Most significant byte first whatever the host order: 258 is written as 00 00 01 02.
void PutU32(std::string& out, uint32_t v) {
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

// An empty file, one above kMaxPictureBytes and a short read all fail. The size is checked before
// the buffer is allocated, so an oversized file costs no memory.
bool ReadWholeFile(const tag_st_stru16& path, std::string& out) {
    tag_st_str p(path);
    FILE* fp = FOpenUTF8(p.c_str(), "rb");
    if (!fp) return false;
    int64_t size = GetFileSize(fp);
    bool ok = size > 0 && size <= int64_t(CCustomHeadUploadMgr::kMaxPictureBytes);
    if (ok) {
        out.resize(size_t(size));
        ok = std::fread(out.data(), 1, out.size(), fp) == out.size();
    }
    std::fclose(fp);
    return ok;
}

}  // namespace

// ---- command 109 ----

bool CQueryUploadAuthorizedCodec::EncodeBody() { return m_pWriter->AddByte(m_pRq->cSubCmd); }

// The layout after the two leading bytes depends on cResult: zero is followed by the permission
// byte and the signature, anything else by an optional UTF-8 message that fills the rest. An empty
// signature is accepted. Any field that does not read marks the codec broken.
bool CQueryUploadAuthorizedCodec::DecodeBody(tag_pt_query_upload_customhead_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_query_upload_customhead_rs& s = *m_pRs;
    bool ok = r.GetByte(s.cSubCmd) && r.GetByte(s.cResult);
    if (ok && s.cResult == 0) {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        ok = r.GetByte(s.cAllowed) && r.GetLenBufPtr(p, n, 2, true);
        // Cleared before the length is looked at, so an answer without a signature leaves an empty
        // buffer.
        s.bufSign.Clear();
        if (ok && n) ok = s.bufSign.Assign(p, int(n));
    } else if (ok) {
        uint32_t n = r.GetBufferByteLeft();
        const uint8_t* p = nullptr;
        if (n) ok = r.GetBufPtr(p, int(n)) && Text8ToU16(p, n, s.strMsg);
    }
    if (!ok) BrokenCodec();
    return ok;
}

// Builds a count byte followed by one record per non-empty path: the byte 2, the slot number from
// 1, a four-byte length and the file bytes. With slots 0 and 2 set and a 5-byte file in slot 2,
// the count is 2 and the last record starts 02 03 00 00 00 05. One unreadable file fails the whole
// body, and so does having no path; out is then empty.
bool PackCustomHeadBody(const tag_st_stru16 paths[3], std::string& out) {
    out.clear();
    std::string pictures;
    uint8_t count = 0;
    for (int i = 0; i < 3; ++i) {
        if (paths[i].IsEmpty()) continue;
        std::string bytes;
        if (!ReadWholeFile(paths[i], bytes)) return false;
        pictures.push_back(char(2));
        // The number comes from the slot, not from the count, so a skipped slot leaves a gap and
        // the later pictures keep their numbers.
        pictures.push_back(char(i + 1));
        PutU32(pictures, uint32_t(bytes.size()));
        pictures += bytes;
        ++count;
    }
    if (!count) return false;
    out.push_back(char(count));
    out += pictures;
    return true;
}

// ---- the manager ----

CCustomHeadUploadMgr::CCustomHeadUploadMgr(IMediaTransferEnv* pEnv)
    : m_pEnv(pEnv ? pEnv : GetEngineMediaTransferEnv()) {}

CCustomHeadUploadMgr::~CCustomHeadUploadMgr() {
    ctimer_kill(this, 0);
    // A running ticket update holds this object as its sink, so it is withdrawn before the object
    // goes away.
    if (m_bWaitingTicket) m_pEnv->CancelUpdateSignature(this);
    m_pHttp.reset();
}

// With one server given, the second attempt goes to that same server.
void CCustomHeadUploadMgr::SetUploadServers(const std::string& first, const std::string& second) {
    m_server[0] = first;
    m_server[1] = second.empty() ? first : second;
}

// Ends the current request but carries the permission, signature and their time over, so the next
// upload can skip the query. A ticket wait is cancelled here too, which is why callers leave
// m_bWaitingTicket set when they want the update withdrawn. m_bReported is not touched.
void CCustomHeadUploadMgr::Reset() {
    tag_customhead_upload_info kept;
    kept.bAuthorised = m_info.bAuthorised;
    kept.bAllowed = m_info.bAllowed;
    kept.strSign = m_info.strSign;
    kept.authTime = m_info.authTime;
    m_info = kept;
    if (m_bWaitingTicket) {
        ctimer_kill(this, kTimerTicket);
        m_pEnv->CancelUpdateSignature(this);
    }
    m_bWaitingTicket = false;
    m_bTicketAsked = false;
}

// Tells the listener at most once per request; later calls are dropped until UploadCustomHead
// clears m_bReported.
void CCustomHeadUploadMgr::Report(bool bSuccess, const char16_t* text) {
    if (m_bReported) return;
    m_bReported = true;
    if (IIMNotify* n = m_pEnv->Notify()) n->OnUploadCustomHeadResut(bSuccess ? 1 : 0, tag_st_stru16(text, -1));
}

// True means an upload was started or is waiting for its ticket. False is not always a failure: it
// is also returned when the upload is delayed behind the permission query, and the outcome then
// arrives through the notification.
bool CCustomHeadUploadMgr::UploadCustomHead(tag_st_customhead_file* pFile) {
    if (!pFile) {
        IMLog(1, kModule, "pFileData is NULL return false");
        return false;
    }
    // One request at a time. bDone stays set from the start of an upload until Reset, so it covers
    // the ticket wait and the second attempt as well.
    if (m_info.bDone || m_info.bOriginUploading || m_info.bPending) {
        IMLog(2, kModule, "is Uploadind Now! return false");
        return false;
    }
    if (!SetUploadFiles(*pFile)) {
        IMLog(1, kModule, "GetFileHash is fail,return false");
        return false;
    }
    m_bReported = false;
    if (QueryUploadAuthorized()) {
        // This flag is what makes OnReply start the upload; without it an answer only refreshes
        // the kept permission.
        m_info.bPending = true;
        IMLog(1, kModule, "no Authrize to Upload ,Get Authrize and delay upload return false! ");
        return false;
    }
    if (!m_info.bAllowed) {
        IMLog(1, kModule, "No Authrize to Upload! return false!");
        return false;
    }
    return StartUpload();
}

// The first path is required, the other two and the origin picture are optional, but any path
// given must hash. Only paths and hashes are kept: the three pictures are read from disk at each
// start, so the files must stay in place until the request ends.
bool CCustomHeadUploadMgr::SetUploadFiles(const tag_st_customhead_file& file) {
    // Reset on failure keeps a half-filled file set from staying in m_info.
    auto fail = [this] {
        IMLog(1, kModule, "get file hash fail!");
        Reset();
        return false;
    };
    Reset();
    m_info.cPicKind = file.cPicKind;
    if (file.strPicPath[0].IsEmpty()) return fail();
    for (int i = 0; i < 3; ++i) {
        if (file.strPicPath[i].IsEmpty()) continue;
        m_info.strPath[i] = file.strPicPath[i];
        if (!GetFileHashNameU16(m_info.strPath[i], m_info.strHash[i])) return fail();
    }
    if (!file.strOriginPath.IsEmpty()) {
        m_info.strOriginPath = file.strOriginPath;
        if (!GetFileHashNameU16(m_info.strOriginPath, m_info.strOriginHash)) return fail();
        m_info.cFlag = file.cFlag;
    }
    return true;
}

// True only when a query was sent and its answer is to be awaited. On false the caller decides by
// the bAllowed already held.
bool CCustomHeadUploadMgr::QueryUploadAuthorized() {
    const int64_t now = os::GetTime();
    // The now >= authTime test drops the kept permission when the clock was set back, since a
    // negative age would otherwise pass as fresh.
    if (m_info.bAuthorised && now >= m_info.authTime && now - m_info.authTime < kAuthorisationKeptSec) return false;
    auto* rq = tag_pt_query_upload_customhead_rq::CreateInstance();
    rq->wCmd = CMD_CS_QUERY_UPLOAD_CUSTOMHEAD_ADAUTHORIZED;
    rq->wSeq = uint16_t(GetRandom() & 0x7FFF);
    rq->cSubCmd = 1;
    IZRCSSender* sender = m_pEnv->Sender();
    bool ok = sender && sender->SendData(rq, &m_codec, this);
    rq->UnlockRelease();
    if (!ok) IMLog(1, kModule, "send CMD_CS_QUERY_UPLOAD_CUSTOMHEAD_ADAUTHORIZED fail");
    return ok;
}

// Stores the permission and, if an upload is pending, starts or ends it.
int CCustomHeadUploadMgr::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    if (!pRs) {
        IMLog(1, kModule, "rev server data, but is null,return !");
        return 0;
    }
    auto* rs = dynamic_cast<tag_pt_query_upload_customhead_rs*>(pRs);
    if (!rs || !pRq || pRq->wCmd != CMD_CS_QUERY_UPLOAD_CUSTOMHEAD_ADAUTHORIZED) {
        IMLog(1, kModule, "updata customhead recive fail!");
        if (m_info.bPending) {
            Report(false, kSignatureFailed);
            Reset();
        }
        return 0;
    }
    if (rs->cSubCmd != 1) {
        IMLog(1, kModule, "Updata CustomHead recive replay resut[%d]", int(rs->cResult));
        return 0;
    }
    // Result 2 forces a new query at the next upload. Only result 0 renews authTime, so other
    // refusals do not extend the kept period; result 0 with cAllowed 0 does, and uploads are then
    // refused without a query until it runs out.
    m_info.bAuthorised = rs->cResult != 2;
    IMLog(2, kModule, "Updata CustomHead recive replay resut[%d]", int(rs->cResult));
    if (rs->cResult == 0) {
        m_info.authTime = os::GetTime();
        HexEncodeBufW(rs->bufSign, m_info.strSign);
        m_info.bAllowed = rs->cAllowed != 0;
    } else {
        m_info.bAllowed = false;
    }
    if (!m_info.bPending) return 1;
    // Cleared before the start so that the request is from here on tracked by bDone alone.
    m_info.bPending = false;
    if (!m_info.bAllowed) {
        Report(false, kSignatureFailed);
        Reset();
        return 1;
    }
    StartUpload();
    return 1;
}

int CCustomHeadUploadMgr::OnTimeOut(tag_pt_cs_rq* pRq) {
    if (!pRq) {
        IMLog(1, kModule, "query upload customhead TimeOut,prq is NULL");
        return 0;
    }
    if (pRq->wCmd != CMD_CS_QUERY_UPLOAD_CUSTOMHEAD_ADAUTHORIZED) {
        IMLog(1, kModule, "is Not Query Upload CustomHead!!,why???");
        return 0;
    }
    IMLog(1, kModule, "query upload customhead TimeOut");
    if (m_info.bPending) {
        Report(false, kUploadFailed);
        Reset();
    }
    return 1;
}

// Makes one counted attempt. StartUploadInternal answers 0 for failure, 1 for a post under way, 2
// for waiting on a ticket and 3 for a request that already ended inside the call. dwAttempt goes
// 0, 1, 2, and a third start is refused.
bool CCustomHeadUploadMgr::StartUpload() {
    if (m_info.dwAttempt > 1) {
        IMLog(1, kModule, "Upload fail,to updata 2 times!");
        return false;
    }
    // Remembered because OnUpdateSignature resumes through StartUploadInternal directly, without
    // counting another attempt.
    m_bLastKindZero = m_info.cPicKind == 0;
    int started = StartUploadInternal(m_bLastKindZero);
    // The failure was reported and m_info reset already; going on would set bDone on an idle
    // manager and block later uploads.
    if (started == 3) return false;
    if (started) {
        IMLog(2, kModule, "upload is OK!");
        ++m_info.dwAttempt;
        m_info.bDone = true;
        return true;
    }
    IMLog(1, kModule, "upload is Fail");
    Report(false, kUploadFailed);
    Reset();
    return false;
}

// Kind zero moves to the second server once dwAttempt is above 0; other kinds stay on the first.
// An empty host gives an empty address, which the caller treats as failure.
std::string CCustomHeadUploadMgr::UploadUrl(bool bKindZero) const {
    const std::string& host = m_server[bKindZero && m_info.dwAttempt > 0 ? 1 : 0];
    if (host.empty()) return std::string();
    return "http://" + host + (bKindZero ? "/cgi-bin/cface/upload3" : "/cgi-bin/cface/upload5");
}

int CCustomHeadUploadMgr::StartUploadInternal(bool bKindZero) {
    std::string body;
    if (!PackCustomHeadBody(m_info.strPath, body)) return 0;
    std::string url = UploadUrl(bKindZero);
    if (url.empty()) {
        IMLog(1, kModule, "no custom-face upload server set");
        return 0;
    }
    if (!m_pHttp) m_pHttp.reset(m_pEnv->NewHttpClient());
    if (!m_pHttp) return 0;
    IZRHttpDownload& http = *m_pHttp;
    // The client is reused between attempts, so fields of the previous form must go before new
    // ones are added.
    http.ClearFormData();
    http.SetSink(this);
    http.AddFormData(U16("clientuin"), U16(std::to_string(m_pEnv->SelfUin())));
    tag_st_buf ticket;
    // An empty ticket counts as none: fresh tickets are fetched first.
    if (!m_pEnv->GetCachedTicket(ticket, TICKET_SIG17) || ticket.IsEmpty()) {
        if (m_bTicketAsked) {
            // One fetch per request: a fetch that brought no ticket ends it.
            IMLog(1, kModule, "upload fail! no signature after the update");
            return 0;
        }
        IMLog(2, kModule, "Upload first to GetSignature....");
        // Both flags and the timer are set before UpdateSignature, because it may call
        // OnUpdateSignature before it returns, and that method ignores calls while
        // m_bWaitingTicket is false.
        m_bTicketAsked = true;
        m_bWaitingTicket = true;
        ctimer_set(kSignatureWaitMs, this, kTimerTicket, true);
        if (!m_pEnv->UpdateSignature(this)) {
            // Refused at once; when the refusal already reached this sink the
            // request has ended there.
            if (!m_bWaitingTicket) return 3;
            ctimer_kill(this, kTimerTicket);
            m_bWaitingTicket = false;
            return 0;
        }
        return 2;
    }
    tag_st_stru16 key;
    HexEncodeBufW(ticket, key);
    http.AddFormData(U16("clientkey"), key);
    http.AddFormData(U16("sign"), m_info.strSign);
    http.AddFormData(U16("usertype"), U16("1"));
    http.AddFormData(U16("filetype"), U16("1"));
    http.AddFormData(U16("imagetype"), U16("5"));
    http.AddFormData(U16("Localeid"), U16("2052"));
    http.AddFormData(U16("CldVer"), U16(std::to_string(GetClientVersion())));
    tag_st_stru16 fileName = U16("filename");
    http.SetRequestLimits(kMaxAnswerBytes, kUploadDeadlineMs);
    if (!http.UploadFormData(U16(url), U16("customfacefile"), reinterpret_cast<const uint8_t*>(body.data()),
                             uint32_t(body.size()), &fileName))
        return 0;
    IMLog(2, kModule, "Upload start!");
    return 1;
}

// Tries the upload again whatever bSuccess says, since the cached ticket decides. If there is
// still none, m_bTicketAsked makes the start return 0 instead of fetching again, so anything but 1
// ends the request; bSuccess only picks the message.
void CCustomHeadUploadMgr::OnUpdateSignature(bool bSuccess) {
    if (!m_bWaitingTicket) return;
    m_bWaitingTicket = false;
    ctimer_kill(this, kTimerTicket);
    IMLog(2, kModule, "signature update ended [%d], upload again", int(bSuccess));
    if (StartUploadInternal(m_bLastKindZero) != 1) {
        Report(false, bSuccess ? kUploadFailed : kSignatureFailed);
        Reset();
    }
}

// m_bWaitingTicket is left set so that Reset also cancels the unanswered update.
void CCustomHeadUploadMgr::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId != kTimerTicket || !m_bWaitingTicket) return;
    IMLog(1, kModule, "signature update did not answer, upload given up");
    Report(false, kSignatureFailed);
    Reset();
}

// Completions from another client, or arriving when no upload is under way, are ignored.
void CCustomHeadUploadMgr::OnDownloadComplete(IZRHttpDownload* pDownload, uint32_t dwErrorCode) {
    if (!pDownload || pDownload != m_pHttp.get() || !m_info.bDone) return;
    tag_st_stru16 msg;
    if (pDownload->GetResponseHeader(U16("CFace-utf8Msg"), msg, true) && !msg.IsEmpty())
        IMLog(2, kModule, "Upload Big Over CFace-utf8Msg is : %s", tag_st_str(msg).c_str());
    // Codes 0 and 1 only mean the answer headers are worth reading; success also needs the result
    // header to be 200.
    if (dwErrorCode == 0 || dwErrorCode == 1) {
        uint32_t ret = 0;
        if (pDownload->GetResponseHeaderNumber(U16("CFace-RetCOde"), &ret) && ret == 200) {
            m_pEnv->PullHeadPics(std::vector<uint64_t>{m_pEnv->SelfUin()});
            IMLog(3, kModule, "No OriginPic,may be is Uploading!");
            // Reset comes first so that a listener starting a new upload from the notification is
            // not refused as busy.
            Reset();
            Report(true, u"");
            IMLog(2, kModule, "Upload Big Success, ErrorCode[%lu]", (unsigned long)dwErrorCode);
            return;
        }
        IMLog(1, kModule, "Upload Big Error, ErrorCode[%lu]", (unsigned long)ret);
    } else {
        IMLog(1, kModule, "Upload Big Error, ErrorCode[%lu]", (unsigned long)dwErrorCode);
        tag_st_stru16 code;
        if (pDownload->GetResponseHeader(U16("X-ERRCODE"), code, true)) IMLog(1, kModule, "Upload Big Error ");
    }
    // After the first failure dwAttempt is 1 and StartUpload runs again; after the second it is 2
    // and the request ends with a report.
    if (m_info.dwAttempt > 1) {
        IMLog(1, kModule, "upload twice , All fail");
        Report(false, kUploadFailed);
        Reset();
        return;
    }
    IMLog(2, kModule, "fist is fail ,Try again!");
    bool again = StartUpload();
    IMLog(2, kModule, again ? "start second success!" : "start second fail!");
}

// Created on the first call and not deleted here, so the pointer stays usable for callbacks until
// the process ends.
CCustomHeadUploadMgr* GetCustomHeadUploadMgr() {
    static CCustomHeadUploadMgr* mgr = new CWeakFinal<CCustomHeadUploadMgr>();
    return mgr;
}

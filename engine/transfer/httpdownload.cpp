/*
 * Runs HTTP/1.1 requests, one at a time per object, on a worker thread of its own. A start
 * operation prepares URL, body reader and response writer on the caller's thread, then wakes the
 * worker, whose Exchange connects, sends and feeds the answer to the response parser. Outcomes
 * travel back as records run on the core thread: a completion ends the request, while a redirect
 * or reconnect runs ReconnectStep, which wakes the worker for another Exchange. Request state is
 * handed over between the threads rather than locked, so whoever raises an outcome or wakes the
 * other side must be done with it first.
 */
#include "engine/transfer/httpdownload.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"
#include "engine/core/action.h"
#include "engine/core/imcore.h"
#include "engine/core/msgqueue.h"
#include "engine/core/thread_model.h"
#include "engine/net/tcpconnect.h"
#include "platform/os/clock.h"

using namespace http;

namespace {

constexpr const char* kModule = "Http";
// Carries a record to run on the core thread; the message below has no payload.
constexpr uint32_t kMsgNotify = 200;
constexpr uint32_t kMsgCloseReuse = 300;
constexpr uint32_t kStopWaitMs = 5000;
constexpr uint32_t kConnectTimeOutMs = 5000;
// Longest silence on the socket; it is measured anew each time the socket can be read or written.
constexpr uint32_t kNoProgressMs = 60000;
// One poll lasts at most this long, which also bounds how late Exchange notices a stop or a passed
// deadline.
constexpr int kSelectMs = 1000;
// ReconnectStep counts redirects and reconnects alike against this: a count of 3 still goes on, 4
// ends the request.
constexpr int kMaxRetry = 3;
constexpr int kMaxRedirect = 5;
// Bounds name plus value in SetHeaderText and the whole line in AddHeaderLine.
constexpr size_t kMaxHeaderText = 8192;
const char kBoundaryChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::atomic<uint32_t> g_dwNextId{0};

std::string U8(const tag_st_stru16& s) { return s.IsEmpty() ? std::string() : std::string(tag_st_str(s).c_str()); }

// Text that cannot be converted comes back unchanged as UTF-8, so a request still goes out with
// it.
std::string ToGbk(const std::string& utf8) {
    if (utf8.empty()) return utf8;
    tag_st_stru16 u16(utf8.c_str(), int(utf8.size()));
    tag_st_str gbk;
    if (!StringUTF162GBK(u16.GetBuf(), int(u16.dwLen), gbk)) return utf8;
    return std::string(gbk.c_str(), gbk.dwLen);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Sends what the socket takes right now, which may be less than n. MSG_NOSIGNAL turns a connection
// closed by the peer into an error instead of a SIGPIPE that would end the process. Callers pass
// over a result of 0 or less and try again in the next poll round.
ssize_t SendSome(int fd, const void* p, size_t n) {
    ssize_t r;
    do {
        r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r;
}

class CHttpDownload;

// The download's face for messages posted to the core thread; late messages
// for a destroyed download are dropped with it.
class CHttpProc : public CMsgProcSafe {
public:
    explicit CHttpProc(CHttpDownload* owner) : m_pOwner(owner) {}
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;

private:
    // Not owned; the download destroys its proc before the members that OnProcMsg uses.
    CHttpDownload* m_pOwner;
};

class CHttpDownload final : public IZRHttpDownload, public CThreadModel, private IHttpResponseEvents {
public:
    CHttpDownload() : CThreadModel("cv-xfer-http"), m_pProc(std::make_unique<CWeakFinal<CHttpProc>>(this)) {}
    ~CHttpDownload() override;

    bool StartWorker() { return Start(); }

    // IZRHttpDownload
    void SetSink(IZRHttpDownloadSink* pSink) override { m_pSink = pSink; }
    bool Download(const tag_st_stru16& url, const tag_st_stru16& path, const ZRSystemTime* pModifiedSince,
                  bool bResume) override;
    bool Download(const tag_st_stru16& url, const ZRSystemTime* pModifiedSince) override;
    bool Upload(const tag_st_stru16& url, const uint8_t* pData, uint32_t dwLen) override;
    bool Upload(const tag_st_stru16& url, const tag_st_stru16& path) override;
    bool UploadFormData(const tag_st_stru16& url, const tag_st_stru16& field, const uint8_t* pData, uint32_t dwLen,
                        const tag_st_stru16* pFileName) override;
    bool UploadFormData(const tag_st_stru16& url, const tag_st_stru16& field, const tag_st_stru16& path) override;
    bool SetHeaderHex(const tag_st_stru16& name, const uint8_t* pData, uint32_t dwLen) override;
    bool SetHeaderNumber(const tag_st_stru16& name, uint32_t dwValue) override;
    bool SetHeader(const tag_st_stru16& name, const tag_st_stru16& value) override {
        return SetHeaderText(U8(name), U8(value));
    }
    bool AddHeaderLine(const tag_st_stru16& line) override;
    bool GetResponseHeaderNumber(const tag_st_stru16& name, uint32_t* pdwValue) override;
    bool GetResponseHeader(const tag_st_stru16& name, tag_st_stru16& value, bool bTrim) override;
    bool GetLastModifyTime(ZRSystemTime* pTime) override;
    void ClearFormData() override {
        m_info.boundary.clear();
        m_info.formData.clear();
    }
    bool AddFormData(const tag_st_stru16& name, const tag_st_stru16& value) override;
    bool GetDownloadFilePath(tag_st_stru16& path) override;
    // The writer outlives the completion, so the response can be fetched until the next start
    // operation drops it.
    bool GetResponseData(const uint8_t** ppData, uint32_t* pdwLen) override {
        return m_pWriter && m_pWriter->GetData(ppData, pdwLen);
    }
    bool SetContext(tag_st_obj* pContext) override;
    bool SetUserData(uint32_t dwData) override {
        m_dwUserData = dwData;
        return true;
    }
    bool GetContext(tag_st_obj** ppContext) override;
    bool GetUserData(uint32_t* pdwData) override {
        if (pdwData) *pdwData = m_dwUserData;
        return true;
    }
    void ClearRunning() override { m_bRunning = false; }
    bool GetResponseHead(tag_st_str& head) override {
        head = m_resp.Head().c_str();
        return true;
    }
    // Also called when a request completes, so headers have to be set again for each request.
    void ClearHeaders() override {
        m_overrides.clear();
        m_extraHeaders.clear();
    }
    bool MoveDownloadFile(const char* pszTarget, bool bDeleteSource) override;
    // Stays set across requests and is combined with the bResume argument of Download: either one
    // makes the request resume.
    void SetResume(bool bResume) override { m_bResume = bResume; }
    void SetNotifyMask(uint8_t cMask) override { m_cMask = cMask; }
    uint32_t GetStatusCode() override { return m_resp.Status(); }
    bool GetResponseFileName(tag_st_stru16& name) override;
    void SetFormUtf8(bool bUtf8) override { m_bGbkForm = !bUtf8; }
    bool IsRunning() override { return m_bRunning; }
    void UseGbkFormText() override { m_bGbkForm = true; }
    void EnableCookie(bool bEnable) override { m_bCookie = bEnable; }
    void SetSyncNotify(bool bSync) override { m_bSyncNotify = bSync; }
    bool HttpRequestToBuffer(const tag_st_stru16& url, int nMethod, const uint8_t* pData, uint32_t dwLen) override;
    bool UploadFileToBuffer(const tag_st_stru16& url, const tag_st_stru16& path) override;
    // Taken by the next start operation only; the one after that has the defaults again.
    void SetRequestLimits(uint32_t dwMaxBytes, uint32_t dwDeadlineMs) override {
        m_dwNextMaxBytes = dwMaxBytes;
        m_dwNextDeadlineMs = dwDeadlineMs;
    }

    // Core thread: messages 200 and 300.
    void OnProcMsg(uint32_t dwMsg, uintptr_t data);

private:
    // What belongs to one request. BeginRequest replaces it as a whole and carries over only
    // boundary and formData, which callers fill before the start.
    struct RequestInfo {
        HttpUrl url;  // host, port and path of the current URL
        std::string ifModified;
        bool multipart = false;
        std::string boundary;
        std::string formData;
        uint32_t dwStartTick = 0;  // when the start operation ran
        uint32_t dwDeadlineMs = kDefaultDeadlineMs;
    };

    // Notification records, run on the core thread.
    struct tag_ac_http : tag_ac_base {
        tag_ac_http(const char* name, PFN_EXECUTE fn, CHttpDownload* target) : tag_ac_base(name, fn, target) {}
        CHttpDownload* Target() { return static_cast<CHttpDownload*>(m_pTarget); }
    };
    struct tag_ac_asynOnConnecting : tag_ac_http {
        explicit tag_ac_asynOnConnecting(CHttpDownload* t) : tag_ac_http("asynOnConnecting", Run, t) {}
        static void Run(tag_ac_base* r);
        std::string host;
    };
    struct tag_ac_asynOnConnected : tag_ac_http {
        explicit tag_ac_asynOnConnected(CHttpDownload* t) : tag_ac_http("asynOnConnected", Run, t) {}
        static void Run(tag_ac_base* r);
    };
    struct tag_ac_asynOnDownloadStart : tag_ac_http {
        explicit tag_ac_asynOnDownloadStart(CHttpDownload* t) : tag_ac_http("asynOnDownloadStart", Run, t) {}
        static void Run(tag_ac_base* r);
        uint32_t dw1 = 0, dw2 = 0;
    };
    struct tag_ac_asynOnProgress : tag_ac_http {
        explicit tag_ac_asynOnProgress(CHttpDownload* t) : tag_ac_http("asynOnProgress", Run, t) {}
        static void Run(tag_ac_base* r);
        uint32_t dw1 = 0, dw2 = 0;
    };
    struct tag_ac_asynOnRedirected : tag_ac_http {
        explicit tag_ac_asynOnRedirected(CHttpDownload* t) : tag_ac_http("asynOnRedirected", Run, t) {}
        static void Run(tag_ac_base* r);
        std::string url;
    };
    struct tag_ac_asynOnDownloadComplete : tag_ac_http {
        explicit tag_ac_asynOnDownloadComplete(CHttpDownload* t) : tag_ac_http("asynOnDownloadComplete", Run, t) {}
        static void Run(tag_ac_base* r);
        uint32_t dwError = 0;
    };
    struct tag_ac_asynOnReConnect : tag_ac_http {
        explicit tag_ac_asynOnReConnect(CHttpDownload* t) : tag_ac_http("asynOnReConnect", Run, t) {}
        static void Run(tag_ac_base* r);
    };

    // Runs the record here on the core thread, else posts it there.
    void Raise(std::unique_ptr<tag_ac_base> rec);
    // The same for a record that must arrive: a refused post is tried again.
    void RaiseMust(const std::function<std::unique_ptr<tag_ac_base>()>& make);
    template <class R>
    std::unique_ptr<R> Make() {
        return std::make_unique<R>(this);
    }

    // Start operations.
    bool Refuse(const char* what, const std::string& url);
    bool UploadFile(const tag_st_stru16& url, const tag_st_stru16& path, bool bResponseInMemory);
    bool BeginForm(const std::string& url, bool bWithFile);
    // The head of the file part (named, or without a file name).
    void AddFilePart(const std::string& field, const std::string* pFileName);
    bool BeginRequest(const std::string& url, const char* what);
    void StartRunning();
    bool SetHeaderText(const std::string& name, const std::string& value);
    std::string MakeBoundary();
    std::string FormText(const std::string& s) const { return m_bGbkForm ? ToGbk(s) : s; }

    // Worker thread.
    uint32_t Run() override;
    // Run waits without a time limit, so a stop that did not set this event would leave an idle
    // worker asleep.
    void OnStopSignalled() override { m_evWake.Set(); }
    void Exchange();
    bool Connect();
    bool BuildHead(std::string& head);
    // Closed: the server ended the connection in order; broken: it was reset
    // or failed.
    enum ReadResult { kReadMore, kReadComplete, kReadFail, kReadClosed, kReadBroken };
    ReadResult Read();
    ReadResult OnNothingToRead();
    void RaiseNext();  // after a failed read with next-step 1
    void OnServerClosed(bool bOrderly);
    // The request's total time is up (every try and redirect counted).
    bool PastDeadline() const;
    void FailPastDeadline();

    // Called on the transfer thread when notifications are synchronous, else
    // on the core thread from the posted redirect and reconnect actions.
    void ReconnectStep(const std::string& url);
    void NotifyComplete(uint32_t dwError);
    void CloseSocket();
    void OnCloseReuse();

    // IHttpResponseEvents (worker)
    void OnResponseStart(uint32_t dwHave, uint32_t dwTotal) override;
    void OnResponseProgress(uint32_t dwDone, uint32_t dwTotal) override;
    void OnSetCookie(const std::string& value) override;

    // Address of the posted messages; it goes right after the worker has been stopped, before the
    // rest is taken down.
    std::unique_ptr<CWeakFinal<CHttpProc>> m_pProc;
    IZRHttpDownloadSink* m_pSink = nullptr;
    // True from StartRunning until the completion record runs, across all redirects and reconnects
    // in between. While it is true the start operations refuse, which keeps the caller's thread
    // off the state the worker is using.
    std::atomic<bool> m_bRunning{false};
    uint32_t m_dwId = 0;
    RequestInfo m_info;
    // Shared with the response parser, which gets it with every received block; it also holds the
    // current address and the redirect and retry counts.
    HttpRequestState m_rq;
    CHttpResponse m_resp;
    // Replacements for the three headers that BuildHead otherwise writes with a default value.
    std::map<std::string, std::pair<std::string, std::string>> m_overrides;  // lower name -> name, value
    // Whole lines, each ending in CRLF. BuildHead copies them as they are and ReconnectStep splits
    // them at the CRLF, so nothing may be added without one.
    std::string m_extraHeaders;
    // Holds one reference of its own, given back when replaced or on destruction.
    tag_st_obj* m_pContext = nullptr;
    uint32_t m_dwUserData = 0;
    std::unique_ptr<HttpRequestDataReader> m_pReader;
    std::unique_ptr<HttpRequestDataReader> m_pClosing;  // the multipart closing boundary
    // Tells Exchange which reader is being sent: false for the body, true for the closing boundary
    // after it.
    bool m_bClosingQueued = false;
    std::unique_ptr<HttpResponseDataWriter> m_pWriter;
    // The bounds the next start operation takes (caller's thread).
    uint32_t m_dwNextMaxBytes = kDefaultMaxBytes;
    uint32_t m_dwNextDeadlineMs = kDefaultDeadlineMs;
    // Makes NotifyComplete discard what was received, even for a request that resumes.
    bool m_bPastDeadline = false;
    std::atomic<bool> m_bResume{false};
    // This request resumes into its file: what came before a failure stays
    // there for the next request to go on from.
    bool m_bResumeFile = false;
    // This request began on a connection kept from the one before. Such a connection may have died
    // unnoticed, which OnNothingToRead answers with a reconnect instead of a failure.
    bool m_bReuseTCP = false;
    // -1 without a connection. It can stay open past a completion, to serve a request started from
    // within the sink.
    int m_hSocket = -1;
    // The host name as the request gave it, not the resolved IP, because the next request is
    // compared by name and port.
    std::string m_connHost;
    uint16_t m_connPort = 0;
    std::atomic<bool> m_bGbkForm{false};
    std::atomic<bool> m_bCookie{true};
    std::atomic<bool> m_bSyncNotify{false};
    std::atomic<uint8_t> m_cMask{8};
    // Run resets it by hand after waking.
    os::Event m_evWake{true, false};
};

void CHttpProc::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) { m_pOwner->OnProcMsg(dwMsg, data); }

CHttpDownload::~CHttpDownload() {
    // The worker uses reader, writer and socket without a lock, so it has to stop before any of
    // them goes.
    CThreadModel::Stop(kStopWaitMs);
    // Late messages are dropped from here on.
    m_pProc.reset();
    m_bRunning = false;
    ClearHeaders();
    m_pReader.reset();
    m_pClosing.reset();
    m_pWriter.reset();
    CloseSocket();
    if (m_pContext) m_pContext->UnlockRelease();
}

// ---- notifications ----

void CHttpDownload::Raise(std::unique_ptr<tag_ac_base> rec) {
    // On the core thread the sink is called before the start operation returns, as with the
    // connecting notice of StartRunning. From the worker the record is posted once and a refused
    // post is let go, which is acceptable for start and progress notices but not for outcomes.
    if (IsOnCoreThread()) {
        rec->Execute();
        return;
    }
    cmsg_post_owned(kMsgNotify, std::move(rec), 0, m_pProc->GetSafeProc());
}

// Takes a factory rather than a record because each post gives its record away: a second attempt
// needs a new one.
void CHttpDownload::RaiseMust(const std::function<std::unique_ptr<tag_ac_base>()>& make) {
    if (IsOnCoreThread()) {
        make()->Execute();
        return;
    }
    // A completion or a reconnect must not be lost to a full queue: the
    // record is made again and offered until the queue takes it.
    while (!cmsg_post_owned(kMsgNotify, make(), 0, m_pProc->GetSafeProc())) {
        // The core thread may be inside the destructor, waiting for this worker and not emptying
        // its queue. Without this way out both would wait for each other until the stop wait runs
        // out.
        if (m_evStop.IsSet()) return;
        os::RealSleep(5);
    }
}

// Gives each Run function below its typed record and the download it belongs to.
#define HTTP_TARGET(T) \
    auto* rec = static_cast<T*>(r); \
    CHttpDownload* self = rec->Target();

void CHttpDownload::tag_ac_asynOnConnecting::Run(tag_ac_base* r) {
    HTTP_TARGET(tag_ac_asynOnConnecting)
    IMLog(4, kModule, "Id[%d] notify OnConnecting", int(self->m_dwId));
    if (self->m_pSink) self->m_pSink->OnConnecting(self, tag_st_stru16(rec->host.c_str(), -1));
}

void CHttpDownload::tag_ac_asynOnConnected::Run(tag_ac_base* r) {
    HTTP_TARGET(tag_ac_asynOnConnected)
    IMLog(4, kModule, "Id[%d] notify asynOnConnected", int(self->m_dwId));
    if (self->m_pSink) self->m_pSink->OnConnected(self);
}

void CHttpDownload::tag_ac_asynOnDownloadStart::Run(tag_ac_base* r) {
    HTTP_TARGET(tag_ac_asynOnDownloadStart)
    IMLog(4, kModule, "Id[%d] notify OnDownloadStart", int(self->m_dwId));
    if (self->m_pSink) self->m_pSink->OnDownloadStart(self, rec->dw1, rec->dw2);
}

void CHttpDownload::tag_ac_asynOnProgress::Run(tag_ac_base* r) {
    HTTP_TARGET(tag_ac_asynOnProgress)
    if (self->m_pSink) self->m_pSink->OnProgress(self, rec->dw1, rec->dw2);
}

// The sink hears the new address first, then the step closes the old connection and wakes the
// worker. The record carries its own copy of the address.
void CHttpDownload::tag_ac_asynOnRedirected::Run(tag_ac_base* r) {
    HTTP_TARGET(tag_ac_asynOnRedirected)
    IMLog(3, kModule, "Id[%d] notify OnRedirected...", int(self->m_dwId));
    if (self->m_pSink) self->m_pSink->OnRedirected(self, tag_st_stru16(rec->url.c_str(), -1));
    self->ReconnectStep(rec->url);
}

void CHttpDownload::tag_ac_asynOnDownloadComplete::Run(tag_ac_base* r) {
    HTTP_TARGET(tag_ac_asynOnDownloadComplete)
    IMLog(3, kModule, "Id[%d] notify OnDownloadComplete dwErrorCode[%u]", int(self->m_dwId), rec->dwError);
    // Posted before the sink is called but handled after this record is done. A request started by
    // the sink has set m_bRunning by then and keeps the connection; otherwise OnCloseReuse closes
    // it.
    cmsg_post(kMsgCloseReuse, 0, 0, self->m_pProc->GetSafeProc());
    // Cleared before the sink is called, so that the sink can start the next request from within
    // its completion.
    self->m_bRunning = false;
    if (self->m_pSink) self->m_pSink->OnDownloadComplete(self, rec->dwError);
}

void CHttpDownload::tag_ac_asynOnReConnect::Run(tag_ac_base* r) {
    HTTP_TARGET(tag_ac_asynOnReConnect)
    IMLog(3, kModule, "Id[%d] notify OnReConnect", int(self->m_dwId));
    // No new address here: the same one is tried again on a fresh connection.
    self->ReconnectStep(self->m_rq.strUrl);
}

#undef HTTP_TARGET

void CHttpDownload::OnProcMsg(uint32_t dwMsg, uintptr_t data) {
    if (dwMsg == kMsgNotify) {
        // Goes back through CMsgPayload, the type the posted pointer has, before the cast down to
        // the record.
        if (data) static_cast<tag_ac_base*>(reinterpret_cast<CMsgPayload*>(data))->Execute();
    } else if (dwMsg == kMsgCloseReuse) {
        OnCloseReuse();
    }
}

void CHttpDownload::OnCloseReuse() {
    // A running request owns the socket, so only an idle one is closed.
    if (m_bRunning || m_hSocket < 0) return;
    IMLog(3, kModule, "Id[%d] asynOnCloseReuseTCP close it....", int(m_dwId));
    CloseSocket();
}

void CHttpDownload::OnResponseStart(uint32_t dwHave, uint32_t dwTotal) {
    if (!(m_cMask & HTTP_NOTIFY_START)) return;
    auto rec = Make<tag_ac_asynOnDownloadStart>();
    rec->dw1 = dwHave;
    rec->dw2 = dwTotal;
    Raise(std::move(rec));
}

// Serves both directions: the parser reports received bytes through it, and Exchange reports the
// sent bytes of a POST body.
void CHttpDownload::OnResponseProgress(uint32_t dwDone, uint32_t dwTotal) {
    if (!(m_cMask & HTTP_NOTIFY_PROGRESS)) return;
    auto rec = Make<tag_ac_asynOnProgress>();
    rec->dw1 = dwDone;
    rec->dw2 = dwTotal;
    Raise(std::move(rec));
}

void CHttpDownload::OnSetCookie(const std::string& value) {
    // The store keeps nothing; only the cookie's name reaches the log.
    std::string name = value.substr(0, value.find('='));
    IMLog(4, kModule, "Id[%u] SetRawCookie [%s=***] bRet[%d]", m_dwId, name.c_str(), 1);
}

// ---- starting a request ----

bool CHttpDownload::Refuse(const char* what, const std::string& url) {
    // Returns false in every case, so a start operation can log and leave in one statement. The
    // address is redacted before it reaches the log.
    IMLog(1, kModule, "Id[%u] Error %s,m_bRunning[%d] [%s]", m_dwId, what, int(m_bRunning.load()),
          RedactUrl(url).c_str());
    return false;
}

// Clears the traces of the previous request and parses the address. It must run only while
// m_bRunning is false, since the worker uses these members otherwise. Headers stay, because
// callers set them before the start. The previous response and the limits are used up even if the
// address is then refused.
bool CHttpDownload::BeginRequest(const std::string& url, const char* what) {
    m_dwId = g_dwNextId.fetch_add(1);
    m_rq = HttpRequestState();
    m_rq.dwId = m_dwId;
    m_rq.bGbkText = m_bGbkForm;
    // The form fields were collected before this call and must survive; everything else returns to
    // its default.
    RequestInfo keep;
    keep.boundary = m_info.boundary;
    keep.formData = m_info.formData;
    m_info = keep;
    // The bounds belong to this request; the next one starts from the defaults.
    m_rq.dwMaxBytes = m_dwNextMaxBytes;
    m_info.dwDeadlineMs = m_dwNextDeadlineMs;
    m_dwNextMaxBytes = kDefaultMaxBytes;
    m_dwNextDeadlineMs = kDefaultDeadlineMs;
    m_bPastDeadline = false;
    m_bResumeFile = false;
    m_resp.Reset();
    m_pReader.reset();
    m_pClosing.reset();
    m_bClosingQueued = false;
    m_pWriter.reset();
    // Such an address is only noted in the log, not refused.
    for (unsigned char c : url)
        if (c & 0x80) {
            IMLog(3, kModule, "HttpDownload IsWithUnsafeChar URL[%s]", RedactUrl(url).c_str());
            break;
        }
    IMLog(3, kModule, "Id[%u] CrackUrl [%s]", m_dwId, RedactUrl(url).c_str());
    std::string why;
    if (!CrackUrl(url, m_info.url, &why)) {
        IMLog(1, kModule, "Id[%u] Error CrackUrl Fail <%s> %s", m_dwId, RedactUrl(url).c_str(), why.c_str());
        return false;
    }
    // Set only once the address has been parsed, so strUrl and m_info.url describe the same
    // target.
    m_rq.strUrl = url;
    (void)what;
    return true;
}

// Last step of each start operation: reader, writer and method must be in place, because the
// worker may begin as soon as the event is set.
void CHttpDownload::StartRunning() {
    if (m_cMask & HTTP_NOTIFY_CONNECTING) {
        auto rec = Make<tag_ac_asynOnConnecting>();
        rec->host = m_info.url.host;
        Raise(std::move(rec));
    }
    // The kept connection serves only the same host and port. Any other target closes it here, and
    // Exchange connects anew when it finds no socket.
    if (m_hSocket >= 0 && m_connHost == m_info.url.host && m_connPort == m_info.url.port) {
        if (m_cMask & HTTP_NOTIFY_CONNECTED) Raise(Make<tag_ac_asynOnConnected>());
        m_bReuseTCP = true;
        IMLog(3, kModule, "Id[%u] ReUse TCP IP[%s:%d]", m_dwId, m_connHost.c_str(), int(m_connPort));
    } else {
        m_bReuseTCP = false;
        CloseSocket();
    }
    // The deadline runs from here. Exchange tests it first, so the tick has to be set before the
    // wake.
    m_info.dwStartTick = os::GetTickCount();
    // Set before the event: Run goes back to sleep when it wakes and finds the flag false.
    m_bRunning = true;
    m_evWake.Set();
}

// Downloads into a file. A false return means nothing was started and no completion will follow.
bool CHttpDownload::Download(const tag_st_stru16& url, const tag_st_stru16& path, const ZRSystemTime* pModifiedSince,
                             bool bResume) {
    std::string u = U8(url), p = U8(path);
    if (u.empty() || p.empty()) {
        IMLog(1, kModule, "Id[%u] Error Download,Param Error", m_dwId);
        return false;
    }
    if (m_bRunning) return Refuse("Download", u);
    if (!BeginRequest(u, "Download")) return false;
    m_pWriter = std::make_unique<HttpResponseDataWriter>(m_dwId);
    if (!m_pWriter->OpenFile(p)) return false;
    m_bResumeFile = m_bResume || bResume;
    // What is in the file decides the Range line of the request, so unless the request resumes the
    // old content must go first. With 1000 bytes left in place, the request would ask for byte
    // 1000 onward.
    if (!m_bResumeFile && m_pWriter->CurrentLength() > 0 && !m_pWriter->CutToZero()) return false;
    if (pModifiedSince) m_info.ifModified = IfModifiedSinceLine(*pModifiedSince);
    m_rq.strMethod = "GET";
    StartRunning();
    return true;
}

// The same into memory, to be fetched with GetResponseData. There is no resuming, as the writer is
// new.
bool CHttpDownload::Download(const tag_st_stru16& url, const ZRSystemTime* pModifiedSince) {
    std::string u = U8(url);
    if (u.empty()) return false;
    if (m_bRunning) return Refuse("Download", u);
    if (!BeginRequest(u, "Download")) return false;
    m_pWriter = std::make_unique<HttpResponseDataWriter>(m_dwId);
    m_pWriter->OpenMemory();
    if (pModifiedSince) m_info.ifModified = IfModifiedSinceLine(*pModifiedSince);
    m_rq.strMethod = "GET";
    StartRunning();
    return true;
}

bool CHttpDownload::Upload(const tag_st_stru16& url, const uint8_t* pData, uint32_t dwLen) {
    std::string u = U8(url);
    if (u.empty()) return false;
    if (m_bRunning) return Refuse("Upload", u);
    if (!BeginRequest(u, "Upload")) return false;
    // BeginRequest has dropped the old reader, so a start that failed earlier leaves no body
    // behind for this one.
    m_pReader = std::make_unique<HttpRequestDataReader>(m_dwId);
    if (!m_pReader->FromMemory(pData, dwLen)) return false;
    m_rq.strMethod = "POST";
    StartRunning();
    return true;
}

bool CHttpDownload::Upload(const tag_st_stru16& url, const tag_st_stru16& path) {
    return UploadFile(url, path, false);
}

bool CHttpDownload::UploadFileToBuffer(const tag_st_stru16& url, const tag_st_stru16& path) {
    return UploadFile(url, path, true);
}

// Both file uploads end here; they differ only in whether the response gets a memory writer.
bool CHttpDownload::UploadFile(const tag_st_stru16& url, const tag_st_stru16& path, bool bResponseInMemory) {
    std::string u = U8(url), p = U8(path);
    if (u.empty() || p.empty()) return false;
    if (m_bRunning) return Refuse("Upload", u);
    if (!BeginRequest(u, "Upload")) return false;
    m_pReader = std::make_unique<HttpRequestDataReader>(m_dwId);
    if (!m_pReader->FromFile(p)) {
        IMLog(1, kModule, "Id[%u] Error m_pRqDataReade SetFileName Fail [%s]", m_dwId, p.c_str());
        return false;
    }
    if (bResponseInMemory) {
        m_pWriter = std::make_unique<HttpResponseDataWriter>(m_dwId);
        m_pWriter->OpenMemory();
    }
    m_rq.strMethod = "POST";
    StartRunning();
    return true;
}

// Six characters drawn from the 62 digits and letters. The result is stored by the caller, since
// fields added one by one and the closing line must all carry the same boundary.
std::string CHttpDownload::MakeBoundary() {
    std::string b;
    for (int i = 0; i < 6; ++i) b += kBoundaryChars[GetRandom() % 62];
    return b;
}

// Common start of the form uploads. Without a file it needs at least one field added before; an
// empty form is refused.
bool CHttpDownload::BeginForm(const std::string& url, bool bWithFile) {
    if (url.empty()) return false;
    if (m_bRunning) return Refuse("UploadFormData", url);
    // Made only if AddFormData has not done so already: its fields contain the boundary in their
    // text.
    if (m_info.boundary.empty()) m_info.boundary = MakeBoundary();
    if (m_info.formData.empty() && !bWithFile) {
        IMLog(1, kModule, "Id[%u] Error strFormDatas IsEmpty", g_dwNextId.load());
        return false;
    }
    if (!BeginRequest(url, "UploadFormData")) return false;
    // Has to follow BeginRequest, which sets this flag back to false.
    m_info.multipart = true;
    m_rq.strMethod = "POST";
    return true;
}

// Appends the head of the file part to the collected fields. It must be the last addition, because
// the bytes of the reader follow formData directly on the wire and have to land behind this head.
void CHttpDownload::AddFilePart(const std::string& field, const std::string* pFileName) {
    std::string head = "--" + m_info.boundary + "\r\nContent-Disposition: form-data; name=\"" + FormText(field) + "\"";
    if (pFileName)
        head += "; filename=\"" + FormText(*pFileName) + "\"\r\nContent-Type";
    else
        head += "; Content-Type";
    m_info.formData += head + ": application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n";
}

bool CHttpDownload::UploadFormData(const tag_st_stru16& url, const tag_st_stru16& field, const uint8_t* pData,
                                   uint32_t dwLen, const tag_st_stru16* pFileName) {
    // Without a field name or data only the collected fields are sent, provided there are some.
    bool withFile = !field.IsEmpty() && pData && dwLen > 0;
    if (!BeginForm(U8(url), withFile)) return false;
    if (withFile) {
        m_pReader = std::make_unique<HttpRequestDataReader>(m_dwId);
        if (!m_pReader->FromMemory(pData, dwLen)) return false;
        std::string leaf;
        if (pFileName && !pFileName->IsEmpty()) {
            // Only the last part of the path goes to the server, not the caller's folders.
            tag_st_stru16 name;
            GetFileNameFromPathW(*pFileName, name);
            leaf = U8(name);
        }
        AddFilePart(U8(field), pFileName && !pFileName->IsEmpty() ? &leaf : nullptr);
    }
    StartRunning();
    return true;
}

bool CHttpDownload::UploadFormData(const tag_st_stru16& url, const tag_st_stru16& field, const tag_st_stru16& path) {
    std::string p = U8(path);
    // An empty path or field name sends the collected fields alone, as in the memory variant.
    bool withFile = !field.IsEmpty() && !p.empty();
    if (!BeginForm(U8(url), withFile)) return false;
    if (withFile) {
        m_pReader = std::make_unique<HttpRequestDataReader>(m_dwId);
        if (!m_pReader->FromFile(p)) {
            IMLog(1, kModule, "Id[%u] Error m_pRqDataReade SetFileName Fail FileName[%s]", m_dwId, p.c_str());
            return false;
        }
        tag_st_str leaf;
        GetFileNameFromPath(tag_st_str(p.c_str()), leaf);
        std::string name = leaf.c_str();
        AddFilePart(U8(field), &name);
    }
    StartRunning();
    return true;
}

bool CHttpDownload::HttpRequestToBuffer(const tag_st_stru16& url, int nMethod, const uint8_t* pData,
                                        uint32_t dwLen) {
    std::string u = U8(url);
    // 0 stands for GET and 1 for POST; any other value is refused before state is touched.
    if (u.empty() || (nMethod != 0 && nMethod != 1)) return false;
    if (m_bRunning) return Refuse("HttpRequestToBuffer", u);
    if (!BeginRequest(u, "HttpRequestToBuffer")) return false;
    // A GET may go without a body; a POST needs one.
    if (pData && dwLen > 0) {
        m_pReader = std::make_unique<HttpRequestDataReader>(m_dwId);
        if (!m_pReader->FromMemory(pData, dwLen)) return false;
    } else if (nMethod == 1) {
        return false;
    }
    m_pWriter = std::make_unique<HttpResponseDataWriter>(m_dwId);
    m_pWriter->OpenMemory();
    m_rq.strMethod = nMethod == 0 ? "GET" : "POST";
    StartRunning();
    return true;
}

bool CHttpDownload::AddFormData(const tag_st_stru16& name, const tag_st_stru16& value) {
    // The worker reads formData while a request runs.
    if (m_bRunning) return false;
    if (m_info.boundary.empty()) m_info.boundary = MakeBoundary();
    // The text is converted here, not when it is sent, so the form encoding has to be chosen
    // before the first field is added.
    m_info.formData += "--" + m_info.boundary + "\r\nContent-Disposition: form-data; name=\"" + FormText(U8(name)) +
                       "\"\r\n\r\n" + FormText(U8(value)) + "\r\n";
    return true;
}

// ---- headers ----

bool CHttpDownload::SetHeaderText(const std::string& rawName, const std::string& rawValue) {
    // Names and values are trimmed before the tests, so a value of nothing but blanks counts as
    // empty and is refused.
    std::string name = Trim(rawName), value = Trim(rawValue);
    if (name.empty() || value.empty()) return false;
    // A line break inside would start a header (or a body) of its own.
    if (HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos ||
        name.size() + value.size() > kMaxHeaderText)
        return false;
    std::string lower = Lower(name);
    // These three have defaults in BuildHead: the latest value replaces the default. Any other
    // name is appended, so setting it twice sends two lines.
    if (lower == "accept" || lower == "user-agent" || lower == "pragma") {
        m_overrides[lower] = {name, value};
    } else {
        m_extraHeaders += name + ": " + value + "\r\n";
    }
    return true;
}

bool CHttpDownload::SetHeaderHex(const tag_st_stru16& name, const uint8_t* pData, uint32_t dwLen) {
    if (!pData || dwLen == 0) return false;
    return SetHeaderText(U8(name), HexUpper(pData, dwLen));
}

bool CHttpDownload::SetHeaderNumber(const tag_st_stru16& name, uint32_t dwValue) {
    return SetHeaderText(U8(name), std::to_string(dwValue));
}

bool CHttpDownload::AddHeaderLine(const tag_st_stru16& line) {
    // The line is not split into name and value: it goes out as given, in addition to the default
    // headers.
    std::string l = Trim(U8(line));
    if (l.empty() || HasLineBreak(l) || l.size() > kMaxHeaderText) return false;
    m_extraHeaders += l + "\r\n";
    return true;
}

// ---- response getters ----

bool CHttpDownload::GetResponseHeaderNumber(const tag_st_stru16& name, uint32_t* pdwValue) {
    // Zeroed first, so a missing or unreadable header leaves 0 and not the caller's old value.
    if (pdwValue) *pdwValue = 0;
    std::string v;
    if (!FindHeader(m_resp.Head(), U8(name).c_str(), v, true)) return false;
    uint32_t n = 0;
    if (!StrToUInt(v.c_str(), n)) return false;
    if (pdwValue) *pdwValue = n;
    return true;
}

bool CHttpDownload::GetResponseHeader(const tag_st_stru16& name, tag_st_stru16& value, bool bTrim) {
    std::string v;
    if (!FindHeader(m_resp.Head(), U8(name).c_str(), v, bTrim)) return false;
    value = v.c_str();
    return true;
}

bool CHttpDownload::GetLastModifyTime(ZRSystemTime* pTime) {
    std::string v;
    if (!pTime || !FindHeader(m_resp.Head(), "Last-Modified", v, true)) return false;
    if (!ParseHttpDate(v, *pTime)) {
        IMLog(1, kModule, "Id[%u] Get Last Modify Time FAIL [%s]", m_dwId, v.c_str());
        return false;
    }
    IMLog(3, kModule, "Id[%u] GetLastModifyTime [%s]", m_dwId, v.c_str());
    return true;
}

// Still answers after a failed request whose file has been deleted, so a path does not mean that
// the file exists. False when the request had no writer.
bool CHttpDownload::GetDownloadFilePath(tag_st_stru16& path) {
    if (!m_pWriter) return false;
    path = m_pWriter->Path().c_str();
    return true;
}

bool CHttpDownload::GetResponseFileName(tag_st_stru16& name) {
    std::string disposition;
    if (FindHeader(m_resp.Head(), "Content-Disposition", disposition, true)) {
        IMLog(3, kModule, "Id[%u] GetResponseFileName strDisposition=[%s]", m_dwId, disposition.c_str());
        size_t at = disposition.find("filename=");
        if (at != std::string::npos) {
            // Skips the 9 characters of filename= and then drops the first and last character, the
            // quotes. From filename="a.txt" 7 characters remain, and 5 of them, a.txt, after the
            // quotes. Two characters or fewer hold no name.
            std::string v = disposition.substr(at + 9);
            if (v.size() > 2) {
                v = v.substr(1, v.size() - 2);
                // A server-given name joins a folder only when it is a safe name.
                if (!IsSafeFileName(v.c_str(), uint32_t(v.size()))) {
                    IMLog(1, kModule, "Id[%u] GetResponseFileName unsafe name refused", m_dwId);
                    return false;
                }
                IMLog(3, kModule, "Id[%u] GetResponseFileName [%s]", m_dwId, v.c_str());
                name = v.c_str();
                return true;
            }
        }
    }
    // Without a usable header the answer is the address up to the question mark, not just its last
    // part.
    std::string url = m_rq.strUrl.substr(0, m_rq.strUrl.find('?'));
    IMLog(3, kModule, "Id[%u] GetResponseFileName [%s] URL[%s]", m_dwId, url.c_str(), RedactUrl(m_rq.strUrl).c_str());
    name = url.c_str();
    return true;
}

// Copies instead of renaming, so the target may lie on another file system. Memory responses have
// no file and are refused.
bool CHttpDownload::MoveDownloadFile(const char* pszTarget, bool bDeleteSource) {
    if (!pszTarget || !*pszTarget || !m_pWriter || m_pWriter->IsMemory()) return false;
    const std::string& src = m_pWriter->Path();
    uint32_t status = m_resp.Status();
    // The body of any other status is not the wanted file. Once it is deleted the open below
    // fails, so the target is not created and the result is false.
    if (status != 200 && status != 206) {
        int r = DeleteFileUTF8(src.c_str());
        IMLog(2, kModule, "Id[%u] MoveDownloadFile,Delete bDelRet[%d] Download File[%s]", m_dwId, int(r == 0),
              src.c_str());
    }
    bool ok = false;
    if (FILE* in = FOpenUTF8(src.c_str(), "rb")) {
        if (FILE* out = FOpenUTF8(pszTarget, "wb")) {
            ok = true;
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
                if (std::fwrite(buf, 1, n, out) != n) ok = false;
            if (std::ferror(in)) ok = false;
            // Buffered bytes may reach the disk only now, so a full disk can show up first in the
            // result of the close.
            if (std::fclose(out) != 0) ok = false;
        }
        std::fclose(in);
    }
    if (bDeleteSource) {
        int r = DeleteFileUTF8(src.c_str());
        IMLog(2, kModule, "Id[%u] MoveDownloadFile,Delete bDelRet[%d] Download File[%s] 2", m_dwId, int(r == 0),
              src.c_str());
    }
    return ok;
}

bool CHttpDownload::SetContext(tag_st_obj* pContext) {
    // The new reference is taken before the old one is released; setting the same object again
    // would otherwise risk destroying it in between.
    if (pContext) pContext->AddRefRdLock();
    if (m_pContext) m_pContext->UnlockRelease();
    m_pContext = pContext;
    return true;
}

bool CHttpDownload::GetContext(tag_st_obj** ppContext) {
    if (!ppContext || !m_pContext) return false;
    // The caller gets a reference of its own and has to release it.
    m_pContext->AddRefRdLock();
    *ppContext = m_pContext;
    return true;
}

// ---- worker ----

uint32_t CHttpDownload::Run() {
    // Each wake stands for one Exchange: a new request, or a further attempt after ReconnectStep.
    for (;;) {
        m_evWake.Wait(os::kInfinite);
        // Reset before the work, not after it: ReconnectStep may set the event while Exchange is
        // still returning, and that wake must last until the next wait.
        m_evWake.Reset();
        if (m_evStop.IsSet()) {
            IMLog(3, kModule, "Id[%u] Thread Exit....", m_dwId);
            return 0;
        }
        // A wake without a running request is ignored.
        if (m_bRunning) Exchange();
    }
}

// Tries the resolved addresses in order until one accepts. Each has 5 seconds, so three silent
// ones take about 15 before the request fails.
bool CHttpDownload::Connect() {
    std::vector<uint32_t> addrs;
    if (!ResolveHostIPv4All(m_info.url.host.c_str(), addrs)) {
        IMLog(1, kModule, "gethostbyname fail [%s]", m_info.url.host.c_str());
        return false;
    }
    for (size_t i = 0; i < addrs.size(); ++i)
        IMLog(4, kModule, "gethostip [%s]->[%d][%s]", m_info.url.host.c_str(), int(i), IPv4ToDotted(addrs[i]).c_str());
    for (size_t i = 0; i < addrs.size(); ++i) {
        std::string dotted = IPv4ToDotted(addrs[i]);
        if (i == 0)
            IMLog(3, kModule, "Id[%u] Start Connect To [%s:%d]", m_dwId, dotted.c_str(), int(m_info.url.port));
        else
            IMLog(3, kModule, "Id[%u] Connect To Next IP [%s:%d] ", m_dwId, dotted.c_str(), int(m_info.url.port));
        TcpConnectResult result;
        int fd = TcpConnectNonBlocking(addrs[i], m_info.url.port, kConnectTimeOutMs,
                                       [this] { return m_evStop.IsSet(); }, &result);
        if (fd >= 0) {
            IMLog(3, kModule, "Id[%u] Connect To [%s:%d] Success", m_dwId, dotted.c_str(), int(m_info.url.port));
            // Remembered together with the socket, for StartRunning to decide whether the next
            // request can use it.
            m_hSocket = fd;
            m_connHost = m_info.url.host;
            m_connPort = m_info.url.port;
            return true;
        }
        if (result == TcpConnectResult::kError) IMLog(4, kModule, "socket fail");
        IMLog(1, kModule, "Id[%u] Connect To [%s:%d] Fail", m_dwId, dotted.c_str(), int(m_info.url.port));
        // On a stop the remaining addresses are not tried, or the thread would outlast the wait of
        // the destructor.
        if (result == TcpConnectResult::kStopped) return false;
    }
    return false;
}

// Builds the text that goes out before the body, form fields included. It runs anew for each
// attempt, so address and range are those of that moment.
bool CHttpDownload::BuildHead(std::string& head) {
    // Writes the caller's header for this key if there is one, else the default, so each of the
    // three appears once.
    auto line = [&](const char* key, const char* defName, const char* defValue) {
        auto it = m_overrides.find(key);
        if (it == m_overrides.end()) {
            head += std::string(defName) + ": " + defValue + "\r\n";
        } else {
            head += it->second.first + ": " + it->second.second + "\r\n";
            m_overrides.erase(it);
        }
    };
    head = m_rq.strMethod + " " + m_info.url.path + " HTTP/1.1\r\n";
    line("accept", "Accept", "*/*");
    head += m_extraHeaders;
    line("user-agent", "User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
    // 80 is the HTTP default and is left out; any other port has to be named.
    if (m_info.url.port == 80)
        head += "Host: " + m_info.url.host + "\r\n";
    else
        head += "Host: " + m_info.url.host + ":" + std::to_string(m_info.url.port) + "\r\n";
    line("pragma", "Pragma", "no-cache");
    head += m_info.ifModified;
    // Continues behind what the writer already holds, whether from an earlier request or from an
    // attempt cut short. With 600 bytes there the line is "Range: bytes=600-".
    if (m_rq.strMethod == "GET" && m_pWriter && m_pWriter->CurrentLength() > 0)
        head += "Range: bytes=" + std::to_string(m_pWriter->CurrentLength()) + "-\r\n";
    // The cookie store keeps nothing, so no "Cookie:" line is ever made.
    uint32_t readerLen = m_pReader ? m_pReader->Length() : 0;
    if (m_info.multipart) {
        // The 10 are the fixed characters around the closing boundary: 4 for CRLF and two dashes
        // before it, 6 for two dashes and two CRLF after it. A file of 100 bytes, 150 of form data
        // and a boundary of 6 give 266. This must change together with the closing text in
        // Exchange.
        uint64_t len = uint64_t(readerLen) + m_info.formData.size() + 10 + m_info.boundary.size();
        // Added up in 64 bits so that the sum cannot wrap before this test.
        if (len > 0xFFFFFFFFull) return false;
        head += "Content-Length: " + std::to_string(len) + "\r\n";
        head += "Content-Type: multipart/form-data; boundary=" + m_info.boundary + "\r\n\r\n";
    } else {
        if (readerLen > 0) head += "Content-Length: " + std::to_string(readerLen) + "\r\n";
        head += "\r\n";
    }
    // Converted before the form data is added: FormText has already converted that, and
    // Content-Length was counted from its final bytes.
    if (m_bGbkForm) head = ToGbk(head);
    if (m_info.multipart) head += m_info.formData;
    return !head.empty();
}

void CHttpDownload::CloseSocket() {
    if (m_hSocket >= 0) ::close(m_hSocket);
    m_hSocket = -1;
}

CHttpDownload::ReadResult CHttpDownload::OnNothingToRead() {
    // Readable with nothing waiting: the end of the stream, or an error. Only
    // a receive tells an orderly close from a reset.
    uint8_t probe = 0;
    // Peeks, so a byte that arrived meanwhile stays in the socket for the next Read.
    ssize_t got;
    do {
        got = ::recv(m_hSocket, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    } while (got < 0 && errno == EINTR);
    // Data after all, or nothing yet: the connection is alive and the loop goes on.
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return kReadMore;
    int err = got < 0 ? errno : 0;
    IMLog(2, kModule, "Id[%u] ioctlsocket dwLen = 0 Server Close TCP,m_bReuseTCP[%d] dwTmpRecvCurPos[%u] err[%d]",
          m_dwId, int(m_bReuseTCP), unsigned(m_resp.Received()), err);
    CloseSocket();
    // Both conditions matter: on a fresh connection, or once part of an answer has come, the close
    // says something about this request and is passed on to OnServerClosed.
    if (m_bReuseTCP && m_resp.Received() == 0) {
        // The kept connection had gone stale: once more on a fresh one.
        m_resp.m_nNextStep = kStepReconnect;
        m_resp.m_dwError = kErrOk;
        return kReadFail;
    }
    return got == 0 ? kReadClosed : kReadBroken;
}

// Takes one block from the socket and hands it to the parser, whose verdict becomes the result.
// Where the connection ended, the socket is already closed on return.
CHttpDownload::ReadResult CHttpDownload::Read() {
    int pending = TcpPendingBytes(m_hSocket);
    if (pending <= 0) return OnNothingToRead();
    uint32_t room = 0;
    // The bytes go straight into the parser's buffer, no more than it has room for; the rest stays
    // in the socket for the next round.
    uint8_t* dst = m_resp.Room(&room);
    uint32_t want = std::min<uint32_t>(uint32_t(pending), room);
    ssize_t got;
    do {
        got = ::recv(m_hSocket, dst, want, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kReadMore;
    if (got <= 0) {
        IMLog(2, kModule, "Id[%u] recv[%d] Server Close TCP ", m_dwId, int(got));
        CloseSocket();
        return got == 0 ? kReadClosed : kReadBroken;
    }
    switch (m_resp.Commit(uint32_t(got), m_rq, m_pWriter, this)) {
    case CHttpResponse::kMore:
        return kReadMore;
    case CHttpResponse::kComplete:
        return kReadComplete;
    case CHttpResponse::kFail:
        return kReadFail;
    }
    return kReadFail;
}

// Raises the follow-up of a failed read that asks for another attempt. Exchange returns right
// after it, because ReconnectStep may already be changing the request on the core thread.
void CHttpDownload::RaiseNext() {
    uint32_t status = m_resp.Status();
    if (status >= 301 && status <= 399) {
        // In synchronous mode the sink is called on the worker itself and the step runs here too.
        // Its wake is kept by the event until Run waits again.
        if (m_bSyncNotify) {
            IMLog(3, kModule, "Id[%d] notify OnRedirected...", int(m_dwId));
            if (m_pSink) m_pSink->OnRedirected(this, tag_st_stru16(m_rq.strUrl.c_str(), -1));
            ReconnectStep(m_rq.strUrl);
            return;
        }
        RaiseMust([this] {
            auto rec = Make<tag_ac_asynOnRedirected>();
            // By now strUrl is the address to go to; the copy keeps the record independent of
            // later changes.
            rec->url = m_rq.strUrl;
            return std::unique_ptr<tag_ac_base>(std::move(rec));
        });
        return;
    }
    RaiseMust([this] { return std::unique_ptr<tag_ac_base>(Make<tag_ac_asynOnReConnect>()); });
}

// Decides what a closed connection means, which depends on how the response marks its end.
void CHttpDownload::OnServerClosed(bool bOrderly) {
    uint32_t status = m_resp.Status();
    // This also covers a connection closed before any status line arrived.
    if (status != 200 && status != 206) {
        NotifyComplete(kErrAuth);
        return;
    }
    if (!m_resp.IsChunked() && !m_resp.HasContentLength()) {
        // A body without a length ends with an orderly close; a reset
        // connection leaves it cut short.
        if (!bOrderly) {
            IMLog(1, kModule, "Id[%u] Connection broken inside a body without a length", m_dwId);
            NotifyComplete(kErrConnect);
            return;
        }
        NotifyComplete(kErrOk);
        return;
    }
    // Closed before the announced end. A GET resumes on a fresh connection
    // (the tries stay bounded); an upload is not sent twice.
    if (m_rq.strMethod == "GET") {
        // The writer keeps its bytes through the reconnect: if 600 of 1000 have arrived, the next
        // attempt asks for byte 600 onward.
        IMLog(2, kModule, "Id[%u] Server closed before the end of the body", m_dwId);
        RaiseMust([this] { return std::unique_ptr<tag_ac_base>(Make<tag_ac_asynOnReConnect>()); });
        return;
    }
    NotifyComplete(kErrConnect);
}

bool CHttpDownload::PastDeadline() const {
    // The unsigned difference stays right when the tick counter wraps: a start at 0xFFFFFFF0 and a
    // present tick of 0x10 give 32 ms.
    return uint32_t(os::GetTickCount() - m_info.dwStartTick) > m_info.dwDeadlineMs;
}

void CHttpDownload::FailPastDeadline() {
    IMLog(1, kModule, "Id[%u] Request not done within its [%u] ms,FAIL", m_dwId, m_info.dwDeadlineMs);
    // Set before NotifyComplete, which reads it to decide that nothing received is kept.
    m_bPastDeadline = true;
    NotifyComplete(kErrConnect);
}

// One attempt on one connection. It leaves with one outcome raised, a completion, a redirect or a
// reconnect; only a stop inside the loop leaves without any. After the outcome nothing of the
// request may be touched here.
void CHttpDownload::Exchange() {
    // A reconnect may have waited in the core thread's queue, so the time can be up before
    // anything is sent.
    if (PastDeadline()) {
        FailPastDeadline();
        return;
    }
    if (m_hSocket < 0) {
        if (!Connect()) {
            NotifyComplete(kErrConnect);
            return;
        }
    }
    std::string head;
    if (!BuildHead(head) || head.empty()) {
        NotifyComplete(kErrFail);
        return;
    }
    // needSend holds until the last byte is out, sendingBody from the end of the head onward.
    // Answers are read all the while, so an early refusal ends an upload without sending the rest.
    bool needSend = true, sendingBody = false;
    size_t headSent = 0;
    uint32_t total = m_pReader ? m_pReader->Length() : 0;
    uint32_t bodySent = 0;
    uint32_t lastProgress = os::GetTickCount();
    for (;;) {
        if (m_evStop.IsSet()) {
            IMLog(3, kModule, "Id[%u] Thread 1 Exit....", m_dwId);
            return;
        }
        // A writable socket makes poll return at once; the pause keeps the rounds at least 1 ms
        // apart, each sending one piece of the body at most.
        if (needSend) os::RealSleep(1);
        // POLLOUT is asked for only while there is something to send. An idle socket is nearly
        // always writable: poll would return at once and count as progress, and a silent server
        // would go unnoticed.
        pollfd p{m_hSocket, short(POLLIN | (needSend ? POLLOUT : 0)), 0};
        int n = ::poll(&p, 1, kSelectMs);
        if (n < 0 && errno != EINTR) {
            IMLog(1, kModule, "Id[%u] -1 == nCnt", m_dwId);
            os::RealSleep(10);
        }
        // A hang-up or error counts as readable, so that Read finds out how the connection ended.
        bool canRead = n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
        bool canWrite = n > 0 && needSend && (p.revents & POLLOUT);
        if (canRead || canWrite) lastProgress = os::GetTickCount();
        if (PastDeadline()) {
            // However steadily the bytes trickle in.
            FailPastDeadline();
            return;
        }
        if (uint32_t(os::GetTickCount() - lastProgress) > kNoProgressMs) {
            IMLog(1, kModule,
                  "$$$$$$$$$$$$$$$$$$$$$$收发超时，超时时间60秒 bNeedSend[%d] bCanWrite[%d] bCanRead[%d]",
                  int(needSend), int(canWrite), int(canRead));
            // Silence is a failure, also for a body without a length.
            NotifyComplete(kErrConnect);
            return;
        }
        if (canWrite) {
            // The head may leave in several parts; headSent marks where the next one begins.
            if (headSent < head.size()) {
                ssize_t r = SendSome(m_hSocket, head.data() + headSent, head.size() - headSent);
                if (r > 0) headSent += size_t(r);
            }
            if (headSent == head.size()) {
                // A form without a file has no reader but still owes its closing boundary, so it
                // enters the body phase too.
                if (!sendingBody) {
                    if (m_pReader && !m_pReader->AtEnd())
                        sendingBody = true;
                    else if (m_info.multipart && !m_bClosingQueued)
                        sendingBody = true;
                    else
                        needSend = false;
                }
                if (sendingBody) {
                    HttpRequestDataReader* reader = m_bClosingQueued ? m_pClosing.get() : m_pReader.get();
                    if (reader && !reader->AtEnd()) {
                        const uint8_t* piece = nullptr;
                        uint32_t len = 0;
                        bool broken = false;
                        // Content-Length has already been sent, so a body that cannot be read to
                        // its end cannot be completed either.
                        if (!reader->NextPiece(&piece, &len, &broken)) {
                            IMLog(1, kModule, "Id[%u] Request body could not be read", m_dwId);
                            NotifyComplete(kErrFail);
                            return;
                        }
                        ssize_t r = SendSome(m_hSocket, piece, len);
                        if (r > 0) {
                            // Moves on only by what the socket took; the remainder of the piece is
                            // offered again in the next round.
                            reader->Advance(uint32_t(r));
                            // Progress counts the reader's bytes against its length; head, form
                            // fields and closing boundary are in neither number.
                            if (!m_bClosingQueued) {
                                bodySent += uint32_t(r);
                                if (m_rq.strMethod == "POST") OnResponseProgress(bodySent, total);
                            }
                        }
                    }
                    // Chosen again after sending: when the body is done a form switches to its
                    // closing reader and stays in this phase, anything else is finished.
                    reader = m_bClosingQueued ? m_pClosing.get() : m_pReader.get();
                    if (!reader || reader->AtEnd()) {
                        if (m_info.multipart && !m_bClosingQueued) {
                            // A form always ends with its closing boundary, with a file part or without.
                            m_pClosing = std::make_unique<HttpRequestDataReader>(m_dwId);
                            // The 10 characters around the boundary are the ones BuildHead has
                            // counted into Content-Length.
                            m_pClosing->FromMemory("\r\n--" + m_info.boundary + "--\r\n\r\n");
                            m_bClosingQueued = true;
                        } else {
                            needSend = false;
                        }
                    }
                }
            }
        }
        if (canRead) {
            // Preset before each read, so an old verdict cannot linger: only what this read sets
            // can ask for a reconnect.
            m_resp.m_nNextStep = kStepFail;
            m_resp.m_dwError = kErrFail;
            ReadResult r = Read();
            switch (r) {
            case kReadMore:
                break;
            case kReadComplete:
                NotifyComplete(kErrOk);
                return;
            case kReadFail:
                if (m_resp.m_nNextStep == kStepReconnect) {
                    RaiseNext();
                } else {
                    NotifyComplete(m_resp.m_dwError);
                }
                return;
            case kReadClosed:
            case kReadBroken:
                OnServerClosed(r == kReadClosed);
                return;
            }
        }
    }
}

// Prepares the next attempt of the same request: id, start tick and writer stay, so the deadline
// covers all attempts and received bytes are kept. Every path ends in either a completion or a
// wake of the worker.
void CHttpDownload::ReconnectStep(const std::string& url) {
    CloseSocket();
    // Counted before the test, so attempts remain bounded even if a server redirects in a circle.
    ++m_rq.nRetryTimes;
    if (m_rq.nRetryTimes > kMaxRetry) {
        IMLog(1, kModule, "Id[%u] m_oRequestInfo.m_nRetryTimes[%d] > [%d],FAIL", m_dwId, m_rq.nRetryTimes, kMaxRetry);
        NotifyComplete(kErrFail);
        return;
    }
    if (m_rq.nRedirTimes > kMaxRedirect) {
        IMLog(1, kModule, "Id[%u] m_oRequestInfo.m_nRedirTimes[%d] > [%d],FAIL", m_dwId, m_rq.nRedirTimes,
              kMaxRedirect);
        NotifyComplete(kErrFail);
        return;
    }
    if (PastDeadline()) {
        FailPastDeadline();
        return;
    }
    if (!url.empty() && url != m_rq.strUrl) m_rq.strUrl = url;
    IMLog(2, kModule, "Id[%u] ReConnect,m_nRetryTimes[%d] URL[%s]", m_dwId, m_rq.nRetryTimes,
          RedactUrl(m_rq.strUrl).c_str());
    m_resp.Reset();
    // The body goes out again from its first byte; the closing boundary is dropped so that
    // Exchange makes it anew behind the body.
    if (m_pReader) m_pReader->Rewind();
    m_pClosing.reset();
    m_bClosingQueued = false;
    // Parsed into a local, because the old target is still needed for the comparison below.
    HttpUrl next;
    std::string why;
    if (!CrackUrl(m_rq.strUrl, next, &why)) {
        IMLog(1, kModule, "Id[%u] CrackUrl[%s] Fail %s", m_dwId, RedactUrl(m_rq.strUrl).c_str(), why.c_str());
        NotifyComplete(kErrFail);
        return;
    }
    // Case does not make another host, but a different port does.
    if (Lower(next.host) != Lower(m_info.url.host) || next.port != m_info.url.port) {
        // Credentials stay with the host they were meant for.
        std::string kept;
        size_t pos = 0;
        while (pos < m_extraHeaders.size()) {
            size_t end = m_extraHeaders.find("\r\n", pos);
            if (end == std::string::npos) end = m_extraHeaders.size();
            std::string line = m_extraHeaders.substr(pos, end - pos);
            // The name is what stands before the colon; lines that pass are joined again with
            // their CRLF, as BuildHead expects.
            if (!IsSecretHeaderName(line.substr(0, line.find(':')))) kept += line + "\r\n";
            pos = end + 2;
        }
        if (kept.size() != m_extraHeaders.size())
            IMLog(2, kModule, "Id[%u] Redirect to another host: credential headers dropped", m_dwId);
        m_extraHeaders = kept;
        m_bCookie = false;
    }
    m_info.url = next;
    // Comes last: the worker may enter Exchange at once and reads everything set above.
    m_evWake.Set();
}

// The one way a request ends, reached on the worker or, from ReconnectStep, on the core thread.
// Response and writer stay for the getters; reader, headers and form data go, so the next request
// starts without them.
void CHttpDownload::NotifyComplete(uint32_t dwError) {
    // Closed first, so the file is complete on disk before it is deleted here or moved by the
    // sink.
    if (m_pWriter) m_pWriter->CloseFile();
    // What came of a request past its bound or deadline is not kept; nor is
    // the file of a request that did not succeed, unless it resumes (the
    // bytes it holds are where the next request goes on from). A failed
    // download never leaves a file as if it had been received.
    const bool overLimits = m_rq.bOverBound || m_bPastDeadline;
    const bool failedFile = dwError != kErrOk && !m_bResumeFile;
    if (m_pWriter && m_pWriter->IsMemory() && overLimits) {
        // The memory writer stays but is emptied, so the caller finds no partial content.
        m_pWriter->CutToZero();
    } else if (m_pWriter && !m_pWriter->IsMemory() && (overLimits || failedFile)) {
        int r = DeleteFileUTF8(m_pWriter->Path().c_str());
        IMLog(2, kModule, "Id[%u] Delete the partial file bDelRet[%d] [%s]", m_dwId, int(r == 0),
              m_pWriter->Path().c_str());
    }
    m_pReader.reset();
    m_pClosing.reset();
    ClearHeaders();
    ClearFormData();
    // Not modified is an answer in good order, so its connection is treated like that of a
    // success.
    if (dwError != kErrOk && dwError != kErrNotModified) {
        CloseSocket();
        IMLog(1, kModule, "Id[%u] $$$$$$$$$$$$$$$$$$$$$$ Fail NotifyComplete nError[%d]", m_dwId, int(dwError));
    } else {
        if (m_resp.WithTrailer() && !m_resp.Trailer().empty()) {
            // Trailer fields join the head, where the response getters look for them.
            m_resp.MutableHead() += m_resp.Trailer();
            IMLog(4, kModule, "Id[%u] strTrailer[%s]", m_dwId, m_resp.Trailer().c_str());
        }
        // A connection not left at the end of a message cannot carry the next one.
        std::string connection;
        // The connection closes if the parser did not stop at the end of a message, if the server
        // announced it, or if the body had no length and only the close could mark its end.
        // Otherwise it stays for a request started by the sink.
        bool close = !m_resp.EndedCleanly() ||
                     (FindHeader(m_resp.Head(), "Connection", connection, true) && Lower(connection) == "close") ||
                     (!m_resp.IsChunked() && !m_resp.HasContentLength() && dwError == kErrOk);
        if (close) CloseSocket();
        IMLog(3, kModule, "Id[%u] Success NotifyComplete nError[%d] Connection bClose[%d]", m_dwId, int(dwError),
              int(close));
    }
    // Has to be last: once the record runs, the core thread may start the next request and reset
    // all of this while the worker is still returning.
    RaiseMust([this, dwError] {
        auto rec = Make<tag_ac_asynOnDownloadComplete>();
        rec->dwError = dwError;
        return std::unique_ptr<tag_ac_base>(std::move(rec));
    });
}

}  // namespace

// The caller owns the result. Null when the worker thread could not be started, since no request
// could ever run without it.
IZRHttpDownload* CreateHttpDownload() {
    auto* d = new CHttpDownload;
    if (!d->StartWorker()) {
        delete d;
        return nullptr;
    }
    return d;
}

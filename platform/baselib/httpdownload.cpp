/*
 * Fetches one http or https URL at a time for each object on a worker thread and reports to a sink
 * through tasks posted to the timers. Download fills a job and starts Run; curl's callbacks write
 * the body, collect headers and queue events, and Deliver hands those to the sink in order. Shared
 * holds the queue and the owner pointer under its mutex, and the worker keeps it alive beyond the
 * object. A job's results belong to the worker until its Complete event is delivered. A new
 * download or the destructor cancels the current job without waiting for its worker.
 */
#include "platform/baselib/httpdownload.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/baselib/ownedthreads.h"
#include "platform/baselib/url.h"
#include "platform/baselib/zrtimer.h"
#include "platform/os/atomicfile.h"
#include "platform/os/clock.h"
#include "platform/os/netaddr.h"
#include "platform/os/text.h"

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

enum class Kind { Connecting, Connected, Start, Progress, Redirected, Error, Complete };

}  // namespace

// Each download gets a fresh job, held by the object, the worker and the queued events. A
// cancelled worker that is still finishing therefore writes into its own job and cannot disturb
// the next one. The request fields are set before the thread starts; cancel is atomic because
// other threads set it while the worker runs.
struct CZRHttpDownload::Job {
    uint64_t generation = 0;
    std::atomic<bool> cancel{false};
    std::string url;
    std::string target;  // where the body ends up
    std::string part;    // written here first
    // No file name was given, so the object owns the file and deletes it on the next accepted
    // Download or on destruction.
    bool temp = false;
    // -1 asks without a condition.
    int64_t ifModifiedSince = -1;
    uint64_t maxBytes = 0;
    uint32_t timeLimitMs = 0;
    uint32_t startTick = 0;
    // Filled by the worker, read on the UI thread after completion.
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t lastModified = -1;
    // Status of the latest response, overwritten at each redirect.
    uint32_t status = 0;
    // Worker-only state.
    FILE* out = nullptr;
    uint64_t written = 0;
    uint64_t discarded = 0;  // bytes of an error page
    bool pageCut = false;    // an error page was cut at the size limit
    // The flags here record why a callback stopped the transfer, since curl would report no more
    // than a general write or abort error.
    bool pastTimeLimit = false;
    bool tooLarge = false;
    bool writeFailed = false;
    bool connected = false;
    uint64_t lastProgress = 0;
};

// a and b depend on kind: status and length for Start, bytes done and total for Progress, a code
// in a for Error and Complete. The text is a URL for Connecting and Redirected. The job lets
// Deliver recognise events of a download that is no longer current.
struct Event {
    Kind kind;
    uint32_t a = 0, b = 0;
    std::string text;
    std::shared_ptr<CZRHttpDownload::Job> job;
};

struct CZRHttpDownload::Shared {
    std::mutex mu;
    CZRHttpDownload* owner = nullptr;
    std::deque<Event> events;
    // True while a delivery task is outstanding, so a burst of events posts one task rather than
    // one each.
    bool posted = false;
};

namespace {

void DeliverTo(const std::weak_ptr<CZRHttpDownload::Shared>& weak) {
    std::shared_ptr<CZRHttpDownload::Shared> s = weak.lock();
    if (!s) return;
    CZRHttpDownload* owner;
    {
        std::lock_guard<std::mutex> g(s->mu);
        // Cleared before the queue is emptied, so an event pushed during delivery posts a new
        // task. Cleared afterwards, an event arriving just after the queue was found empty would
        // wait with no task to deliver it.
        s->posted = false;
        owner = s->owner;
    }
    // Called without the lock, since Deliver takes it again. The object must therefore be
    // destroyed on the thread that delivers.
    if (owner) owner->Deliver();
}

void Push(const std::shared_ptr<CZRHttpDownload::Shared>& s, Event e) {
    bool post = false;
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->events.push_back(std::move(e));
        if (!s->posted) {
            s->posted = true;
            post = true;
        }
    }
    // The task owns its handle: dropped unrun (the timers reset), it frees it.
    if (post) ZRTimer::PostTask([weak = std::weak_ptr<CZRHttpDownload::Shared>(s)] { DeliverTo(weak); });
}

// Workers still running, of every download.
struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
};

Workers& W() {
    static Workers* w = new Workers;
    return *w;
}

struct WorkerCount {
    // Counting starts on construction, which Download does before starting the thread, so a worker
    // that has not begun to run is already waited for. Copies of the thread's closure share one
    // count through the shared_ptr.
    WorkerCount() {
        std::lock_guard<std::mutex> g(W().mu);
        ++W().running;
    }
    ~WorkerCount() {
        std::lock_guard<std::mutex> g(W().mu);
        if (--W().running == 0) W().cv.notify_all();
    }
};

struct Context {
    std::shared_ptr<CZRHttpDownload::Shared> shared;
    std::shared_ptr<CZRHttpDownload::Job> job;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* ctx = static_cast<Context*>(user);
    auto& j = *ctx->job;
    std::string line(data, size * n);
    // Reported at the first header line rather than when the socket connects, and once per job
    // even when redirects lead to further requests.
    if (!j.connected) {
        j.connected = true;
        Push(ctx->shared, {Kind::Connected, 0, 0, {}, ctx->job});
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or a 100): its headers replace the old.
        j.headers.clear();
        // "HTTP/1.1 404 Not Found" gives 404, the number after the first space. A line without a
        // space gives 0, which is later treated like an error status.
        size_t sp = line.find(' ');
        j.status = sp == std::string::npos ? 0 : uint32_t(std::atoi(line.c_str() + sp + 1));
        return size * n;
    }
    std::string t = os::TrimBlanks(line);
    // The blank line ends a header block. Start is sent for 2xx answers only, so redirects and
    // error pages do not announce a download; the total is 0 when no length was given.
    if (t.empty()) {
        if (j.status >= 200 && j.status < 300) {
            uint32_t total = 0;
            for (const auto& [k, v] : j.headers) {
                if (Lower(k) == "content-length") total = uint32_t(std::strtoul(v.c_str(), nullptr, 10));
            }
            Push(ctx->shared, {Kind::Start, j.status, total, {}, ctx->job});
        }
        return size * n;
    }
    size_t colon = t.find(':');
    // The cap bounds memory: further header lines are ignored without failing the transfer.
    // Splitting at the first colon keeps colons inside values, such as those of a URL.
    if (colon != std::string::npos && j.headers.size() < 200) {
        j.headers.emplace_back(os::TrimBlanks(t.substr(0, colon)), os::TrimBlanks(t.substr(colon + 1)));
    }
    return size * n;
}

bool PastTimeLimit(CZRHttpDownload::Job& j) {
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // is 32. The start is taken in Download, so the limit spans all redirects together. A limit of
    // 0 does not mean unlimited; it has passed as soon as the tick moves on.
    if (uint32_t(os::GetTickCount() - j.startTick) > j.timeLimitMs) j.pastTimeLimit = true;
    return j.pastTimeLimit;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* ctx = static_cast<Context*>(user);
    auto& j = *ctx->job;
    size_t len = size * n;
    // Returning fewer bytes than were handed in makes curl abort the transfer; each such return
    // below first sets the flag that Run turns into an error code.
    if (PastTimeLimit(j)) return 0;
    if (j.status < 200 || j.status >= 300) {
        // An error page is not kept, and not read on without end either.
        if (j.discarded + len > j.maxBytes) {
            j.pageCut = true;
            return 0;
        }
        // The count is not reset between requests, so the bodies of redirects and of a final error
        // page share one limit.
        j.discarded += len;
        return len;
    }
    // Tested before writing, so the file stays within the limit: with 900 bytes written and a
    // limit of 1000, a block of 200 is refused whole.
    if (j.written + len > j.maxBytes) {
        j.tooLarge = true;
        return 0;
    }
    if (!j.out || std::fwrite(data, 1, len, j.out) != len) {
        j.writeFailed = true;
        return 0;
    }
    j.written += len;
    return len;
}

int OnProgress(void* user, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t) {
    auto* ctx = static_cast<Context*>(user);
    auto& j = *ctx->job;
    // curl calls this even while no data arrives, so a stalled transfer still notices a cancel or
    // the time limit. A non-zero result aborts it.
    if (j.cancel.load() || PastTimeLimit(j)) return 1;
    // Limits events to steps of at least 16384 bytes, plus the end. After an event at 16384, 20000
    // is passed over unless it is the total, and 32768 is reported.
    if (done > 0 && uint64_t(done) != j.lastProgress && (uint64_t(done) - j.lastProgress >= 16384 || done == total)) {
        j.lastProgress = uint64_t(done);
        Push(ctx->shared, {Kind::Progress, uint32_t(done), uint32_t(total), {}, ctx->job});
    }
    return 0;
}

// curl never looks a name up itself: it is handed the addresses our resolver
// gives for the URL's host (CURLOPT_RESOLVE), the URL itself unchanged, so the
// Host header and the name an https certificate is checked against stay the
// host's. Redirects are followed here, one request each, for the same reason.
constexpr long kMaxRedirects = 5;

// The host and port of a URL (the scheme's port when none is given).
bool UrlHostPort(const std::string& url, std::string& host, std::string& port) {
    CURLU* u = curl_url();
    char* h = nullptr;
    char* p = nullptr;
    bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && h && *h && p;
    if (ok) {
        host = h;
        port = p;
    }
    // The curl release calls accept null, so one exit serves success and each partial failure.
    curl_free(h);
    curl_free(p);
    curl_url_cleanup(u);
    return ok;
}

// Hands curl the addresses of the URL's host for the next request (pins owns
// the list curl reads); false when the URL has no host or the host has no
// address.
bool PinHostAddresses(CURL* c, const std::string& url, curl_slist*& pins) {
    std::string host, port;
    if (!UrlHostPort(url, host, port)) return false;
    curl_slist* list = nullptr;
    if (host[0] != '[') {  // an IPv6 address is not looked up
        std::vector<uint32_t> addrs;
        if (!os::ResolveHostIPv4(host.c_str(), addrs)) return false;
        // Builds curl's "host:port:address,address" form. inet_ntop reads the addresses in network
        // byte order, so the resolver has to supply them that way.
        std::string entry = host + ":" + port + ":";
        for (size_t i = 0; i < addrs.size(); ++i) {
            char text[INET_ADDRSTRLEN] = {};
            in_addr a{addrs[i]};
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            entry.append(i ? "," : "").append(text);
        }
        list = curl_slist_append(nullptr, entry.c_str());
        if (!list) return false;
    }
    // The handle keeps a pointer to the list, so the new one is set before the old one is freed.
    // For an IPv6 literal the list is null, which removes the previous host's entry. The failure
    // returns above leave the old list in place.
    curl_easy_setopt(c, CURLOPT_RESOLVE, list);
    curl_slist_free_all(pins);
    pins = list;
    return true;
}

// The worker's body. Holding count by value keeps the worker counted until this returns. A
// cancelled run ends without a Complete event; any other run ends with one, preceded by an Error
// event unless the result is kZRHttpOK.
void Run(std::shared_ptr<CZRHttpDownload::Shared> shared, std::shared_ptr<CZRHttpDownload::Job> job,
         std::shared_ptr<WorkerCount> count) {
    static std::once_flag once;
    // Several workers may start at once, and curl's global setup has to be finished before any of
    // them makes a handle.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Context ctx{shared, job};
    CZRHttpDownload::Job& j = *job;
    Push(shared, {Kind::Connecting, 0, 0, j.url, job});
    uint32_t error = kZRHttpOK;
    j.out = std::fopen(j.part.c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_slist* pins = nullptr;  // kept until the handle is gone
    if (!j.out || !c) {
        error = kZRHttpFile;
    } else {
        // The same handle makes each request, so a redirect to another scheme is refused as well.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps curl from using signals for timeouts, which would affect the whole process from a
        // worker thread.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
        // Together with the next line this gives up on a transfer that stays below 1 byte per
        // second for 30 seconds.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
        // Ends the request early when the announced length is over the limit; OnBody covers
        // answers that announce none.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(j.maxBytes));
        curl_easy_setopt(c, CURLOPT_FILETIME, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
        // Progress reporting is off by default in curl, and without it OnProgress, and with it
        // cancelling, would not run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
        if (j.ifModifiedSince >= 0) {
            curl_easy_setopt(c, CURLOPT_TIMECONDITION, long(CURL_TIMECOND_IFMODSINCE));
            curl_easy_setopt(c, CURLOPT_TIMEVALUE_LARGE, curl_off_t(j.ifModifiedSince));
        }
        std::string url = j.url;
        long redirects = 0;
        CURLcode rc;
        for (;;) {
            if (!PinHostAddresses(c, url, pins)) {
                rc = CURLE_COULDNT_RESOLVE_HOST;
                break;
            }
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            rc = curl_easy_perform(c);
            char* next = nullptr;
            // Goes on only for a 3xx answer with a target. 304 is excluded because it answers the
            // time condition, and a 3xx without a Location header yields no next URL.
            if (rc != CURLE_OK || j.status < 300 || j.status >= 400 || j.status == 304 || j.cancel.load() ||
                curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
                break;
            // Five redirects are followed, making six requests at most; a sixth redirect fails.
            if (redirects == kMaxRedirects) {
                rc = CURLE_TOO_MANY_REDIRECTS;
                break;
            }
            // next points into the handle, so it is copied before the next request can replace it.
            url = next;
            ++redirects;
        }
        // One event is sent after the loop however many hops there were, carrying the last URL
        // curl used.
        if (redirects > 0) {
            char* eff = nullptr;
            curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
            Push(shared, {Kind::Redirected, 0, 0, eff ? eff : "", job});
        }
        curl_off_t ft = -1;
        if (curl_easy_getinfo(c, CURLINFO_FILETIME_T, &ft) == CURLE_OK && ft >= 0) j.lastModified = int64_t(ft);
        // The flags come before rc because they are its cause: a body over the limit makes curl
        // return a write error, which would otherwise be reported as kZRHttpConnect. An error page
        // that was cut still counts as a status error.
        if (j.pastTimeLimit) error = kZRHttpConnect;
        else if (j.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) error = kZRHttpTooLarge;
        else if (j.pageCut) error = kZRHttpStatus;
        else if (j.writeFailed) error = kZRHttpFile;
        else if (rc != CURLE_OK) error = kZRHttpConnect;
        else if (j.status == 304) error = kZRHttpNotModified;
        else if (j.status < 200 || j.status >= 300) error = kZRHttpStatus;
    }
    if (c) curl_easy_cleanup(c);
    curl_slist_free_all(pins);
    // fclose writes out the buffered rest, so a full disk may show only here.
    if (j.out && std::fclose(j.out) != 0 && error == kZRHttpOK) error = kZRHttpFile;
    j.out = nullptr;
    // Checked before the rename, so a cancel noticed here leaves an existing target file as it
    // was.
    if (j.cancel.load()) {
        ::unlink(j.part.c_str());
        return;
    }
    // The target is replaced only once the whole body is written. A temporary file already has its
    // final name and needs no rename.
    if (error == kZRHttpOK && j.part != j.target && ::rename(j.part.c_str(), j.target.c_str()) != 0) error = kZRHttpFile;
    if (error != kZRHttpOK) ::unlink(j.part.c_str());
    // For a 404 the sink's OnError gets 404, while OnDownloadComplete gets kZRHttpStatus. Other
    // failures pass the same code to both.
    if (error != kZRHttpOK) Push(shared, {Kind::Error, error == kZRHttpStatus ? j.status : error, 0, {}, job});
    // Must stay the last step: once this event is taken, the delivering thread reads the job's
    // headers and status without a lock.
    Push(shared, {Kind::Complete, error, 0, {}, job});
}

}  // namespace

CZRHttpDownload::CZRHttpDownload() : shared_(std::make_shared<Shared>()) { shared_->owner = this; }

CZRHttpDownload::~CZRHttpDownload() {
    CancelDownload();
    {
        std::lock_guard<std::mutex> g(shared_->mu);
        // Cleared under the lock, so a task still waiting finds no owner and calls nothing.
        shared_->owner = nullptr;
        shared_->events.clear();
    }
    if (tempFile_ && !file_.empty()) ::unlink(file_.c_str());
}

HRESULT CZRHttpDownload::Download(const char16_t* url, const int64_t* ifModifiedSince, const char16_t* file, uint32_t) {
    // Comes before the URL is checked, so a refused URL also ends the running download. The file
    // and headers of an earlier finished download survive that refusal.
    CancelDownload();
    std::string u = ZRUtf16ToUtf8(url);
    std::string lower = Lower(u);
    if (!Util::UrlBase::IsOpenableUrl(u) || lower.rfind("mailto:", 0) == 0) return E_INVALIDARG;
    if (tempFile_ && !file_.empty()) ::unlink(file_.c_str());
    file_.clear();
    tempFile_ = false;
    headers_.clear();
    lastModified_ = -1;
    status_ = 0;

    static std::atomic<uint64_t> generations{0};
    auto job = std::make_shared<Job>();
    job->generation = ++generations;
    job->url = u;
    job->maxBytes = maxBytes_;
    job->timeLimitMs = timeLimitMs_;
    job->startTick = os::GetTickCount();
    job->ifModifiedSince = ifModifiedSince ? *ifModifiedSince : -1;
    std::string target = ZRUtf16ToUtf8(file);
    if (target.empty()) {
        std::string dir = os::UserRuntimeDir();
        if (dir.empty()) dir = "/tmp";
        std::string tmpl = dir + "/camvale-dl-XXXXXX";
        // Creates the file under a unique name and writes that name into tmpl. The descriptor is
        // closed because Run opens the file again by name.
        int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return E_FAIL;
        ::close(fd);
        job->target = job->part = tmpl;
        job->temp = true;
    } else {
        job->target = target;
        // Beside the target and so normally on the same file system, which rename requires.
        job->part = target + ".part";
    }
    // The worker is the process's (joined at exit); ending it cancels the
    // download, which curl sees at its next progress call.
    std::weak_ptr<Job> weak = job;
    Util::Threads::Id worker =
        Util::Threads::Start("cv-download", [shared = shared_, job, count = std::make_shared<WorkerCount>()] { Run(shared, job, count); },
                             [weak] {
                                 // The weak reference keeps this hook from holding a finished job
                                 // in memory.
                                 if (auto j = weak.lock()) j->cancel.store(true);
                             });
    if (!worker) {
        if (job->temp) ::unlink(job->part.c_str());
        return E_FAIL;
    }
    // The worker may already have queued events. They are matched against job_ at delivery, so
    // Download belongs on the delivering thread; otherwise early events could be dropped as
    // foreign.
    job_ = job;
    return S_OK;
}

void CZRHttpDownload::CancelDownload() {
    if (!job_) return;
    // Only asks the worker to stop and does not wait for it. Events it pushes after the clean-up
    // below no longer match job_ and are dropped in Deliver.
    job_->cancel.store(true);
    if (job_->temp) {
        // The worker removes the file when it ends; the name is free now.
    }
    std::lock_guard<std::mutex> g(shared_->mu);
    for (auto it = shared_->events.begin(); it != shared_->events.end();) {
        if (it->job == job_) it = shared_->events.erase(it);
        else ++it;
    }
    job_.reset();
}

bool CZRHttpDownload::WaitForWorkers(uint32_t ms) {
    // Waits for the workers of all downloads and cancels none; false means some were still running
    // after ms.
    std::unique_lock<std::mutex> lk(W().mu);
    return W().cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return W().running == 0; });
}

// Stays true until the Complete event is delivered, even if the worker has already ended.
bool CZRHttpDownload::IsRunning() const { return job_ != nullptr; }

void CZRHttpDownload::Deliver() {
    // A sink may delete this object inside a callback. The local reference keeps the mutex and
    // queue valid, and the owner test at the top of each round returns before a member is touched.
    std::shared_ptr<Shared> keep = shared_;
    for (;;) {
        Event e;
        {
            std::lock_guard<std::mutex> g(keep->mu);
            if (keep->owner != this || keep->events.empty()) return;
            e = std::move(keep->events.front());
            keep->events.pop_front();
        }
        // Events of a cancelled or replaced download are dropped.
        if (!job_ || e.job != job_) continue;
        std::u16string text = ZRUtf8ToUtf16(e.text);
        CZRHttpDownloadSink* sink = sink_;
        switch (e.kind) {
            case Kind::Connecting:
                if (sink && (mask_ & kZRHttpEventConnect)) sink->OnConnecting(this, text.c_str());
                break;
            case Kind::Connected:
                if (sink && (mask_ & kZRHttpEventConnect)) sink->OnConnected(this);
                break;
            case Kind::Start:
                if (sink && (mask_ & kZRHttpEventProgress)) sink->OnDownloadStart(this, e.a, e.b);
                break;
            case Kind::Progress:
                if (sink && (mask_ & kZRHttpEventProgress)) sink->OnProgress(this, e.a, e.b);
                break;
            case Kind::Redirected:
                if (sink && (mask_ & kZRHttpEventRedirect)) sink->OnRedirected(this, text.c_str());
                break;
            case Kind::Error:
                if (sink && (mask_ & kZRHttpEventError)) sink->OnError(this, e.a);
                break;
            case Kind::Complete: {
                // job_ is cleared and the results are copied before the sink is called, so the
                // sink can query them or start the next download from OnDownloadComplete.
                auto job = job_;
                job_.reset();
                headers_ = job->headers;
                status_ = job->status;
                lastModified_ = job->lastModified;
                tempFile_ = job->temp;
                file_ = job->target;
                // The worker has already removed a failed temporary file, so its name is
                // forgotten. A target named by the caller stays in file_ even after a failure.
                if (e.a != kZRHttpOK && tempFile_) {
                    file_.clear();
                    tempFile_ = false;
                }
                if (sink && (mask_ & kZRHttpEventComplete)) sink->OnDownloadComplete(this, e.a);
                break;
            }
        }
    }
}

HRESULT CZRHttpDownload::QueryInfo(const char16_t* header, CZRStringW* out, int index) const {
    if (!header || !out) return E_POINTER;
    std::string want = Lower(ZRUtf16ToUtf8(header));
    int seen = 0;
    for (const auto& [k, v] : headers_) {
        // Counts from 1, and an index below 1 means the first: with two "Set-Cookie" lines, index
        // 2 gives the second. The count moves only when the name matches.
        if (Lower(k) == want && ++seen == (index < 1 ? 1 : index)) {
            *out = CZRStringW::FromUtf8(v);
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT CZRHttpDownload::GetDownloadedFilePath(CZRStringW* out) const {
    if (!out) return E_POINTER;
    if (file_.empty()) return E_FAIL;
    *out = CZRStringW::FromUtf8(file_);
    return S_OK;
}

HRESULT CZRHttpDownload::GetLastModifyTime(int64_t* out) const {
    if (!out) return E_POINTER;
    if (lastModified_ < 0) return E_FAIL;
    *out = lastModified_;
    return S_OK;
}

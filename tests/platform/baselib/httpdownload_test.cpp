/*
 * Runs the downloader against a small server on the loopback address and checks the events, the
 * files and the result codes it leaves. The server picks its answer by the path of the request,
 * including bodies that are too long, cut off or endless. Workers fetch in the background while
 * the test pumps messages on its own thread, where the sink records the events as text. Time
 * limits follow a manual clock, so a timeout happens only when a test advances it. After each test
 * the download is cancelled and the workers are waited for, before the server and the folder go
 * away.
 */
#include "platform/baselib/httpdownload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/baselib/core.h"
#include "platform/os/atomicfile.h"
#include "platform/os/thread.h"
#include "platform/os/wakeup.h"
#include "tests/platform/baselib/testutil.h"

namespace {

using basetest::PumpUntil;

// A one-connection-at-a-time HTTP/1.0 server on the loopback address.
class LocalServer {
public:
    // The socket and port are set before the thread starts and don't change while it runs, so the
    // thread reads them without a lock.
    LocalServer() {
        fd_ = basetest::ListenLoopback(port_);
        thread_ = std::thread([this] { Run(); });
    }
    // The socket is closed only after the thread has ended, since the thread polls it and accepts
    // on it. The signal also ends the waits inside a request, which would otherwise hold up the
    // join.
    ~LocalServer() {
        stop_.Signal();
        thread_.join();
        ::close(fd_);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int Requests() const { return requests_.load(); }
    // The Host header of every request so far.
    std::vector<std::string> Hosts() {
        std::lock_guard<std::mutex> g(mu_);
        return hosts_;
    }

private:
    void Run() {
        for (;;) {
            // The poll has no timeout; the stop descriptor is in the set so that the destructor
            // can wake it.
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            Serve(c);
            ::close(c);
        }
    }
    void Serve(int c) {
        std::string req;
        char buf[1024];
        // Reads up to the blank line only, because the requests served here have no body. A client
        // that leaves earlier is not counted.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, size_t(n));
        }
        // Counted before the answer goes out, so a test that has seen its download complete also
        // sees its request in the count.
        requests_.fetch_add(1);
        size_t host = req.find("\r\nHost: ");
        if (host != std::string::npos) {
            std::lock_guard<std::mutex> g(mu_);
            // The 8 skips the line break and the header name; the value runs to the next line
            // break and includes the port.
            hosts_.push_back(req.substr(host + 8, req.find("\r\n", host + 8) - host - 8));
        }
        // The path starts after the method and its blank. In "GET /pic HTTP/1.1" the next blank is
        // at 8, so 4 characters from position 4 give /pic.
        std::string path = req.substr(4, req.find(' ', 4) - 4);
        std::string body, head;
        if (path == "/pic") {
            // The length counts the leading byte 0x89 and the 17 characters after it.
            body = std::string("\x89PNG picture bytes", 18);
            head = "HTTP/1.0 200 OK\r\ngetylosession: S-123\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n";
        } else if (path == "/moved") {
            // The target is relative, so the client has to complete it with the address it asked
            // for.
            head = "HTTP/1.0 302 Found\r\nLocation: /pic\r\n";
        } else if (path == "/elsewhere") {
            // The same server under another host name, which makes the client look up a second
            // name in the middle of a download.
            head = "HTTP/1.0 302 Found\r\nLocation: http://cdn.camvale.test:" + std::to_string(port_) + "/pic\r\n";
        } else if (path == "/big") {
            body = std::string(4000, 'b');
            head = "HTTP/1.0 200 OK\r\n";
        } else if (path == "/slow") {
            // Announces 100000 bytes, sends 5 and keeps the connection open, so the download is
            // certain to be still running when a test cancels it.
            std::string h = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nfirst";
            ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
            pollfd p[2] = {{c, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
            ::poll(p, 2, 30000);  // until the client goes away
            return;
        } else if (path == "/chunked") {
            // 4,000 bytes in chunks of 100.
            std::string all = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            // Chunk sizes are hexadecimal: 64 is 100 bytes, and 40 chunks make 4000. No total is
            // announced, so a size limit can act only on the bytes that arrive.
            for (int i = 0; i < 40; ++i) all += "64\r\n" + std::string(100, 'c') + "\r\n";
            all += "0\r\n\r\n";
            ::send(c, all.data(), all.size(), MSG_NOSIGNAL);
            return;
        } else if (path == "/nolength" || path == "/nolength-big" || path == "/nolength-reset") {
            // Without a length the close of the connection marks the end of the body. The long
            // form exceeds the limit of 1000 used by the test; the 500 bytes of the others don't.
            std::string all = "HTTP/1.0 200 OK\r\n\r\n" + std::string(path == "/nolength-big" ? 4000 : 500, 'n');
            ::send(c, all.data(), all.size(), MSG_NOSIGNAL);
            if (path == "/nolength-reset") {
                // Lingering for zero seconds makes the close send a reset in place of an orderly
                // end, which is how the client can tell a broken body from a complete one.
                linger l{1, 0};  // the close becomes a reset
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            return;
        } else if (path == "/announced-big") {
            // Announces more than the limit, then waits: the client must not wait for the body.
            std::string h = "HTTP/1.0 200 OK\r\nContent-Length: 4000\r\n\r\n";
            ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
            // An empty piece sends nothing; the call only holds the connection open until the
            // client gives up.
            UntilTheClientGoes(c, "", 30000);
            return;
        } else if (path == "/drip") {
            // A byte every 20 ms: never silent, and far from the size limit for seconds.
            std::string h = "HTTP/1.0 200 OK\r\n\r\n";
            ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
            UntilTheClientGoes(c, "d", 20);
            return;
        } else if (path == "/endless-error") {
            // An error page without end.
            std::string h = "HTTP/1.0 404 Not Found\r\n\r\n";
            ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
            UntilTheClientGoes(c, std::string(4096, 'e'), 1);
            return;
        } else {
            body = "not here";
            head = "HTTP/1.0 404 Not Found\r\n";
        }
        // The branches that reach this point get an exact length, which for the redirects with
        // their empty body is 0.
        std::string all = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(c, all.data(), all.size(), MSG_NOSIGNAL);
    }

    // Sends piece every ms until the client closes (or the server stops).
    void UntilTheClientGoes(int c, const std::string& piece, int ms) {
        for (;;) {
            if (!piece.empty() && ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
            pollfd p[2] = {{c, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
            // The poll is both the pause between pieces and the check for the end. Bytes from the
            // client are read and dropped; a receive of 0 or an error means it has gone.
            if (::poll(p, 2, ms) > 0) {
                char b[256];
                if (p[1].revents || (p[0].revents && ::recv(c, b, sizeof b, MSG_DONTWAIT) <= 0)) return;
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    os::WakeupFd stop_;
    std::thread thread_;
    std::atomic<int> requests_{0};
    // Guards the list of hosts alone: the server's thread appends to it while a test may be
    // reading it.
    std::mutex mu_;
    std::vector<std::string> hosts_;
};

// Has no lock, because the events are delivered on the thread that pumps the messages, which is
// also the one that reads the fields.
struct Recorder : CZRHttpDownloadSink {
    void OnConnecting(CZRHttpDownload*, const char16_t* url) override { Add("connecting " + ZRUtf16ToUtf8(url)); }
    void OnConnected(CZRHttpDownload*) override { Add("connected"); }
    void OnDownloadStart(CZRHttpDownload*, uint32_t status, uint32_t total) override {
        Add("start " + std::to_string(status) + " " + std::to_string(total));
    }
    // Progress is counted but not listed: how often it is reported depends on how the data
    // arrives, and would make the exact lists of events unstable.
    void OnProgress(CZRHttpDownload*, uint32_t, uint32_t) override { ++progress; }
    void OnRedirected(CZRHttpDownload*, const char16_t* url) override { Add("redirected " + ZRUtf16ToUtf8(url)); }
    void OnError(CZRHttpDownload*, uint32_t code) override { Add("error " + std::to_string(code)); }
    void OnDownloadComplete(CZRHttpDownload*, uint32_t error) override {
        Add("complete " + std::to_string(error));
        completed = true;
        thread = os::CurrentThreadId();
    }
    void Add(const std::string& s) { events.push_back(s); }
    std::vector<std::string> events;
    int progress = 0;
    bool completed = false;
    uint32_t thread = 0;
};

// The order of the members matters: they are destroyed from the last up, so the downloader goes
// before the sink it points to, and both go before the server and the folder.
class HttpDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy set in the environment could take the requests away from the loopback server.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        // Makes the test's thread the main thread, the one the events are delivered to when
        // PumpUntil runs.
        Util::Misc::SetMainAndLogicThreadId(os::CurrentThreadId(), 0);
        dl.SetUIInterface(&sink);
    }
    void TearDown() override {
        // Cancelling doesn't wait for the worker, so the wait follows; a worker still running
        // could write to a folder that is being deleted.
        dl.CancelDownload();
        EXPECT_TRUE(CZRHttpDownload::WaitForWorkers(30000));
    }
    // Gives false if the download is refused or doesn't complete while pumping. It doesn't reset
    // the sink, so a second run after a completed one must clear the flag first, or it would
    // return at once.
    bool Run(const std::string& path) {
        if (dl.Download(CZRStringW::FromUtf8(server.Url(path)), nullptr, nullptr, 0) != S_OK) return false;
        return PumpUntil([&] { return sink.completed; });
    }
    basetest::ScopedManualClock clock;
    basetest::TempDir dir;
    LocalServer server;
    Recorder sink;
    CZRHttpDownload dl;
};

TEST_F(HttpDownloadTest, APictureIsDownloadedWithItsSessionHeader) {
    ASSERT_TRUE(Run("/pic"));
    // The 18 in the start event is the announced length of the body, and complete 0 means success.
    const std::vector<std::string> want = {"connecting " + server.Url("/pic"), "connected", "start 200 18",
                                           "complete 0"};
    EXPECT_EQ(sink.events, want);
    EXPECT_EQ(sink.thread, os::CurrentThreadId());
    CZRStringW session, file;
    // The header name matches in any case. Index 1 finds the header, and index 2 fails because the
    // server sent it once.
    ASSERT_EQ(dl.QueryInfo(u"GetYloSession", &session, 1), S_OK);
    EXPECT_EQ(session, u"S-123");
    EXPECT_EQ(dl.QueryInfo(u"getylosession", &session, 2), E_FAIL);
    ASSERT_EQ(dl.GetDownloadedFilePath(&file), S_OK);
    std::string body;
    ASSERT_TRUE(os::ReadWholeFile(file.ToUtf8(), body));
    EXPECT_EQ(body, std::string("\x89PNG picture bytes", 18));
    // No target was given, so the downloader chose the file itself, below the runtime folder that
    // SetUp pointed at the temporary one.
    EXPECT_EQ(file.ToUtf8().rfind(dir.path(), 0), 0u);  // private folder
    int64_t modified = 0;
    ASSERT_EQ(dl.GetLastModifyTime(&modified), S_OK);
    // The Last-Modified time the server sends for /pic, 21 October 2015 07:28:00 GMT, in seconds
    // since 1970.
    EXPECT_EQ(modified, 1445412480);
}

// The mask hides events without changing the work: the redirect is still followed, as the two
// requests show, one for /moved and one for /pic.
TEST_F(HttpDownloadTest, TheEventMaskChoosesWhatReachesTheSink) {
    dl.SetEventMask(kZRHttpEventComplete);
    ASSERT_TRUE(Run("/moved"));
    EXPECT_EQ(sink.events, std::vector<std::string>{"complete 0"});
    EXPECT_EQ(sink.progress, 0);
    EXPECT_EQ(server.Requests(), 2);
}

// An HTTP error is reported with its status, 404, but completes with code 3. A body over the limit
// gives 4 in both events. Only the last two events are compared, since those before them differ
// from case to case.
TEST_F(HttpDownloadTest, FailuresEndWithTheirCodeAndLeaveNoFile) {
    struct Case {
        const char* path;
        uint64_t limit;
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {"/missing", 1 << 20, {"error 404", "complete 3"}},
        {"/big", 1000, {"error 4", "complete 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The sink serves all rows, so the events and the flag of the previous row have to go
        // before the next download.
        sink.events.clear();
        sink.completed = false;
        dl.SetMaxBytes(c.limit);
        ASSERT_TRUE(Run(c.path));
        ASSERT_GE(sink.events.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(sink.events.end() - 2, sink.events.end()), c.tail);
        CZRStringW file;
        EXPECT_EQ(dl.GetDownloadedFilePath(&file), E_FAIL);
    }
    // Addresses other than http and https are not fetched at all.
    EXPECT_EQ(dl.Download(u"file:///etc/passwd", nullptr, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(dl.Download(u"ftp://127.0.0.1/x", nullptr, nullptr, 0), E_INVALIDARG);
}

// A body can exceed the limit in two ways: by its announced length, before any of it arrives, or
// by the bytes received when no length is given. An error page without end must still finish as a
// 404, and a steady drip must not keep a download alive past its time.
TEST_F(HttpDownloadTest, EveryDownloadIsHeldToItsSizeAndTimeLimits) {
    // A limit of 1,000 bytes and 10 s, whatever the framing of the body.
    struct Case {
        const char* path;
        bool pastTime;  // the clock passes the time limit while the body comes
        std::vector<std::string> tail;
        const char* kept;  // the file's bytes after success
    };
    const Case cases[] = {
        {"/chunked", false, {"error 4", "complete 4"}, nullptr},
        {"/nolength-big", false, {"error 4", "complete 4"}, nullptr},
        {"/announced-big", false, {"error 4", "complete 4"}, nullptr},
        {"/nolength", false, {"start 200 0", "complete 0"}, "n"},
        {"/nolength-reset", false, {"error 2", "complete 2"}, nullptr},
        {"/endless-error", false, {"error 404", "complete 3"}, nullptr},
        {"/drip", true, {"error 2", "complete 2"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        sink.events.clear();
        sink.completed = false;
        dl.SetMaxBytes(1000);
        dl.SetTimeLimit(10000);
        // The rows share one target, which is removed at the end of each, so a file kept by one
        // row can't be taken for the result of the next.
        std::string target = dir / "limited.bin";
        ASSERT_EQ(dl.Download(CZRStringW::FromUtf8(server.Url(c.path)), nullptr, CZRStringW::FromUtf8(target), 0), S_OK);
        if (c.pastTime) {
            // The clock is moved only once the body has started, so the limit is met during the
            // transfer and not while connecting. The 0 in the event stands for a length that was
            // not announced.
            ASSERT_TRUE(PumpUntil([&] {
                return std::find(sink.events.begin(), sink.events.end(), "start 200 0") != sink.events.end();
            }));
            basetest::PumpFor(50);
            // The limit is inclusive: at exactly 10000 the download still runs, and one more
            // millisecond ends it. Bytes keep arriving all the while, so it is the total time that
            // counts, not silence.
            clock->Advance(10000);
            basetest::PumpFor(50);
            EXPECT_FALSE(sink.completed);
            clock->Advance(1);
        }
        ASSERT_TRUE(PumpUntil([&] { return sink.completed; }));
        ASSERT_GE(sink.events.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(sink.events.end() - 2, sink.events.end()), c.tail);
        std::string body;
        // The body is collected in a file ending in .part. It must be gone after success and
        // failure alike, and the target itself exists only after success.
        EXPECT_FALSE(os::ReadWholeFile(target + ".part", body));
        if (c.kept) {
            ASSERT_TRUE(os::ReadWholeFile(target, body));
            EXPECT_EQ(body, std::string(500, c.kept[0]));
        } else {
            EXPECT_FALSE(os::ReadWholeFile(target, body));
        }
        ::unlink(target.c_str());
    }
}

TEST_F(HttpDownloadTest, ARedirectIsReportedAndAGivenTargetIsFilled) {
    std::string target = dir / "validate.png";
    ASSERT_EQ(dl.Download(CZRStringW::FromUtf8(server.Url("/moved")), nullptr, CZRStringW::FromUtf8(target), 0), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink.completed; }));
    // The server sent only /pic, but the event carries the full address.
    EXPECT_NE(std::find(sink.events.begin(), sink.events.end(), "redirected " + server.Url("/pic")), sink.events.end());
    std::string body;
    ASSERT_TRUE(os::ReadWholeFile(target, body));
    // These are the 18 bytes of /pic; the redirect's own body is empty and must not end up in the
    // target.
    EXPECT_EQ(body.size(), 18u);
    EXPECT_FALSE(os::ReadWholeFile(target + ".part", body));
}

TEST_F(HttpDownloadTest, ACancelledDownloadSendsNothingMoreAndANewOneStarts) {
    ASSERT_EQ(dl.Download(CZRStringW::FromUtf8(server.Url("/slow")), nullptr, nullptr, 0), S_OK);
    // Waits until the transfer is under way, so the cancel meets a worker that is busy with the
    // body.
    ASSERT_TRUE(PumpUntil([&] {
        return std::find(sink.events.begin(), sink.events.end(), "start 200 100000") != sink.events.end();
    }));
    // What the validate window's "NextImage" does.
    dl.CancelDownload();
    EXPECT_FALSE(dl.IsRunning());
    // The cancelled download never set the completed flag, so Run below really waits for the new
    // one.
    sink.events.clear();
    ASSERT_TRUE(Run("/pic"));
    EXPECT_EQ(sink.events.back(), "complete 0");
    // The number 100000 appears only in the old download's start event; finding it here would mean
    // that a cancelled download still reached the sink.
    for (const auto& e : sink.events) EXPECT_EQ(e.find("100000"), std::string::npos) << e;
}

// Events reported while the UI thread's queue is full (a flood of messages)
// arrive once the flood has been worked off.
TEST_F(HttpDownloadTest, EventsReportedWhileTheUiQueueIsFullStillArrive) {
    int flood = 0;
    os::WindowHandle w = os::CreateHiddenWindow("FloodWnd", "", [&](os::WindowHandle h, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
        if (m == os::WM_USER) ++flood;
        return os::DefWindowProc(h, m, wp, lp);
    });
    ASSERT_NE(w, 0u);
    // Posting goes on until the queue takes no more, and the count tells how many messages the
    // window has to receive.
    int posted = 0;
    while (os::PostMessage(w, os::WM_USER, 0, 0)) ++posted;
    ASSERT_GT(posted, 0);
    ASSERT_EQ(dl.Download(CZRStringW::FromUtf8(server.Url("/pic")), nullptr, nullptr, 0), S_OK);
    // Every event is reported before the loop runs again.
    ASSERT_TRUE(CZRHttpDownload::WaitForWorkers(30000));
    ASSERT_TRUE(PumpUntil([&] { return sink.completed; }));
    // The waiting events must not push out other messages: each one posted in the flood is
    // handled. The download's events also keep their order, from connecting to complete.
    EXPECT_EQ(flood, posted);
    EXPECT_EQ(sink.events.front(), "connecting " + server.Url("/pic"));
    EXPECT_EQ(sink.events.back(), "complete 0");
    os::DestroyWindow(w);
}

// Host names, also those of a redirect, are looked up through our resolver
// (here the test host table), and the requests still name the host; a name
// it does not know fails without a request.
TEST_F(HttpDownloadTest, HostNamesAreLookedUpThroughTheResolver) {
    // The table lasts for this test and gives both names the loopback address, so the one server
    // answers for two hosts.
    testsupport::ScopedHostTable hosts({{"dl.camvale.test", "127.0.0.1"}, {"cdn.camvale.test", "127.0.0.1"}});
    // The port is whatever follows the fixed front of the server's own address.
    const std::string port = server.Url("").substr(std::string("http://127.0.0.1:").size());
    const std::string url = "http://dl.camvale.test:" + port + "/elsewhere";
    ASSERT_EQ(dl.Download(CZRStringW::FromUtf8(url), nullptr, nullptr, 0), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink.completed; }));
    EXPECT_EQ(sink.events.back(), "complete 0");
    EXPECT_NE(std::find(sink.events.begin(), sink.events.end(), "redirected http://cdn.camvale.test:" + port + "/pic"),
              sink.events.end());
    // One host for each request, in order: the first address, then the redirect. The address
    // looked up doesn't replace the name in the header.
    EXPECT_EQ(server.Hosts(), (std::vector<std::string>{"dl.camvale.test:" + port, "cdn.camvale.test:" + port}));

    sink.events.clear();
    sink.completed = false;
    ASSERT_EQ(dl.Download(CZRStringW::FromUtf8("http://unknown.camvale.test:" + port + "/pic"), nullptr, nullptr, 0),
              S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink.completed; }));
    // A name that can't be looked up ends with code 2, the same as a broken or timed-out transfer.
    // The request count stays at the 2 of the first download, so nothing was sent.
    EXPECT_EQ(sink.events.back(), "complete 2");
    EXPECT_EQ(server.Requests(), 2);
}

}  // namespace

// The HTTP client against the loopback service's HTTP server: every kind of
// exchange ends with exactly one completion carrying the right code (files
// and memory, forms, chunked and length-less bodies, ranges, every redirect
// kind, errors, a stalled server, a server that closes mid-body), keep-alive
// reuse from inside the completion callback, progress, and the hardening:
// https refused, credentials kept from other hosts, secrets kept out of the
// log, every body held to its request's bound and deadline.
#include "engine/transfer/httpdownload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"

namespace {

using transfertest::Md5Hex;
using transfertest::ReadFile;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

tag_st_stru16 T(const std::string& s) { return tag_st_stru16(s.c_str(), -1); }

std::string Gen(size_t from, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((from + i) % 251);
    return s;
}

// Runs on the core thread; tests read it under its lock.
class Sink : public IZRHttpDownloadSink {
public:
    void OnDownloadStart(IZRHttpDownload*, uint32_t have, uint32_t total) override {
        std::lock_guard<std::mutex> g(mu);
        starts.push_back({have, total});
    }
    void OnProgress(IZRHttpDownload*, uint32_t done, uint32_t total) override {
        std::lock_guard<std::mutex> g(mu);
        progress.push_back({done, total});
    }
    void OnRedirected(IZRHttpDownload*, const tag_st_stru16& url) override {
        std::lock_guard<std::mutex> g(mu);
        redirects.push_back(tag_st_str(url).c_str());
    }
    void OnDownloadComplete(IZRHttpDownload* d, uint32_t code) override {
        {
            std::lock_guard<std::mutex> g(mu);
            codes.push_back(code);
            const uint8_t* p = nullptr;
            uint32_t n = 0;
            data = d->GetResponseData(&p, &n) ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
            tag_st_str h;
            d->GetResponseHead(h);
            head = h.c_str();
        }
        if (then) {
            auto next = std::move(then);
            then = nullptr;
            next(d);
        }
        done.fetch_add(1);
    }
    std::vector<uint32_t> Codes() {
        std::lock_guard<std::mutex> g(mu);
        return codes;
    }
    std::string Data() {
        std::lock_guard<std::mutex> g(mu);
        return data;
    }
    std::string Head() {
        std::lock_guard<std::mutex> g(mu);
        return head;
    }

    std::mutex mu;
    std::vector<uint32_t> codes;
    std::vector<std::pair<uint32_t, uint32_t>> starts, progress;
    std::vector<std::string> redirects;
    std::string data, head;
    std::function<void(IZRHttpDownload*)> then;  // core thread only
    std::atomic<int> done{0};
};

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::EnsureCoreThread();
        ASSERT_TRUE(svc.Start());
        port = svc.Port("http.tcp");
        ASSERT_NE(port, 0);
        base = "http://127.0.0.1:" + std::to_string(port);
        other = "http://localhost:" + std::to_string(port);
        dl.reset(CreateHttpDownload());
        ASSERT_TRUE(dl);
        dl->SetSink(&sink);
    }
    void TearDown() override {
        RunOnCore([&] { dl.reset(); });
    }

    // Starts on the core thread and waits for one completion; its code, or
    // 99 when the start was refused.
    uint32_t Fetch(const std::function<bool(IZRHttpDownload*)>& start) {
        int before = sink.done.load();
        bool ok = false;
        RunOnCore([&] { ok = start(dl.get()); });
        if (!ok) return 99;
        EXPECT_TRUE(WaitUntil([&] { return sink.done.load() > before; }));
        LetCorePass();
        return sink.Codes().empty() ? 98 : sink.Codes().back();
    }
    // Starts, then waits until the server has the request.
    void StartAndWaitForServer(const std::function<bool(IZRHttpDownload*)>& start, int requests) {
        bool ok = false;
        RunOnCore([&] { ok = start(dl.get()); });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(WaitUntil([&] { return svc.Count("http requests") >= requests; }));
    }

    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    testsupport::LocalSvcProcess svc{{"--http-root=" + dir.path()}};
    uint16_t port = 0;
    std::string base, other;
    Sink sink;
    std::unique_ptr<IZRHttpDownload> dl;
};

TEST_F(HttpClient, EachExchangeEndsOnceWithItsResult) {
    const std::string file = Gen(0, 100000);
    std::ofstream(dir.File("a.bin"), std::ios::binary) << file;
    const std::string out = dir.File("out.bin");
    struct Case {
        const char* name;
        std::function<bool(IZRHttpDownload*)> start;
        uint32_t code;
        std::string data;  // expected memory response ("" when not checked)
    };
    auto get = [&](const std::string& path) {
        return [&, path](IZRHttpDownload* d) { return d->Download(T(base + path), nullptr); };
    };
    const Case cases[] = {
        {"file to memory", get("/files/a.bin"), 0, file},
        {"generated to memory", get("/gen/30000"), 0, Gen(0, 30000)},
        {"empty body", get("/gen/0"), 0, ""},
        {"chunked", get("/gen/5000?chunk=999"), 0, Gen(0, 5000)},
        {"chunked one byte each", get("/gen/40?chunk=1"), 0, Gen(0, 40)},
        {"chunked with a trailer", get("/gen/3000?chunk=1000&trailer=1"), 0, Gen(0, 3000)},
        {"no length, ends at the close", get("/gen/20000?nolength=1"), 0, Gen(0, 20000)},
        {"slow body", get("/gen/4000?slow=2"), 0, Gen(0, 4000)},
        {"302 relative", get("/redirect?to=gen/100"), 0, Gen(0, 100)},
        {"301 absolute path", get("/redirect?code=301&to=/gen/101"), 0, Gen(0, 101)},
        {"303 with a scheme", get("/redirect?code=303&to=" + base + "/gen/102"), 0, Gen(0, 102)},
        {"307 to another host", get("/redirect?code=307&to=" + other + "/gen/103"), 0, Gen(0, 103)},
        {"five redirects", get("/redirect?to=/redirect?to=/redirect?to=/redirect?to=/redirect?to=/gen/7"), 0,
         Gen(0, 7)},
        {"six redirects", get("/redirect?to=/redirect?to=/redirect?to=/redirect?to=/redirect?to=/redirect?to=/gen/7"),
         2, ""},
        {"redirect to itself", get("/redirect?self=1"), 7, ""},
        {"redirect without Location", get("/redirect"), 7, ""},
        {"redirect to https", get("/redirect?to=https://127.0.0.1/x"), 2, ""},
        {"304", get("/status/304"), 1, ""},
        {"401", get("/status/401"), 3, ""},
        {"404", get("/files/missing.bin"), 7, ""},
        {"503", get("/status/503"), 8, ""},
        {"500", get("/status/500"), 2, ""},
        {"POST memory",
         [&](IZRHttpDownload* d) { return d->Upload(T(base + "/echo"), reinterpret_cast<const uint8_t*>("hello"), 5); },
         0, ""},
        {"GET to a file", [&](IZRHttpDownload* d) { return d->Download(T(base + "/files/a.bin"), T(out), nullptr, false); },
         0, ""},
        {"refused connection", [&](IZRHttpDownload* d) { return d->Download(T("http://127.0.0.1:1/x"), nullptr); }, 5,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = int(sink.Codes().size());
        EXPECT_EQ(Fetch(c.start), c.code);
        EXPECT_EQ(int(sink.Codes().size()), before + 1);
        if (!c.data.empty() || c.code == 0) {
            if (std::string(c.name) == "POST memory") {
                EXPECT_EQ(sink.Data(), "len=5 md5=" + Md5Hex("hello") + "\n");
            } else if (std::string(c.name) == "GET to a file") {
                EXPECT_EQ(ReadFile(out), file);
            } else {
                EXPECT_EQ(sink.Data(), c.data);
            }
        }
    }
    // A trailer's fields are added to the head.
    Fetch(get("/gen/10?chunk=5&trailer=1"));
    EXPECT_NE(sink.Head().find("X-Checksum: " + Md5Hex(Gen(0, 10))), std::string::npos);
}

TEST_F(HttpClient, FormsAndFileUploads) {
    const std::string payload = Gen(5, 70000);
    std::ofstream(dir.File("up.bin"), std::ios::binary) << payload;
    // A file POSTed as it is.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->UploadFileToBuffer(T(base + "/echo"), T(dir.File("up.bin"))); }),
              0u);
    EXPECT_EQ(sink.Data(), "len=70000 md5=" + Md5Hex(payload) + "\n");
    // A form with text parts and a file part: the server reads exactly the
    // announced length and finds every part.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) {
                  d->AddFormData(T("clientuin"), T("10001"));
                  d->AddFormData(T("sign"), T("abc"));
                  return d->UploadFormData(T(base + "/echo"), T("customfacefile"), T(dir.File("up.bin")));
              }),
              0u);
    std::string summary = sink.Data();
    EXPECT_NE(summary.find("part name=clientuin filename=- len=5 md5=" + Md5Hex("10001")), std::string::npos);
    EXPECT_NE(summary.find("part name=sign filename=- len=3 md5=" + Md5Hex("abc")), std::string::npos);
    EXPECT_NE(summary.find("part name=customfacefile filename=up.bin len=70000 md5=" + Md5Hex(payload)),
              std::string::npos)
        << summary;
    // A memory file part with a name.
    tag_st_stru16 name = T("c:\\pics\\face.png");
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) {
                  return d->UploadFormData(T(base + "/echo"), T("f"), reinterpret_cast<const uint8_t*>("PNG"), 3, &name);
              }),
              0u);
    EXPECT_NE(sink.Data().find("part name=f filename=face.png len=3 md5=" + Md5Hex("PNG")), std::string::npos);
    // A form of text parts only still ends with its closing boundary and completes.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) {
                  d->AddFormData(T("only"), T("text"));
                  return d->UploadFormData(T(base + "/echo"), T(""), T(""));
              }),
              0u);
    EXPECT_NE(sink.Data().find("part name=only"), std::string::npos);
    // Nothing to send is refused.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->UploadFormData(T(base + "/echo"), T(""), T("")); }), 99u);
    // Upload progress comes with the mask; the last report is the whole body.
    {
        std::lock_guard<std::mutex> g(sink.mu);
        sink.progress.clear();
    }
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) {
                  d->SetNotifyMask(HTTP_NOTIFY_PROGRESS);
                  return d->Upload(T(base + "/echo"), T(dir.File("up.bin")));
              }),
              0u);
    std::lock_guard<std::mutex> g(sink.mu);
    ASSERT_FALSE(sink.progress.empty());
    EXPECT_EQ(sink.progress.back(), std::make_pair(70000u, 70000u));
    for (size_t i = 1; i < sink.progress.size(); ++i) EXPECT_GE(sink.progress[i].first, sink.progress[i - 1].first);
}

// A large body, plain or chunked, reaches the file whole, its progress rising
// to the total; it is received in pieces larger than the head's 10,240-byte
// buffer, so it takes fewer receives (one progress report each) than that
// buffer would need.
TEST_F(HttpClient, ALargeBodyIsReceivedInLargePieces) {
    constexpr uint32_t kSize = 4u << 20;
    const std::string want = Gen(0, kSize);
    const std::string out = dir.File("large.bin");
    const char* paths[] = {"/gen/4194304", "/gen/4194304?chunk=65536"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        {
            std::lock_guard<std::mutex> g(sink.mu);
            sink.progress.clear();
        }
        std::remove(out.c_str());
        EXPECT_EQ(Fetch([&](IZRHttpDownload* d) {
                      d->SetNotifyMask(HTTP_NOTIFY_PROGRESS);
                      d->SetRequestLimits(kSize, 60000);
                      return d->Download(T(base + path), T(out), nullptr, false);
                  }),
                  0u);
        EXPECT_TRUE(ReadFile(out) == want);
        std::lock_guard<std::mutex> g(sink.mu);
        ASSERT_FALSE(sink.progress.empty());
        EXPECT_EQ(sink.progress.back().first, kSize);
        for (size_t i = 1; i < sink.progress.size(); ++i)
            EXPECT_GT(sink.progress[i].first, sink.progress[i - 1].first);
        EXPECT_LT(sink.progress.size(), size_t(kSize / 10240));
    }
}

TEST_F(HttpClient, ResumeRangeAnd416) {
    const std::string path = dir.File("part.bin");
    const std::string whole = Gen(0, 5000);
    // A file that holds the first 1,000 bytes asks for the rest.
    std::ofstream(path, std::ios::binary) << whole.substr(0, 1000);
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) {
                  d->SetNotifyMask(HTTP_NOTIFY_START | HTTP_NOTIFY_PROGRESS);
                  return d->Download(T(base + "/gen/5000"), T(path), nullptr, true);
              }),
              0u);
    EXPECT_EQ(svc.Command("http header Range"), "ok bytes=1000-");
    EXPECT_EQ(ReadFile(path), whole);
    {
        std::lock_guard<std::mutex> g(sink.mu);
        ASSERT_FALSE(sink.starts.empty());
        EXPECT_EQ(sink.starts.back(), std::make_pair(1000u, 5000u));
        ASSERT_FALSE(sink.progress.empty());
        EXPECT_EQ(sink.progress.back(), std::make_pair(5000u, 5000u));
    }
    // A file longer than the entity: 416, then once more without Range.
    std::ofstream(path, std::ios::binary) << Gen(0, 6000);
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/5000"), T(path), nullptr, true); }), 0u);
    EXPECT_EQ(svc.Command("http header Range"), "ok -");
    EXPECT_EQ(ReadFile(path), whole);
    // Without resume the file starts again.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/300"), T(path), nullptr, false); }), 0u);
    EXPECT_EQ(ReadFile(path), Gen(0, 300));
}

TEST_F(HttpClient, StalledAndSilentServersFailAfterSixtySeconds) {
    struct Case {
        const char* path;
        size_t starts, progress;  // what the client has seen before the silence
    };
    // A stalled server, a head without its body, and a length-less body whose
    // server keeps the connection open: silence is a failure.
    const Case cases[] = {{"/gen/10?stall=1", 0, 0}, {"/gen/10?stallbody=1", 1, 0}, {"/gen/10?nolength=1&keepopen=1", 1, 1}};
    int requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int before = sink.done.load();
        {
            std::lock_guard<std::mutex> g(sink.mu);
            sink.starts.clear();
            sink.progress.clear();
        }
        StartAndWaitForServer(
            [&](IZRHttpDownload* d) {
                d->SetNotifyMask(HTTP_NOTIFY_START | HTTP_NOTIFY_PROGRESS);
                return d->Download(T(base + c.path), nullptr);
            },
            ++requests);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> g(sink.mu);
            return sink.starts.size() >= c.starts && sink.progress.size() >= c.progress &&
                   (c.progress == 0 || sink.progress.back().first == 10);
        }));
        clock->Advance(59000);
        LetCorePass();
        os::RealSleep(50);
        EXPECT_EQ(sink.done.load(), before);
        clock->Advance(1001);
        ASSERT_TRUE(WaitUntil([&] { return sink.done.load() > before; }));
        LetCorePass();
        EXPECT_EQ(sink.done.load(), before + 1);
        EXPECT_EQ(sink.Codes().back(), 5u);
    }
}

TEST_F(HttpClient, EveryRequestIsHeldToItsBoundAndItsDeadline) {
    // Each request carries a bound of 10,000 bytes and a deadline of 20 s.
    constexpr uint32_t kBound = 10000, kDeadline = 20000;
    const std::string out = dir.File("bounded.bin");
    struct Case {
        const char* name;
        std::string path;
        bool toFile;
        bool deadline;  // the clock passes the deadline while the body drips
        uint32_t code;
        // What is kept: the memory response or the file ("" none, null not looked at).
        std::optional<std::string> data;
    };
    const Case cases[] = {
        {"chunked past the bound", "/gen/30000?chunk=1000", false, false, 2, ""},
        {"chunked past the bound into a file", "/gen/30000?chunk=1000", true, false, 2, ""},
        {"length-less past the bound", "/gen/30000?nolength=1", false, false, 2, ""},
        {"length-less past the bound into a file", "/gen/30000?nolength=1", true, false, 2, ""},
        // Announced too long: refused before the body, which never comes.
        {"Content-Length over the bound", "/gen/10001?stallbody=1", false, false, 2, ""},
        {"Content-Length over the bound into a file", "/gen/10001?stallbody=1", true, false, 2, ""},
        {"exactly the bound", "/gen/10000", true, false, 0, Gen(0, 10000)},
        {"length-less within the bound, complete", "/gen/8000?nolength=1", false, false, 0, Gen(0, 8000)},
        // A reset is not the end of a length-less body.
        {"length-less within the bound, connection reset", "/gen/8000?nolength=1&resetmid=1", false, false, 5,
         std::nullopt},
        {"length-less reset into a file", "/gen/8000?nolength=1&resetmid=1", true, false, 5, std::nullopt},
        {"dripped past the deadline", "/gen/9000?slow=5&piece=1", false, true, 5, ""},
        {"dripped past the deadline into a file", "/gen/9000?slow=5&piece=1", true, true, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(out.c_str());
        int before = sink.done.load();
        int seen = svc.Count("http requests");
        {
            std::lock_guard<std::mutex> g(sink.mu);
            sink.progress.clear();
        }
        auto start = [&](IZRHttpDownload* d) {
            d->SetNotifyMask(HTTP_NOTIFY_PROGRESS);
            d->SetRequestLimits(kBound, kDeadline);
            return c.toFile ? d->Download(T(base + c.path), T(out), nullptr, false) : d->Download(T(base + c.path), nullptr);
        };
        if (c.deadline) {
            StartAndWaitForServer(start, seen + 1);
            // Bytes keep coming, so the silence limit never strikes; the deadline does.
            ASSERT_TRUE(WaitUntil([&] {
                std::lock_guard<std::mutex> g(sink.mu);
                return !sink.progress.empty() && sink.progress.back().first >= 2;
            }));
            clock->Advance(kDeadline);
            LetCorePass();
            os::RealSleep(50);
            EXPECT_EQ(sink.done.load(), before);
            clock->Advance(1);
            ASSERT_TRUE(WaitUntil([&] { return sink.done.load() > before; }));
            EXPECT_EQ(sink.Codes().back(), c.code);
        } else {
            EXPECT_EQ(Fetch(start), c.code);
        }
        LetCorePass();
        EXPECT_EQ(sink.done.load(), before + 1);
        if (c.data && c.toFile) {
            std::ifstream f(out, std::ios::binary);
            EXPECT_EQ(f.good(), !c.data->empty());
            if (!c.data->empty()) {
                EXPECT_EQ(ReadFile(out), *c.data);
            }
        } else if (c.data) {
            EXPECT_EQ(sink.Data(), *c.data);
        }
        // No retry hides a failure.
        EXPECT_EQ(svc.Count("http requests") - seen, 1);
    }
    // The bounds belong to one request: the next gets the defaults.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/30000?chunk=1000"), nullptr); }), 0u);
    EXPECT_EQ(sink.Data(), Gen(0, 30000));
}

TEST_F(HttpClient, AServerThatClosesMidBodyIsRetriedWithinBounds) {
    // Each try gets half of what is left, resuming with Range; the tries are bounded.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/8000?closemid=1"), nullptr); }), 2u);
    EXPECT_EQ(svc.Count("http requests"), 4);
    EXPECT_EQ(svc.Command("http header Range"), "ok bytes=7000-");
    // An upload is not sent twice.
    svc.Command("http reset");
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) {
                  return d->Upload(T(base + "/gen/8000?closemid=1"), reinterpret_cast<const uint8_t*>("x"), 1);
              }),
              5u);
    EXPECT_EQ(svc.Count("http requests"), 1);
}

// A download into a file that fails leaves no file behind, whatever the
// failure (a file that held 500 bytes before is gone too); a download that
// resumes keeps what it has, a prefix of the entity, and the next resume
// goes on from there.
TEST_F(HttpClient, AFailedDownloadLeavesNoFileUnlessItResumes) {
    const std::string out = dir.File("failed.bin");
    struct Case {
        const char* name;
        std::string url;
        uint32_t code;
    };
    const Case cases[] = {
        {"refused connection", "http://127.0.0.1:1/x", 5},
        {"404", base + "/files/missing.bin", 7},
        {"500", base + "/status/500", 2},
        {"401", base + "/status/401", 3},
        {"503", base + "/status/503", 8},
        {"304", base + "/status/304", 1},
        {"redirect without Location", base + "/redirect", 7},
        {"closed mid-body until the tries are used up", base + "/gen/8000?closemid=1", 2},
        {"length-less body reset", base + "/gen/8000?nolength=1&resetmid=1", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(out, std::ios::binary) << Gen(0, 500);
        EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(c.url), T(out), nullptr, false); }), c.code);
        EXPECT_FALSE(transfertest::Exists(out));
    }
    // Resumed: a failure keeps the file as it stands.
    std::ofstream(out, std::ios::binary) << Gen(0, 500);
    auto resume = [&](const std::string& path) {
        return Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + path), T(out), nullptr, true); });
    };
    EXPECT_EQ(resume("/files/missing.bin"), 7u);
    EXPECT_EQ(ReadFile(out), Gen(0, 500));
    EXPECT_EQ(resume("/gen/8000?closemid=1"), 2u);
    const std::string part = ReadFile(out);
    EXPECT_GT(part.size(), 500u);
    EXPECT_LT(part.size(), 8000u);
    EXPECT_EQ(part, Gen(0, part.size()));
    EXPECT_EQ(resume("/gen/8000"), 0u);
    EXPECT_EQ(svc.Command("http header Range"), "ok bytes=" + std::to_string(part.size()) + "-");
    EXPECT_EQ(ReadFile(out), Gen(0, 8000));
}

TEST_F(HttpClient, TheNextRequestReusesTheConnectionFromTheCompletionCallback) {
    testsupport::LogCapture log;
    std::atomic<int> started{0};
    RunOnCore([&] {
        sink.then = [&](IZRHttpDownload* d) {
            started += d->Download(T(base + "/gen/200"), nullptr);
            sink.then = [&](IZRHttpDownload* d2) { started += d2->Download(T(other + "/gen/300"), nullptr); };
        };
    });
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/100"), nullptr); }), 0u);
    ASSERT_TRUE(WaitUntil([&] { return sink.done.load() >= 3; }));
    LetCorePass();
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(sink.Codes(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(sink.Data(), Gen(0, 300));
    // The second request went over the first connection, the third (another
    // host) over a new one.
    EXPECT_EQ(svc.Count("http conns"), 2);
    EXPECT_TRUE(log.Contains("Http", "ReUse TCP IP[127.0.0.1:" + std::to_string(port) + "]"));
    // With nothing started, message 300 closes the kept connection: the next
    // request connects anew.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(other + "/gen/1"), nullptr); }), 0u);
    EXPECT_EQ(svc.Count("http conns"), 3);
    // A connection closed by the server is not reused.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/1?close=1"), nullptr); }), 0u);
    RunOnCore([&] {
        sink.then = [&](IZRHttpDownload* d) { started += d->Download(T(base + "/gen/2"), nullptr); };
    });
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/1?close=1"), nullptr); }), 0u);
    ASSERT_TRUE(WaitUntil([&] { return sink.done.load() >= 7; }));
    EXPECT_EQ(sink.Codes().back(), 0u);
    EXPECT_EQ(svc.Count("http conns"), 6);
}

TEST_F(HttpClient, StartsAreRefusedWhileRunningAndForBadUrls) {
    StartAndWaitForServer([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/10?stall=1"), nullptr); }, 1);
    bool again = true;
    RunOnCore([&] { again = dl->Download(T(base + "/gen/10"), nullptr); });
    EXPECT_FALSE(again);
    EXPECT_TRUE(dl->IsRunning());
    clock->Advance(60001);
    ASSERT_TRUE(WaitUntil([&] { return sink.done.load() == 1; }));
    testsupport::LogCapture log;
    const char* bad[] = {"https://127.0.0.1/x", "ftp://h/x", "127.0.0.1/x", "http://user@h/x", ""};
    for (const char* url : bad) {
        bool ok = true;
        RunOnCore([&] { ok = dl->Download(T(url), nullptr); });
        EXPECT_FALSE(ok) << url;
    }
    EXPECT_TRUE(log.Contains("Http", "https is not supported"));
    EXPECT_EQ(svc.Count("http requests"), 1);
}

TEST_F(HttpClient, CredentialsStayWithTheirHostAndOutOfTheLog) {
    testsupport::LogCapture log;
    auto withSecrets = [&](const std::string& url) {
        return [&, url](IZRHttpDownload* d) {
            d->SetHeader(T("X-Ticket"), T("T1CK3T"));
            d->SetHeader(T("Cookie"), T("sid=C00K1E"));
            d->SetHeader(T("X-Plain"), T("visible"));
            return d->Download(T(url), nullptr);
        };
    };
    // Same host: the headers follow the redirect.
    EXPECT_EQ(Fetch(withSecrets(base + "/redirect?to=/gen/5")), 0u);
    EXPECT_EQ(svc.Command("http header X-Ticket"), "ok T1CK3T");
    // Another host: they are dropped, the plain one stays.
    EXPECT_EQ(Fetch(withSecrets(base + "/redirect?to=" + other + "/gen/5")), 0u);
    EXPECT_EQ(svc.Command("http last"), "ok GET /gen/5");
    EXPECT_EQ(svc.Command("http header X-Ticket"), "ok -");
    EXPECT_EQ(svc.Command("http header Cookie"), "ok -");
    EXPECT_EQ(svc.Command("http header X-Plain"), "ok visible");
    // Keys in URLs and cookie values never reach the log.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) {
                  return d->Download(T(base + "/gen/5?cookie=1&rkey=R3K3Y&ukey=U3K3Y"), nullptr);
              }),
              0u);
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find("R3K3Y"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("U3K3Y"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
    }
    EXPECT_TRUE(log.Contains("Http", "rkey=***"));
    // Header values cannot smuggle lines of their own.
    EXPECT_FALSE(dl->SetHeader(T("X-A"), T("a\r\nX-B: b")));
    EXPECT_FALSE(dl->AddHeaderLine(T("X-A: a\r\n\r\nGET / HTTP/1.1")));
}

TEST_F(HttpClient, ResponseGettersAndTheHostLine) {
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/10?lastmod=1&name=report.txt"), nullptr); }),
              0u);
    ZRSystemTime t;
    ASSERT_TRUE(dl->GetLastModifyTime(&t));
    EXPECT_EQ(t.wYear, 1994);
    tag_st_stru16 name, value;
    ASSERT_TRUE(dl->GetResponseFileName(name));
    EXPECT_EQ(std::string(tag_st_str(name).c_str()), "report.txt");
    uint32_t len = 0;
    ASSERT_TRUE(dl->GetResponseHeaderNumber(T("content-length"), &len));
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(dl->GetStatusCode(), 200u);
    EXPECT_EQ(svc.Command("http header Host"), "ok 127.0.0.1:" + std::to_string(port));
    // A server-given name that would leave the folder is refused.
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/1?name=../evil"), nullptr); }), 0u);
    EXPECT_FALSE(dl->GetResponseFileName(name));
    // The downloaded file moves to its target.
    const std::string path = dir.File("dl.bin"), target = dir.File("moved.bin");
    EXPECT_EQ(Fetch([&](IZRHttpDownload* d) { return d->Download(T(base + "/gen/64"), T(path), nullptr, false); }), 0u);
    EXPECT_TRUE(dl->MoveDownloadFile(target.c_str(), true));
    EXPECT_EQ(ReadFile(target), Gen(0, 64));
    std::ifstream gone(path);
    EXPECT_FALSE(gone.good());
}

}  // namespace

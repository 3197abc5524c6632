// The HTTP client's receiving half on its own: status lines and heads parsed
// strictly, chunked bodies (split anywhere, bounded sizes, trailers), ranges
// against what the download already holds, the statuses that redirect or
// retry, URL parsing and redirect resolution, and the texts kept out of the log.
#include "engine/transfer/httpresponse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/testsupport.h"

namespace {

using namespace http;

// What one run of Parse leaves behind: the last value Feed returned, the step and error read from
// the response object, and a copy of the body. Holding copies matters because the response, and
// often the writer, are destroyed when Parse returns. The body stays empty when there is no writer
// or the writer has no data to give.
struct Parsed {
    CHttpResponse::Result result;
    int step;
    uint32_t error;
    std::string body;
};

// Feeds the bytes in pieces of `piece` (0: all at once) to a memory writer.
Parsed Parse(const std::string& bytes, size_t piece = 0, HttpRequestState* state = nullptr,
             std::unique_ptr<HttpResponseDataWriter>* writerIn = nullptr) {
    HttpRequestState local;
    // The "redirect to itself" row depends on this address: its Location "/x/y/z.html" resolves to
    // exactly this URL. A state passed in by the caller replaces this one entirely, so such tests
    // set the method, and the URL where it matters, themselves.
    local.strUrl = "http://h/x/y/z.html";
    local.strMethod = "GET";
    HttpRequestState& rq = state ? *state : local;
    std::unique_ptr<HttpResponseDataWriter> own;
    // Without a writer from the caller this starts as a null pointer. Feed gets the pointer itself
    // and not the object, so it is Feed that has to create the writer for a body to show up below.
    std::unique_ptr<HttpResponseDataWriter>& writer = writerIn ? *writerIn : own;
    CHttpResponse resp;
    resp.Reset();
    CHttpResponse::Result r = CHttpResponse::kMore;
    size_t step = piece ? piece : bytes.size();
    // Stops at the first result other than kMore, so bytes after a completion or a failure are not
    // fed. Empty input skips the loop and reports kMore, which also keeps a step of 0 from looping
    // forever. The last piece may be shorter, as substr clips it.
    for (size_t i = 0; i < bytes.size() && r == CHttpResponse::kMore; i += step) {
        std::string part = bytes.substr(i, step);
        r = resp.Feed(reinterpret_cast<const uint8_t*>(part.data()), uint32_t(part.size()), rq, writer, nullptr);
    }
    Parsed p{r, resp.m_nNextStep, resp.m_dwError, {}};
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    // A response that fails in its head may never get a writer, hence the null check.
    if (writer && writer->GetData(&d, &n)) p.body.assign(reinterpret_cast<const char*>(d), n);
    return p;
}

// Each row goes in as one piece, so only the parsing rules decide the outcome and not how the
// bytes are split. A 304 counts as kFail like the real errors and is told apart only by its code,
// kErrNotModified.
TEST(HttpResponse, HeadsAreParsedStrictly) {
    struct Case {
        const char* name;
        std::string bytes;
        CHttpResponse::Result result;
        uint32_t error;
    };
    // The number rows sit at the edges: 4294967296 is 2^32, one more than an unsigned 32-bit
    // length can hold, and "12a" must not pass as 12. Two lengths that differ would leave the end
    // of the body open to two readings, so the head is refused instead of one being picked.
    const Case cases[] = {
        {"plain 200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", CHttpResponse::kComplete, 0},
        {"no reason", "HTTP/1.0 200\r\nContent-Length: 0\r\n\r\n", CHttpResponse::kComplete, 0},
        {"lower case", "http/1.1 200 ok\r\ncontent-length: 0\r\n\r\n", CHttpResponse::kComplete, 0},
        {"not HTTP", "ICY 200 OK\r\nContent-Length: 0\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"control byte in a value", std::string("HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n"), CHttpResponse::kFail,
         kErrFail},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"length over 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", CHttpResponse::kFail,
         kErrFail},
        {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         CHttpResponse::kFail, kErrFail},
        {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", CHttpResponse::kFail, kErrNotModified},
        {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", CHttpResponse::kFail, kErrAuth},
        {"402", "HTTP/1.1 402 Payment\r\n\r\n", CHttpResponse::kFail, kErrAuth},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", CHttpResponse::kFail, kErrNotFound},
        {"503", "HTTP/1.1 503 Busy\r\n\r\n", CHttpResponse::kFail, kErrUnavailable},
        {"500", "HTTP/1.1 500 Oops\r\n\r\n", CHttpResponse::kFail, kErrFail},
        {"redirect without Location", "HTTP/1.1 302 Found\r\n\r\n", CHttpResponse::kFail, kErrNotFound},
        {"redirect to itself", "HTTP/1.1 302 Found\r\nLocation: /x/y/z.html\r\n\r\n", CHttpResponse::kFail,
         kErrNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = Parse(c.bytes);
        EXPECT_EQ(p.result, c.result);
        // The step and error are compared for failing rows only; the 0 in the rows that complete
        // is a filler.
        if (c.result == CHttpResponse::kFail) {
            EXPECT_EQ(p.step, kStepFail);
            EXPECT_EQ(p.error, c.error);
        }
    }
}

// Splitting the input must not change the result, but the head as a whole has an upper size.
TEST(HttpResponse, AHeadMayComeInPiecesButMustFitTheBuffer) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello";
    // Pieces of one byte cut between every CR and LF, 3 and 7 cut inside names and values, and 0
    // sends everything at once, with the body following the head in the same call.
    for (size_t piece : {1u, 3u, 7u, 0u}) {
        Parsed p = Parse(ok, piece);
        EXPECT_EQ(p.result, CHttpResponse::kComplete) << piece;
        EXPECT_EQ(p.body, "hello") << piece;
    }
    // The header value alone is kRecvBufSize bytes long, so with the status line and the name in
    // front of it the head is over the limit whatever the exact constant is.
    std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kRecvBufSize, 'a') + "\r\n\r\n";
    Parsed p = Parse(big);
    EXPECT_EQ(p.result, CHttpResponse::kFail);
    EXPECT_EQ(p.error, kErrFail);
}

TEST(HttpResponse, ChunkedBodies) {
    struct Case {
        const char* name;
        std::string body;  // after the head
        bool trailer;
        CHttpResponse::Result result;
        std::string data;
    };
    // Sizes are hexadecimal, so "A" announces ten bytes. "100000000" is 2^32 and fails on its
    // value, while the 17-digit row still means 5 and fails on its number of digits; ten digits
    // with leading zeros pass. In "helloXX5" the two bytes after the data stand where CR LF has to
    // be.
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, CHttpResponse::kComplete, "hello world"},
        {"done at the byte after the 0", "5\r\nhello\r\n0", false, CHttpResponse::kMore, "hello"},
        {"upper-case hex and an extension", "A;name=v\r\n0123456789\r\n0\r\n\r\n", false, CHttpResponse::kComplete,
         "0123456789"},
        {"leading zeros are not digits too many", "0000000005\r\nhello\r\n0\r\n\r\n", false,
         CHttpResponse::kComplete, "hello"},
        {"17 digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", false, CHttpResponse::kFail, ""},
        {"size over 32 bits", "100000000\r\n", false, CHttpResponse::kFail, ""},
        {"not hex", "zz\r\nhello\r\n", false, CHttpResponse::kFail, ""},
        {"junk after the size", "5x\r\nhello\r\n", false, CHttpResponse::kFail, ""},
        {"no line end after the data", "5\r\nhelloXX5\r\n", false, CHttpResponse::kFail, ""},
        {"trailer with a field", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", true, CHttpResponse::kComplete, "hello"},
        {"trailer announced, none sent", "5\r\nhello\r\n0\r\n\r\n", true, CHttpResponse::kComplete, "hello"},
        {"trailer too long", "1\r\na\r\n0\r\nX: " + std::string(3000, 'b') + "\r\n\r\n", true,
         CHttpResponse::kFail, ""},
    };
    for (const Case& c : cases) {
        // The Trailer field in the head is what tells the parser that fields may follow the last
        // chunk. The rows with trailer set cover a field that comes, none at all, and one of some
        // 3,000 bytes that is too long.
        std::string head = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n") +
                           (c.trailer ? "Trailer: X-Sum\r\n" : "") + "\r\n";
        // Each body is parsed whole, byte by byte and in fours, so size lines, data and line ends
        // are also cut in the middle.
        for (size_t piece : {0u, 1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
            Parsed p = Parse(head + c.body, piece);
            // "done at the byte after the 0" completes once the byte after it comes.
            if (std::string(c.name) == "done at the byte after the 0") {
                EXPECT_EQ(p.result, CHttpResponse::kMore);
                // After "0" alone the size line could still go on with another digit, so the
                // parser has to wait. One more byte, the CR, settles that the size is zero and
                // completes the body without waiting for the rest of the ending.
                Parsed q = Parse(head + c.body + "\r", piece);
                EXPECT_EQ(q.result, CHttpResponse::kComplete);
                EXPECT_EQ(q.body, "hello");
                continue;
            }
            EXPECT_EQ(p.result, c.result);
            // Failing rows do not compare the data: a chunk before the bad byte may already have
            // been written, so their empty string says nothing about the writer.
            if (c.result == CHttpResponse::kComplete) {
                EXPECT_EQ(p.body, c.data);
            }
        }
    }
}

// Each block starts with a writer on a file that already holds 1,000 bytes and checks how the
// answer's status and range are fitted to that length.
TEST(HttpResponse, RangesAnswerWhatTheDownloadHolds) {
    testsupport::TempDir dir;
    auto fileWriter = [&](const std::string& have) {
        std::string path = dir.File("part.bin");
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the writer opens the same path. Opening it this way also truncates, which lets
        // the blocks share one file name.
        std::ofstream(path, std::ios::binary) << have;
        auto w = std::make_unique<HttpResponseDataWriter>(1);
        EXPECT_TRUE(w->OpenFile(path));
        return w;
    };
    // Reads the file back from disk, so the blocks call CloseFile first; bytes the writer still
    // held would be missing here.
    auto contents = [&] {
        std::ifstream f(dir.File("part.bin"), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    std::string have(1000, 'a'), rest(4000, 'b');
    {
        // A 206 from 1000 of 5000: the length becomes 5000 and the file completes.
        auto w = fileWriter(have);
        HttpRequestState rq;
        rq.strUrl = "http://h/f";
        rq.strMethod = "GET";
        CHttpResponse resp;
        // The numbers have to agree: 1000 to 4999 is 4,000 bytes, which is the Content-Length, and
        // with the 1,000 already held they make the total of 5,000.
        std::string bytes = "HTTP/1.1 206 Partial\r\nContent-Length: 4000\r\nContent-Range: bytes 1000-4999/5000\r\n\r\n";
        EXPECT_EQ(resp.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), rq, w, nullptr),
                  CHttpResponse::kMore);
        // From here on the length is that of the whole entity, not the 4,000 bytes announced for
        // this answer, so it can be compared with what the file holds in total.
        EXPECT_EQ(resp.ContentLength(), 5000u);
        EXPECT_EQ(resp.Feed(reinterpret_cast<const uint8_t*>(rest.data()), uint32_t(rest.size()), rq, w, nullptr),
                  CHttpResponse::kComplete);
        w->CloseFile();
        EXPECT_EQ(contents(), have + rest);
    }
    {
        // A 206 that does not start where the file ends would corrupt it.
        auto w = fileWriter(have);
        HttpRequestState rq;
        rq.strMethod = "GET";
        // The range starts at 0 but the file ends at 1000. Appending would put the entity's first
        // byte at offset 1000, so the answer is refused and the file keeps its 1,000 bytes.
        Parsed p = Parse("HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-4999/5000\r\n\r\n", 0, &rq, &w);
        EXPECT_EQ(p.result, CHttpResponse::kFail);
        w->CloseFile();
        EXPECT_EQ(contents(), have);
    }
    {
        // A 200 to a Range request: the whole entity replaces the part.
        auto w = fileWriter(have);
        HttpRequestState rq;
        rq.strMethod = "GET";
        // Three bytes over a file of 1,000 show that the old content is dropped: had it only been
        // overwritten, 997 old bytes would follow "xyz".
        Parsed p = Parse("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz", 0, &rq, &w);
        EXPECT_EQ(p.result, CHttpResponse::kComplete);
        w->CloseFile();
        EXPECT_EQ(contents(), "xyz");
    }
    {
        // A 416 cuts the file and asks for one more try without Range; a second one fails.
        auto w = fileWriter(have);
        HttpRequestState rq;
        rq.strMethod = "GET";
        // The step is a reconnect while the error stays kErrOk, so this is not yet a failure. The
        // emptied writer goes with it: with nothing held, there is no offset left to resume from.
        Parsed p = Parse("HTTP/1.1 416 Range\r\n\r\n", 0, &rq, &w);
        EXPECT_EQ(p.step, kStepReconnect);
        EXPECT_EQ(p.error, kErrOk);
        EXPECT_EQ(rq.nRetryTimes, 2);
        EXPECT_EQ(w->CurrentLength(), 0u);
        // The second call has a new response object, so it knows of the first try only through rq
        // and the writer. With the count raised to 3 by hand, the same bytes now end in failure.
        rq.nRetryTimes = 3;
        Parsed q = Parse("HTTP/1.1 416 Range\r\n\r\n", 0, &rq, &w);
        EXPECT_EQ(q.step, kStepFail);
        EXPECT_EQ(q.error, kErrFail);
    }
}

// A redirect rewrites the caller's request state in place, ready for the next connection; the
// table then checks the URL resolution by itself.
TEST(HttpResponse, RedirectsCountAndResolve) {
    HttpRequestState rq;
    rq.strUrl = "http://h:8080/x/y/z.html?q=1";
    rq.strMethod = "GET";
    // Set to a value other than 0 so that the reset below shows: a redirect leads to a new
    // address, which starts with its own count of retries.
    rq.nRetryTimes = 2;
    // The blanks around the value are trimmed. Then z.html and its query are dropped, leaving
    // /x/y/, the ".." removes y, and b/c.html is added to /x/; host and port stay.
    Parsed p = Parse("HTTP/1.1 302 Found\r\nLocation:  ../b/c.html \r\n\r\n", 0, &rq);
    EXPECT_EQ(p.step, kStepReconnect);
    EXPECT_EQ(rq.strUrl, "http://h:8080/x/b/c.html");
    EXPECT_EQ(rq.nRedirTimes, 1);
    EXPECT_EQ(rq.nRetryTimes, 0);

    struct Case {
        const char* current;
        const char* location;
        const char* result;
    };
    // A location of only a query keeps the file name and replaces the old query, and ".." steps
    // beyond the root stop there. An https target resolves like the others; refusing it is left to
    // CrackUrl.
    const Case cases[] = {
        {"http://h/x/y/z.html", "../b/c.html", "http://h/x/b/c.html"},
        {"http://h/x/y/z.html", "./c.html", "http://h/x/y/c.html"},
        {"http://h/x/y/z.html", "c.html?a=b", "http://h/x/y/c.html?a=b"},
        {"http://h/x/y/z.html", "/top", "http://h/top"},
        {"http://h/x/y/z.html?old", "?new", "http://h/x/y/z.html?new"},
        {"http://h", "a", "http://h/a"},
        {"http://h/x", "../../../a", "http://h/a"},
        {"http://h/x", "http://other:81/p", "http://other:81/p"},
        {"http://h/x", "https://other/p", "https://other/p"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(ResolveLocation(c.current, c.location, out)) << c.location;
        EXPECT_EQ(out, c.result) << c.location;
    }
    std::string out;
    // An empty location names no target, and a blank or a line break would split the request line
    // that the URL is later sent in.
    EXPECT_FALSE(ResolveLocation("http://h/", "", out));
    EXPECT_FALSE(ResolveLocation("http://h/", "/a b", out));
    EXPECT_FALSE(ResolveLocation("http://h/", "/a\r\nX: y", out));
}

TEST(HttpUrl, OnlyPlainHttpIsCracked) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        const char* path;
    };
    // A missing port means 80 and a missing path means "/", which is also put in front of a bare
    // query. The fragment is cut off, as it is not sent to a server. 65536 is one past the largest
    // 16-bit port, and an empty port or port 0 is refused, not replaced by 80.
    const Case cases[] = {
        {"http://example.com", true, "example.com", 80, "/"},
        {"HTTP://example.com:8080/a/b?c=d#frag", true, "example.com", 8080, "/a/b?c=d"},
        {"http://127.0.0.1?x=1", true, "127.0.0.1", 80, "/?x=1"},
        {"https://example.com/secret", false, "", 0, ""},
        {"ftp://example.com/", false, "", 0, ""},
        {"example.com/a", false, "", 0, ""},
        {"http:///a", false, "", 0, ""},
        {"http://h:/a", false, "", 0, ""},
        {"http://h:65536/a", false, "", 0, ""},
        {"http://h:0/a", false, "", 0, ""},
        {"http://user:pw@h/a", false, "", 0, ""},
        {"http://h/a b", false, "", 0, ""},
        {"http://h/a\r\nX: y", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpUrl u;
        std::string why;
        // An ASSERT, so a mismatch ends the test here with the reason printed, before fields of a
        // URL that was not cracked are compared.
        ASSERT_EQ(CrackUrl(c.url, u, &why), c.ok) << why;
        if (!c.ok) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
    HttpUrl u;
    std::string why;
    EXPECT_FALSE(CrackUrl("https://h/", u, &why));
    // The reason has to name https, so that a caller can log why the start was refused.
    EXPECT_NE(why.find("https"), std::string::npos);
    EXPECT_FALSE(CrackUrl("http://h/" + std::string(kMaxUrl, 'a'), u, &why));
}

TEST(HttpHead, HeadersAreFoundWhateverTheirCase) {
    const std::string head =
        "HTTP/1.1 200 OK\r\ncontent-TYPE: Text/Plain \r\nX-Num : 42\r\nEmpty:\r\nSet-Cookie: a=1\r\n"
        "Set-Cookie: b=2\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
    std::string v;
    ASSERT_TRUE(FindHeader(head, "Content-Type", v, true));
    EXPECT_EQ(v, "Text/Plain");
    // The last argument chooses trimming: with false the value is everything after the colon,
    // including the blank on either side.
    ASSERT_TRUE(FindHeader(head, "Content-Type", v, false));
    EXPECT_EQ(v, " Text/Plain ");
    // Found although the head has a blank between the name and the colon.
    ASSERT_TRUE(FindHeader(head, "x-num", v, true));
    EXPECT_EQ(v, "42");
    // A header that is there without a value gives the same answer as one that is missing, so
    // callers need only one check.
    EXPECT_FALSE(FindHeader(head, "Empty", v, true));
    EXPECT_FALSE(FindHeader(head, "Missing", v, true));
    // Set-Cookie may occur more than once, so it has its own function, which returns every value
    // in the order of the head.
    EXPECT_EQ(FindSetCookies(head), (std::vector<std::string>{"a=1", "b=2"}));

    HttpDate d;
    ASSERT_TRUE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", d));
    EXPECT_EQ(d.wYear, 1994);
    EXPECT_EQ(d.wMonth, 11);
    EXPECT_EQ(d.wDay, 6);
    EXPECT_EQ(d.wDayOfWeek, 0);
    EXPECT_EQ(d.wHour, 8);
    EXPECT_EQ(d.wSecond, 37);
    // Formatting the parsed date gives back the same text, and the line brings its own CR LF, so
    // it can be added to a request head as it is.
    EXPECT_EQ(IfModifiedSinceLine(d), "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    // Each of these differs from the accepted date in one place: the day's name, the year, the day
    // of the month, the hour.
    EXPECT_FALSE(ParseHttpDate("Xyz, 06 Nov 1994 08:49:37 GMT", d));
    EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1970 08:49:37 GMT", d));
    EXPECT_FALSE(ParseHttpDate("Sun, 32 Nov 1994 08:49:37 GMT", d));
    EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 24:49:37 GMT", d));
    HttpDate bad;
    // No month has this number, so there is no name to print; the result is an empty string, which
    // adds nothing to a request, instead of a malformed header.
    bad.wMonth = 13;
    EXPECT_EQ(IfModifiedSinceLine(bad), "");
}

TEST(HttpLog, SecretsAreRedacted) {
    // Names and order stay readable and only the values of the secret parameters are replaced. The
    // fixed "***" does not show how long a value was; ver and bmd5 pass unchanged.
    EXPECT_EQ(RedactUrl("http://h/?ver=1&rkey=ABCD&filekey=01&bmd5=FF&ticket=t&sig=s"),
              "http://h/?ver=1&rkey=***&filekey=***&bmd5=FF&ticket=***&sig=***");
    EXPECT_EQ(RedactUrl("http://h/plain"), "http://h/plain");
    EXPECT_TRUE(IsSecretHeaderName("Cookie"));
    EXPECT_TRUE(IsSecretHeaderName("X-Ticket"));
    EXPECT_TRUE(IsSecretHeaderName("Signature"));
    EXPECT_TRUE(IsSecretHeaderName("Authorization"));
    EXPECT_FALSE(IsSecretHeaderName("Accept-Language"));
}

TEST(HttpWriter, MemoryGrowsToItsBoundAndFilesBuffer) {
    HttpResponseDataWriter mem(1);
    mem.OpenMemory();
    std::string piece(kRecvBufSize, 'x');
    // Twenty full pieces go far past one receive buffer, so the memory has to grow between writes
    // without losing count of the length.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(mem.Write(reinterpret_cast<const uint8_t*>(piece.data()), uint32_t(piece.size())));
    EXPECT_EQ(mem.CurrentLength(), 20 * kRecvBufSize);
    // A write of nothing reports false, so a caller cannot treat an empty write as a success.
    EXPECT_FALSE(mem.Write(nullptr, 0));

    testsupport::TempDir dir;
    HttpResponseDataWriter file(2);
    ASSERT_TRUE(file.OpenFile(dir.File("w.bin")));
    ASSERT_TRUE(file.Write(reinterpret_cast<const uint8_t*>("abc"), 3));
    // The length counts bytes as soon as they are accepted, whether or not they have reached the
    // disk yet.
    EXPECT_EQ(file.CurrentLength(), 3u);
    // Together with the three bytes before it, this write is larger than one piece of
    // kRecvBufSize, so the total must come out right across that border.
    ASSERT_TRUE(file.Write(reinterpret_cast<const uint8_t*>(piece.data()), uint32_t(piece.size())));
    EXPECT_EQ(file.CurrentLength(), 3u + kRecvBufSize);
    file.CloseFile();
    // Opened at its end, the stream's position is the file's size. This is read after CloseFile,
    // when everything accepted has to be on disk.
    std::ifstream f(dir.File("w.bin"), std::ios::binary | std::ios::ate);
    EXPECT_EQ(uint32_t(f.tellg()), 3u + kRecvBufSize);
}

}  // namespace

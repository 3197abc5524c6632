#pragma once
// The receiving half of the HTTP client and its companions: the response
// writer (file or memory), the request data reader, the chunked-body decoder,
// URL parsing and redirect resolution, header look-up, and the response
// reader that takes the bytes of one response apart. Everything here runs on
// the download's worker thread (the getters on the caller's, after the end).
//
// Outside input is parsed strictly and every size is bounded: the head must
// fit the 10,240-byte receive buffer, the status line must be "HTTP/d.d NNN",
// numbers must be plain decimal within 32 bits, chunk sizes within 32 bits.
// Every request carries a bound on its body: a Content-Length (or a 206's
// whole-entity size) above it fails before any body byte is read, and
// chunked or length-less bodies fail at the first byte past it.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace http {

constexpr uint32_t kRecvBufSize = 10240;
// Once the head is in, the body is received in pieces of up to this size,
// each handed to the writer as it is (a piece larger than the write buffer
// goes to the file in one write).
constexpr uint32_t kBodyReadSize = 256u << 10;
constexpr uint32_t kWriteBufSize = 10240;
constexpr uint32_t kMemStep = 10240;
constexpr uint32_t kMemMax = 102400000;
constexpr uint32_t kReadPiece = 1024;
constexpr uint32_t kTrailerMax = 2048;
constexpr uint32_t kMaxChunkDigits = 16;
constexpr uint32_t kMaxChunkLine = 4096;  // a size line with its extensions
constexpr uint32_t kMaxUrl = 4096;
// The bound and the total time of a request whose caller sets none.
constexpr uint32_t kDefaultMaxBytes = 32u << 20;
constexpr uint32_t kDefaultDeadlineMs = 300000;

// Error codes of a completed request.
enum : uint32_t {
    kErrOk = 0,
    kErrNotModified = 1,
    kErrFail = 2,
    kErrAuth = 3,
    kErrWrite = 4,
    kErrConnect = 5,
    kErrNotFound = 7,
    kErrUnavailable = 8,
};

// Next-step codes the reader leaves for the worker.
enum : int { kStepReconnect = 1, kStepFail = 2 };

// ---- texts ----

std::string Lower(std::string s);
std::string Trim(const std::string& s);  // spaces, tabs, CR and LF at both ends
// Upper-case hexadecimal, two digits a byte.
std::string HexUpper(const void* bytes, size_t n);
// A strict unsigned decimal within 32 bits (no sign, no blanks).
bool ParseU32(const std::string& s, uint32_t& out);
// The URL (or any text holding one) with the values of secret query fields
// (keys, tickets, signatures, cookies, tokens, sessions, passwords) replaced
// by "***", for the log.
std::string RedactUrl(const std::string& url);
// True for a header name whose value is a credential (cookies, tickets,
// signatures, keys, tokens, authorisation, sessions).
bool IsSecretHeaderName(const std::string& name);

// ---- URLs ----

struct HttpUrl {
    std::string host;
    uint16_t port = 80;
    std::string path;  // from the first "/" after the authority, query included
};
// Plain "http://host[:port][/path]" only; false (reason in *why) otherwise:
// another scheme (https is never sent in the clear), no authority, a bad
// port, control characters or blanks, or a URL longer than kMaxUrl.
bool CrackUrl(const std::string& url, HttpUrl& out, std::string* why = nullptr);
// The absolute URL a Location value leads to from the current URL; false for
// an empty or malformed value.
bool ResolveLocation(const std::string& current, const std::string& location, std::string& out);

// ---- heads ----

// The value of a header of the head (names compared without case, "name :"
// accepted), its case as sent; with trim, blanks cut at both ends. False when
// absent or empty.
bool FindHeader(const std::string& head, const char* name, std::string& out, bool trim);
// The status of a head's first line "HTTP/d.d NNN[ reason]" (no other form).
bool ParseStatusLine(const std::string& head, uint32_t& status);
// The values of every "Set-Cookie:" line, in order, up to the first empty one.
std::vector<std::string> FindSetCookies(const std::string& head);

struct HttpDate {
    uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0, wHour = 0, wMinute = 0, wSecond = 0,
             wMilliseconds = 0;
};
// "Sun, 06 Nov 1994 08:49:37 GMT"; false for unknown names or out-of-range fields.
bool ParseHttpDate(const std::string& text, HttpDate& out);
// The If-Modified-Since line of a date; empty for an invalid date.
std::string IfModifiedSinceLine(const HttpDate& d);

// ---- the response writer ----

class HttpResponseDataWriter {
public:
    explicit HttpResponseDataWriter(uint32_t id) : m_id(id) {}
    ~HttpResponseDataWriter();
    HttpResponseDataWriter(const HttpResponseDataWriter&) = delete;
    HttpResponseDataWriter& operator=(const HttpResponseDataWriter&) = delete;

    void OpenMemory() { m_bMemory = true; }
    // Writes that would take the length past dwMax fail (OverLimit() then tells).
    void SetLimit(uint32_t dwMax) { m_dwLimit = dwMax; }
    bool OverLimit() const { return m_bOverLimit; }
    // Opens the path for appending.
    bool OpenFile(const std::string& path);
    bool Write(const uint8_t* p, uint32_t n);
    bool Flush();
    void CloseFile();
    // Memory fill, or file size plus buffered bytes.
    uint32_t CurrentLength() const;
    bool CutToZero();
    bool IsMemory() const { return m_bMemory; }
    const std::string& Path() const { return m_path; }
    bool GetData(const uint8_t** pp, uint32_t* pn) const;

private:
    uint32_t m_id;
    bool m_bMemory = false;
    uint32_t m_dwLimit = 0xFFFFFFFFu;
    bool m_bOverLimit = false;
    std::string m_path;
    FILE* m_fp = nullptr;
    uint64_t m_fileLen = 0;  // bytes in the file, buffered ones not counted
    std::vector<uint8_t> m_buf;
    std::vector<uint8_t> m_mem;
};

// ---- the request data reader ----

class HttpRequestDataReader {
public:
    explicit HttpRequestDataReader(uint32_t id) : m_id(id) {}
    ~HttpRequestDataReader();
    HttpRequestDataReader(const HttpRequestDataReader&) = delete;
    HttpRequestDataReader& operator=(const HttpRequestDataReader&) = delete;

    bool FromMemory(const uint8_t* p, uint32_t n);
    bool FromMemory(const std::string& s) { return FromMemory(reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size())); }
    // Opens the file "rb"; false when it cannot be opened or is empty.
    bool FromFile(const std::string& path);
    // Up to kReadPiece bytes at the offset; false at the end or when the file
    // gives less than it announced (*pbBroken is then set).
    bool NextPiece(const uint8_t** pp, uint32_t* pn, bool* pbBroken);
    bool Advance(uint32_t n);
    void Rewind() { m_offset = 0; }
    bool AtEnd() const { return m_offset >= m_len; }
    uint32_t Length() const { return m_len; }

private:
    uint32_t m_id;
    bool m_bMemory = true;
    uint32_t m_len = 0;
    uint32_t m_offset = 0;
    FILE* m_fp = nullptr;
    uint8_t m_piece[kReadPiece];
    std::vector<uint8_t> m_data;
};

// ---- chunked bodies ----

class Chunker {
public:
    enum State { WAIT_HEXSIZE = 0, WAIT_SIZE_LINE_END = 1, WAIT_DATA = 2, WAIT_DATA_END = 3, WAIT_TRAILER = 4 };

    explicit Chunker(uint32_t id) : m_id(id) {}
    // Consumes every byte or fails. *pbComplete is set at the body's end;
    // *pbClean tells whether the bytes ended exactly with the body.
    bool Feed(bool bWithTrailer, const uint8_t* p, uint32_t n, HttpResponseDataWriter& writer, bool* pbComplete,
              bool* pbClean);
    State GetState() const { return m_state; }
    std::string Trailer() const { return m_trailer; }
    // The last failure was the writer's.
    bool WriteFailed() const { return m_bWriteFailed; }

private:
    bool EndOfSizeLine(uint8_t c, bool* pbDone);
    uint32_t m_id;
    State m_state = WAIT_HEXSIZE;
    std::string m_digits;
    uint32_t m_dwSize = 0;
    uint32_t m_dwLeft = 0;
    uint32_t m_dwLineLen = 0;
    bool m_bInExt = false;
    bool m_bSawCR = false;
    bool m_bDone = false;
    bool m_bWriteFailed = false;
    std::string m_trailer;
};

// ---- the response reader ----

// What the reader needs of the request it answers, and where it reports.
struct HttpRequestState {
    uint32_t dwId = 0;
    std::string strUrl;     // replaced by a redirect
    std::string strMethod;  // "GET" or "POST"
    int nRetryTimes = 0;
    int nRedirTimes = 0;
    bool bGbkText = false;
    // The body's bound over all tries (a resumed file's bytes count too).
    uint32_t dwMaxBytes = kDefaultMaxBytes;
    // Set when the bound was passed: the request's partial data is dropped.
    bool bOverBound = false;
};

class IHttpResponseEvents {
public:
    virtual ~IHttpResponseEvents() = default;
    virtual void OnResponseStart(uint32_t dwHave, uint32_t dwTotal) {}
    virtual void OnResponseProgress(uint32_t dwDone, uint32_t dwTotal) {}
    virtual void OnSetCookie(const std::string& value) {}
};

class CHttpResponse {
public:
    enum Result { kMore, kComplete, kFail };

    CHttpResponse() = default;
    CHttpResponse(const CHttpResponse&) = delete;
    CHttpResponse& operator=(const CHttpResponse&) = delete;

    void Reset();
    // Room left in the receive buffer: the head's buffer until the head is
    // in, the body's after.
    uint8_t* Room(uint32_t* pn);
    // n bytes were put into the room: handles the buffer. On kFail the
    // next-step and error codes tell what to do; the caller sets both to 2
    // before each read.
    Result Commit(uint32_t n, HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer,
                  IHttpResponseEvents* ev);
    // Feeds bytes through the room (tests and the fuzz target).
    Result Feed(const uint8_t* p, uint32_t n, HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer,
                IHttpResponseEvents* ev);

    int m_nNextStep = kStepFail;
    uint32_t m_dwError = kErrFail;

    const std::string& Head() const { return m_head; }
    std::string& MutableHead() { return m_head; }
    uint32_t Status() const { return m_dwStatus; }
    uint32_t ContentLength() const { return m_dwContentLength; }
    bool HasContentLength() const { return m_bHasLength; }
    bool IsChunked() const { return m_bChunked; }
    bool WithTrailer() const { return m_bWithTrailer; }
    std::string Trailer() const { return m_pChunker ? m_pChunker->Trailer() : std::string(); }
    // Bytes received for this response.
    uint64_t Received() const { return m_u64Received; }
    // The bytes ended exactly at the end of the body (the connection can
    // carry the next request).
    bool EndedCleanly() const { return m_bClean; }

private:
    Result Fail(int step, uint32_t err) {
        m_nNextStep = step;
        m_dwError = err;
        return kFail;
    }
    Result HandleHead(HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer, IHttpResponseEvents* ev);
    bool AnalyseStatus(HttpRequestState& rq);
    bool ActOnStatus(HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer);
    bool ParseHeaders(HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer, IHttpResponseEvents* ev);
    Result WriteBody(const uint8_t* p, uint32_t n, HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer);

    uint8_t m_buf[kRecvBufSize + 1] = {};
    uint32_t m_dwFill = 0;
    std::vector<uint8_t> m_body;  // made on the first body read, kept across responses
    std::string m_head;
    uint32_t m_dwStatus = 0;
    uint32_t m_dwContentLength = 0;
    bool m_bHasLength = false;
    bool m_bChunked = false;
    bool m_bWithTrailer = false;
    bool m_bClean = true;
    uint64_t m_u64Received = 0;
    std::unique_ptr<Chunker> m_pChunker;
};

}  // namespace http

/*
 * Takes HTTP responses apart as their bytes arrive and stores their bodies, with helpers for URLs,
 * headers, dates and outgoing request data. Bytes enter a CHttpResponse through Feed, or through
 * Room followed by Commit; they gather in one buffer until the blank line, then the head is
 * checked, its status acted on and its headers read, and what follows is body. The body goes
 * straight or through a Chunker into an HttpResponseDataWriter, whose current length is both the
 * resume position and the measure of completion. The HttpRequestState outlives a single response:
 * redirects and status 416 change its URL and counters here, and the outcome tells whether to
 * connect again. Reset has to run before the object reads another response, because a non-empty
 * head means that body bytes are expected.
 */
#include "engine/transfer/httpresponse.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"

namespace http {

namespace {

constexpr const char* kModule = "Http";

// Both tables are used by index: a weekday's index is wDayOfWeek (0 is Sun) and a month's index is
// wMonth - 1. ParseHttpDate and IfModifiedSinceLine both depend on this order.
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsHex(uint8_t c) { return std::isxdigit(c) != 0; }

bool IsTokenChar(uint8_t c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Bytes that never belong in a URL we send: controls, blanks, DEL.
bool HasUnsafeUrlByte(const std::string& s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

bool ContainsAny(const std::string& lower, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

// The words match anywhere in the name and in either case, so "X-Auth-Id" counts as secret, and so
// does a harmless name such as "monkey" because it contains "key".
bool IsSecretName(const std::string& name) {
    return ContainsAny(Lower(name), {"key", "ticket", "sig", "cookie", "token", "session", "pass", "pwd", "auth",
                                     "secret"});
}

// Removes "." and ".." segments of an absolute path.
std::string RemoveDotSegments(const std::string& path) {
    // Segments are kept on a stack: ".." pops one, or does nothing at the root, so a path can't
    // climb above "/". Empty segments are dropped. "/a/b/../c/." leaves a and c, and the final "."
    // asks for a trailing slash, giving "/a/c/".
    std::vector<std::string> out;
    size_t i = 0;
    bool trailingSlash = !path.empty() && path.back() == '/';
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        if (seg == "..") {
            if (!out.empty()) out.pop_back();
            if (j == path.size()) trailingSlash = true;
        } else if (seg == ".") {
            if (j == path.size()) trailingSlash = true;
        } else if (!seg.empty()) {
            out.push_back(seg);
        }
        i = j + 1;
    }
    std::string r;
    for (auto& s : out) r += "/" + s;
    if (r.empty() || trailingSlash) r += "/";
    return r;
}

// The lines of a head after its status line, without their CR LF; false for
// a line that is not "name: value" with a token name and printable value.
bool SplitHeaderLines(const std::string& head, std::vector<std::pair<std::string, std::string>>& out) {
    // Succeeds only when the blank line is reached, so a cut-off head is refused. After a false
    // return, out may already hold the lines that were read before the bad one.
    size_t pos = head.find("\r\n");
    if (pos == std::string::npos) return false;
    pos += 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) return false;
        if (end == pos) return true;  // the blank line
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        std::string name = line.substr(0, colon);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name.empty()) return false;
        // Only blanks before the colon were removed, so a name with a leading blank, as on a
        // folded continuation line, is refused here.
        for (unsigned char c : name)
            if (!IsTokenChar(c)) return false;
        std::string value = line.substr(colon + 1);
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        // Names are stored in lower case because ParseHeaders compares them with lower-case
        // literals.
        out.emplace_back(Lower(name), Trim(value));
        pos = end + 2;
    }
    return false;
}

}  // namespace

// ---- texts ----

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Writes the high half of a byte first, so 0xA5 becomes "A5"; n = 0 gives an empty string.
std::string HexUpper(const void* bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    return out;
}

bool ParseU32(const std::string& s, uint32_t& out) {
    // Ten digits are enough for 4294967295 and can't overflow the 64-bit sum, so the range is
    // checked once at the end: "4294967296" has ten digits and is refused there. Signs and blanks
    // are refused, and out is left alone on failure.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (unsigned char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// Makes a URL fit for the log by masking the values of query fields with secret names:
// "?a=1&ticket=xyz" becomes "?a=1&ticket=***". The fields keep their order and separators.
std::string RedactUrl(const std::string& url) {
    size_t q = url.find('?');
    if (q == std::string::npos) return url;
    std::string out = url.substr(0, q + 1);
    size_t i = q + 1;
    while (i <= url.size()) {
        size_t amp = url.find('&', i);
        if (amp == std::string::npos) amp = url.size();
        std::string field = url.substr(i, amp - i);
        size_t eq = field.find('=');
        if (eq != std::string::npos && IsSecretName(field.substr(0, eq))) field = field.substr(0, eq + 1) + "***";
        out += field;
        if (amp < url.size()) out += '&';
        i = amp + 1;
    }
    return out;
}

bool IsSecretHeaderName(const std::string& name) { return IsSecretName(Trim(name)); }

// ---- URLs ----

bool CrackUrl(const std::string& url, HttpUrl& out, std::string* why) {
    // On failure, out stays untouched and why, when given, receives the reason. The checks run
    // before the first assignment to out, and this order has to stay so that a caller never sees a
    // half-filled URL.
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (url.empty() || url.size() > kMaxUrl) return fail("bad length");
    if (HasUnsafeUrlByte(url)) return fail("control character or blank");
    size_t slashes = url.find("//");
    if (slashes == std::string::npos) return fail("no //");
    std::string scheme = Lower(url.substr(0, slashes));
    if (scheme == "https:") return fail("https is not supported: refused rather than sent in the clear");
    if (scheme != "http:") return fail("not an http URL");
    size_t start = slashes + 2;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    if (authority.empty()) return fail("no host");
    if (authority.find('@') != std::string::npos) return fail("credentials in the URL");
    std::string host = authority, portText = "80";
    // Only the first colon splits host from port. A second one lands in portText, where ParseU32
    // refuses it, and so does an empty port after a bare colon.
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    if (host.empty()) return fail("no host");
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return fail("bad host");
    uint32_t port = 0;
    if (!ParseU32(portText, port) || port == 0 || port > 65535) return fail("bad port");
    std::string path = url.substr(end);
    // The fragment is for the client alone and isn't sent to the server, so it is cut from the
    // path.
    size_t hash = path.find('#');
    if (hash != std::string::npos) path.resize(hash);
    // The authority may be followed directly by a query: the text "?x=1" becomes "/?x=1", so a
    // request line always has a path that starts with a slash.
    if (path.empty() || path[0] != '/') path = "/" + path;
    out.host = host;
    out.port = uint16_t(port);
    out.path = path;
    return true;
}

bool ResolveLocation(const std::string& current, const std::string& location, std::string& out) {
    // Turns a Location value into a full URL, using the URL of the current request for whatever
    // the value leaves out. A value that is empty once blanks and fragment are gone is refused.
    std::string value = Trim(location);
    if (value.empty() || value.size() > kMaxUrl || HasUnsafeUrlByte(value)) return false;
    size_t hash = value.find('#');
    if (hash != std::string::npos) value.resize(hash);
    if (value.empty()) return false;
    char scheme[16];
    char c;
    // Two conversions succeed only when a scheme of at most 15 characters, "://" and at least one
    // more character are present. Such a value is absolute and is taken as it is; its scheme is
    // judged later by whoever cracks the URL.
    if (std::sscanf(value.c_str(), "%15[^?&/:]://%c", scheme, &c) == 2) {
        out = value;
        return true;
    }
    size_t slashes = current.find("//");
    size_t restAt = slashes == std::string::npos ? 0 : slashes + 2;
    size_t pathAt = current.find_first_of("/?", restAt);
    if (pathAt == std::string::npos) pathAt = current.size();
    std::string origin = current.substr(0, pathAt);
    std::string path = current.substr(pathAt);
    size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);
    if (path.empty()) path.assign(1, '/');
    // A value with only a query replaces the query and keeps the path: "?y=2" against the current
    // path "/a/b?x=1" gives "/a/b?y=2".
    if (value[0] == '?') {
        out = origin;
        out.append(path).append(value);
        return true;
    }
    // An absolute path, or one relative to the current folder.
    std::string merged = value[0] == '/' ? value : path.substr(0, path.rfind('/') + 1) + value;
    // The query is set aside while dot segments are removed, since slashes and dots inside it are
    // data. With the current path "/a/b?x=1" and the value "../c?p=/../z", merged is "/a/../c" and
    // the result is "/c?p=/../z".
    size_t mq = merged.find('?');
    std::string mquery = mq == std::string::npos ? "" : merged.substr(mq);
    if (mq != std::string::npos) merged.resize(mq);
    out = origin + RemoveDotSegments(merged) + mquery;
    return true;
}

// ---- heads ----

bool FindHeader(const std::string& head, const char* name, std::string& out, bool trim) {
    // The search starts behind the first line feed, so the status line is never taken for a
    // header. The first line with a matching name decides, in either case of letters.
    std::string want = Lower(name);
    size_t pos = head.find('\n');
    while (pos != std::string::npos && pos + 1 < head.size()) {
        size_t start = pos + 1;
        size_t end = head.find('\n', start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string n = line.substr(0, colon);
            while (!n.empty() && n.back() == ' ') n.pop_back();
            if (Lower(n) == want) {
                std::string v = line.substr(colon + 1);
                if (trim) v = Trim(v);
                // A header that is present but empty is reported like an absent one, and out keeps
                // its old value.
                if (v.empty()) return false;
                out = v;
                return true;
            }
        }
        pos = end;
    }
    return false;
}

// FindHeader stops at the first match, so repeated cookie lines are gathered here, in the order of
// the head.
std::vector<std::string> FindSetCookies(const std::string& head) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = head.find("\nSet-Cookie:", pos)) != std::string::npos) {
        size_t start = pos + std::strlen("\nSet-Cookie:");
        size_t end = head.find("\r\n", start);
        std::string v = Trim(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (v.empty()) break;
        out.push_back(v);
        // Going on from the start of the value is enough, because the next match has to begin with
        // a line feed.
        pos = start;
    }
    return out;
}

bool ParseStatusLine(const std::string& head, uint32_t& status) {
    std::string line = head.substr(0, head.find("\r\n"));
    for (char& c : line) c = char(std::toupper(static_cast<unsigned char>(c)));
    // "HTTP/d.d NNN" and an optional reason after one blank.
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
    // The positions are fixed: in "HTTP/1.1 206 Partial Content" the digits 2, 0 and 6 stand at 9,
    // 10 and 11, giving 206. The length test comes first in the chain, which keeps the indexing
    // inside the line.
    bool ok = line.size() >= 12 && line.compare(0, 5, "HTTP/") == 0 && digit(5) && line[6] == '.' && digit(7) &&
              line[8] == ' ' && digit(9) && digit(10) && digit(11) && (line.size() == 12 || line[12] == ' ');
    for (unsigned char c : line) ok = ok && c >= 0x20 && c != 0x7F;
    if (!ok) return false;
    status = uint32_t((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    return true;
}

bool ParseHttpDate(const std::string& text, HttpDate& out) {
    // Fields are read by position: in "Sun, 06 Nov 1994 08:49:37 GMT" the day is at 5, the month
    // at 8, the year at 12 and the time at 17, 20 and 23. The length test keeps these reads inside
    // the text.
    if (text.size() < 26) return false;
    auto num = [&](size_t at, size_t n, uint16_t& v) {
        v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
            v = uint16_t(v * 10 + (text[i] - '0'));
        }
        return true;
    };
    // The date is built in a local copy, so out changes only when the whole text has been
    // accepted.
    HttpDate d;
    bool wd = false, mo = false;
    for (uint16_t i = 0; i < 7; ++i)
        if (text.compare(0, 3, kWeekdays[i]) == 0) {
            d.wDayOfWeek = i;
            wd = true;
        }
    for (uint16_t i = 0; i < 12; ++i)
        if (text.compare(8, 3, kMonths[i]) == 0) {
            d.wMonth = uint16_t(i + 1);
            mo = true;
        }
    if (!wd || !mo) return false;
    if (!num(5, 2, d.wDay) || !num(12, 4, d.wYear) || !num(17, 2, d.wHour) || !num(20, 2, d.wMinute) ||
        !num(23, 2, d.wSecond))
        return false;
    if (d.wYear < 1971 || d.wYear > 2037 || d.wDay < 1 || d.wDay > 31 || d.wHour > 23 || d.wMinute > 59 ||
        d.wSecond > 59)
        return false;
    out = d;
    return true;
}

std::string IfModifiedSinceLine(const HttpDate& d) {
    // Month and weekday index the name tables, so values outside them give an empty line. A zeroed
    // date has month 0 and therefore produces no header.
    if (d.wMonth == 0 || d.wMonth > 12 || d.wDayOfWeek > 6) return {};
    char line[100];
    std::snprintf(line, sizeof line, "If-Modified-Since: %s, %02d %s %d %02d:%02d:%02d GMT\r\n",
                  kWeekdays[d.wDayOfWeek], d.wDay, kMonths[d.wMonth - 1], d.wYear, d.wHour, d.wMinute, d.wSecond);
    return line;
}

// ---- the response writer ----

HttpResponseDataWriter::~HttpResponseDataWriter() { CloseFile(); }

// Append mode keeps what an earlier attempt stored, and those bytes count in CurrentLength from
// the start. That is what lets a resumed download compare its position with the server's
// Content-Range.
bool HttpResponseDataWriter::OpenFile(const std::string& path) {
    CloseFile();
    m_bMemory = false;
    m_path = path;
    m_fp = FOpenUTF8(path.c_str(), "ab");
    if (!m_fp) {
        IMLog(1, kModule, "Id[%u] Open file Fail [%s]", m_id, path.c_str());
        return false;
    }
    // The writer buffers by itself: the stream writes straight through.
    std::setvbuf(m_fp, nullptr, _IONBF, 0);
    m_fileLen = uint64_t(GetFileSize(m_fp));
    IMLog(3, kModule, "Id[%u] HttpResponseDataWriter Open File [%s]", m_id, path.c_str());
    return true;
}

bool HttpResponseDataWriter::Write(const uint8_t* p, uint32_t n) {
    if (!p || n == 0) return false;
    // The sum is made in 64 bits so that it can't wrap. The bound covers bytes held before this
    // response too: with 900 held and a limit of 1000, a write of 101 is refused whole and nothing
    // is stored. OverLimit then tells this case from a failed write.
    if (uint64_t(CurrentLength()) + n > m_dwLimit) {
        IMLog(1, kModule, "Id[%u] Response Len[%llu] > bound[%u],FAIL", m_id,
              static_cast<unsigned long long>(uint64_t(CurrentLength()) + n), m_dwLimit);
        m_bOverLimit = true;
        return false;
    }
    if (m_bMemory) {
        if (uint64_t(m_mem.size()) + n > kMemMax) {
            IMLog(1, kModule, "Id[%u] Recv Buf Len[%u] > MAX[%d],FAIL ", m_id, unsigned(m_mem.size() + n),
                  int(kMemMax));
            return false;
        }
        if (m_mem.capacity() < m_mem.size() + n) {
            // Capacity at least doubles, starting from kMemStep, so that many small pieces don't
            // copy the buffer each time. The cap at kMemMax can't make it too small, since the new
            // size was checked against kMemMax above.
            size_t want = std::max<size_t>(m_mem.capacity() * 2, kMemStep);
            while (want < m_mem.size() + n) want += kMemStep;
            m_mem.reserve(std::min<size_t>(want, kMemMax));
        }
        m_mem.insert(m_mem.end(), p, p + n);
        return true;
    }
    if (!m_fp) return false;
    // Small pieces collect in m_buf. A piece that doesn't fit makes the buffer go out first and is
    // then written directly, which keeps the bytes in order.
    if (m_buf.size() + n <= kWriteBufSize) {
        m_buf.insert(m_buf.end(), p, p + n);
        return true;
    }
    if (!Flush()) return false;
    if (std::fwrite(p, 1, n, m_fp) != n) return false;
    m_fileLen += n;
    return true;
}

bool HttpResponseDataWriter::Flush() {
    // Does nothing for a memory writer or a writer without an open file. The buffer is emptied
    // even when the write fails, so those bytes aren't tried again; a caller that needs them has
    // to look at the result.
    if (m_bMemory || !m_fp) return true;
    if (m_buf.empty()) return true;
    bool ok = std::fwrite(m_buf.data(), 1, m_buf.size(), m_fp) == m_buf.size();
    if (ok) m_fileLen += m_buf.size();
    m_buf.clear();
    return ok;
}

void HttpResponseDataWriter::CloseFile() {
    if (!m_fp) return;
    Flush();
    std::fclose(m_fp);
    m_fp = nullptr;
}

// Counts buffered bytes as well as written ones, so the value is right between flushes. A length
// past 32 bits reads as 0xFFFFFFFF; one more byte then exceeds even the largest limit in Write.
uint32_t HttpResponseDataWriter::CurrentLength() const {
    if (m_bMemory) return uint32_t(m_mem.size());
    uint64_t n = m_fileLen + m_buf.size();
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
}

// Restarts the body from nothing. A file is truncated by reopening it with "wb"; buffered bytes
// are dropped, not flushed, because they belong to the discarded content. If the reopening fails,
// m_fp is null and later file writes fail.
bool HttpResponseDataWriter::CutToZero() {
    if (m_bMemory) {
        m_mem.clear();
        return true;
    }
    if (m_fp) std::fclose(m_fp);
    m_buf.clear();
    m_fileLen = 0;
    m_fp = FOpenUTF8(m_path.c_str(), "wb");
    if (!m_fp) {
        IMLog(1, kModule, "Id[%u]SetLength0 FAIL [%s]", m_id, m_path.c_str());
        return false;
    }
    // Buffering is a property of the stream, so the reopened one has to be set again as in
    // OpenFile.
    std::setvbuf(m_fp, nullptr, _IONBF, 0);
    return true;
}

// Only a memory writer with at least one byte has data to give. The pointer leads into m_mem and
// holds only until the writer is written to, cut or destroyed.
bool HttpResponseDataWriter::GetData(const uint8_t** pp, uint32_t* pn) const {
    if (!m_bMemory || m_mem.empty()) return false;
    if (pp) *pp = m_mem.data();
    if (pn) *pn = uint32_t(m_mem.size());
    return true;
}

// ---- the request data reader ----

HttpRequestDataReader::~HttpRequestDataReader() {
    if (m_fp) std::fclose(m_fp);
}

// The bytes are copied, so the caller's buffer may go away while the request is still being sent.
// An empty body is refused.
bool HttpRequestDataReader::FromMemory(const uint8_t* p, uint32_t n) {
    if (!p || n == 0) return false;
    m_bMemory = true;
    m_data.assign(p, p + n);
    m_len = n;
    m_offset = 0;
    return true;
}

bool HttpRequestDataReader::FromFile(const std::string& path) {
    m_bMemory = false;
    m_fp = FOpenUTF8(path.c_str(), "rb");
    if (!m_fp) {
        IMLog(1, kModule, "Id[%u] OpenFile Fail FileName[%s]", m_id, path.c_str());
        return false;
    }
    int64_t size = GetFileSize(m_fp);
    // The length is kept in 32 bits, so larger files are refused, and empty ones too. The stream
    // stays open here and is closed by the destructor.
    if (size <= 0 || size > int64_t(0xFFFFFFFFu)) return false;
    m_len = uint32_t(size);
    m_offset = 0;
    return true;
}

// Offers the next piece without moving on; the position changes only in Advance. A sender that got
// rid of part of a piece advances by that part and is offered the rest again. False means the end,
// unless pbBroken is set.
bool HttpRequestDataReader::NextPiece(const uint8_t** pp, uint32_t* pn, bool* pbBroken) {
    if (pbBroken) *pbBroken = false;
    if (AtEnd()) return false;
    uint32_t want = std::min(kReadPiece, m_len - m_offset);
    if (m_bMemory) {
        *pp = m_data.data() + m_offset;
        *pn = want;
        return true;
    }
    // The length was fixed when the file was opened, so a file that has shrunk since gives a short
    // read here. It counts as broken, because the promised number of bytes can't be delivered.
    if (!m_fp || std::fseek(m_fp, long(m_offset), SEEK_SET) != 0 ||
        std::fread(m_piece, 1, want, m_fp) != want) {
        if (pbBroken) *pbBroken = true;
        return false;
    }
    *pp = m_piece;
    *pn = want;
    return true;
}

bool HttpRequestDataReader::Advance(uint32_t n) {
    // Going past the end is refused and leaves the position where it was; the 64-bit sum keeps a
    // large n from wrapping.
    if (uint64_t(m_offset) + n > m_len) return false;
    m_offset += n;
    return true;
}

// ---- chunked bodies ----

bool Chunker::EndOfSizeLine(uint8_t c, bool* pbDone) {
    *pbDone = false;
    // Takes one byte of what follows the size digits. Blanks may come first, then an optional
    // extension after ';', then CR LF; the length bound stops an extension that never ends.
    if (++m_dwLineLen > kMaxChunkLine) return false;
    // Once the CR has come, nothing but LF is accepted, so a lone CR can't hide inside an
    // extension.
    if (m_bSawCR) {
        if (c != '\n') return false;
        *pbDone = true;
        return true;
    }
    if (c == '\r') {
        m_bSawCR = true;
        return true;
    }
    if (m_bInExt) return c >= 0x20 ? c != 0x7F : c == '\t';
    if (c == ';') {
        m_bInExt = true;
        return true;
    }
    return c == ' ' || c == '\t';
}

bool Chunker::Feed(bool bWithTrailer, const uint8_t* p, uint32_t n, HttpResponseDataWriter& writer,
                   bool* pbComplete, bool* pbClean) {
    *pbComplete = false;
    *pbClean = true;
    if (m_bDone) return true;
    // The state is kept in members between calls, so a body may be split at any byte, even inside
    // the size digits or between CR and LF. Each state takes what it can from p and leaves the
    // rest to the next turn of the loop.
    while (n > 0) {
        switch (m_state) {
        case WAIT_HEXSIZE: {
            if (IsHex(*p)) {
                if (m_digits.size() >= kMaxChunkDigits) {
                    IMLog(1, kModule, "Id[%u] Chunker HexDigit > MAXNUM_SIZE[%d]", m_id, int(kMaxChunkDigits));
                    return false;
                }
                m_digits += char(*p);
                ++p;
                --n;
                break;
            }
            // The byte that ends the digits isn't consumed here; WAIT_SIZE_LINE_END looks at the
            // same byte next. A size line without digits is an error.
            if (m_digits.empty()) {
                IMLog(1, kModule, "Id[%u] Chunker HexDigitLen = 0 [%d]", m_id, int(*p));
                return false;
            }
            uint64_t v = std::strtoull(m_digits.c_str(), nullptr, 16);
            // Leading zeros are allowed but don't count: "000000001A" has two significant digits
            // and gives 26, while "100000000" has nine and is refused. The value is used only
            // after this check.
            size_t significant = m_digits.find_first_not_of('0');
            if (significant != std::string::npos && m_digits.size() - significant > 8) {
                IMLog(1, kModule, "Id[%u] Chunker size [%s] over 32 bits", m_id, m_digits.c_str());
                return false;
            }
            m_digits.clear();
            m_dwSize = m_dwLeft = uint32_t(v);
            IMLog(4, kModule, "Id[%u] Chunker HexDigitLen = [%u]", m_id, m_dwSize);
            m_dwLineLen = 0;
            m_bInExt = m_bSawCR = false;
            // The end is noticed at the first byte behind the zero, which is still in p. For
            // "0\r\n\r\n" arriving in one piece, n is 4 here and the end is clean; if the closing
            // bytes are split over two pieces, the body is complete but clean is false.
            if (m_dwSize == 0 && !bWithTrailer) {
                // The body ends here; the connection is clean only when the
                // rest of the size line and the closing blank line came too.
                m_bDone = true;
                *pbComplete = true;
                *pbClean = n == 4 && std::memcmp(p, "\r\n\r\n", 4) == 0;
                return true;
            }
            m_state = WAIT_SIZE_LINE_END;
            break;
        }
        case WAIT_SIZE_LINE_END: {
            bool done = false;
            if (!EndOfSizeLine(*p, &done)) {
                IMLog(1, kModule, "Id[%u] Chunker bad size line [%d]", m_id, int(*p));
                return false;
            }
            ++p;
            --n;
            if (done) {
                if (m_dwSize > 0) {
                    m_state = WAIT_DATA;
                } else {
                    IMLog(4, kModule, "Chunker go to WAIT_TRAILER");
                    m_state = WAIT_TRAILER;
                    m_trailer.clear();
                }
            }
            break;
        }
        case WAIT_DATA: {
            // Writes no further than the current chunk. Bytes behind it stay in p for the next
            // state.
            uint32_t take = std::min(n, m_dwLeft);
            if (!writer.Write(p, take)) {
                IMLog(1, kModule, "Id[%u] Error Chunker Write Fail,dwLen=[%u]", m_id, take);
                m_bWriteFailed = true;
                return false;
            }
            p += take;
            n -= take;
            m_dwLeft -= take;
            if (m_dwLeft == 0) {
                m_state = WAIT_DATA_END;
                m_bSawCR = false;
            }
            break;
        }
        case WAIT_DATA_END: {
            if (!m_bSawCR) {
                if (*p != '\r') return false;
                m_bSawCR = true;
            } else {
                if (*p != '\n') return false;
                IMLog(4, kModule, "Chunker go to Next WAIT_HEXSIZE");
                // m_bSawCR stays set here; it is cleared when the digits of the next size line
                // have been read, before EndOfSizeLine needs it.
                m_state = WAIT_HEXSIZE;
            }
            ++p;
            --n;
            break;
        }
        case WAIT_TRAILER: {
            // Caps the trailer fields, which are collected only to find their end and aren't
            // passed on.
            if (m_trailer.size() >= kTrailerMax) {
                IMLog(1, kModule, "Id[%u] Error Chunker dwToReadData[%u] > m_dwTrailerBufTotalLen[%u],Let bComplete",
                      m_id, n, kTrailerMax);
                return false;
            }
            uint8_t c = *p++;
            --n;
            if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) return false;
            m_trailer += char(c);
            // The trailer text starts right behind the CR LF of the last size line, so a lone CR
            // LF means that no fields came. Otherwise the end is the blank line behind the last
            // field.
            bool end = m_trailer == "\r\n" ||
                       (m_trailer.size() >= 4 && m_trailer.compare(m_trailer.size() - 4, 4, "\r\n\r\n") == 0);
            if (end) {
                m_bDone = true;
                *pbComplete = true;
                *pbClean = n == 0;
                IMLog(4, kModule, "Find \\r\\n\\r\\n,Trailer End,bComplete[%d]", 1);
                return true;
            }
            break;
        }
        }
    }
    return true;
}

// ---- the response reader ----

void CHttpResponse::Reset() {
    // The state begins as a failure, so a response that ends before anything was decided isn't
    // taken for a success. An empty m_head also switches Room and Commit back to collecting a
    // head.
    m_dwFill = 0;
    m_buf[0] = 0;
    m_head.clear();
    m_dwStatus = 0;
    m_dwContentLength = 0;
    m_bHasLength = false;
    m_bChunked = false;
    m_bWithTrailer = false;
    m_bClean = true;
    m_u64Received = 0;
    m_pChunker.reset();
    m_nNextStep = kStepFail;
    m_dwError = kErrFail;
}

uint8_t* CHttpResponse::Room(uint32_t* pn) {
    // Gives the place for the next received bytes: the free rest of m_buf while the head is
    // incomplete, m_body afterwards. Commit decides by the same test where the bytes are, so
    // nothing may change m_head between the two calls.
    if (!m_head.empty()) {
        if (m_body.empty()) m_body.resize(kBodyReadSize);
        *pn = kBodyReadSize;
        return m_body.data();
    }
    *pn = kRecvBufSize - m_dwFill;
    return m_buf + m_dwFill;
}

CHttpResponse::Result CHttpResponse::Feed(const uint8_t* p, uint32_t n, HttpRequestState& rq,
                                          std::unique_ptr<HttpResponseDataWriter>& writer, IHttpResponseEvents* ev) {
    Result r = kMore;
    while (n > 0) {
        uint32_t room = 0;
        uint8_t* dst = Room(&room);
        // Without room, take would be 0 and the loop would never end.
        if (room == 0) return Fail(kStepFail, kErrFail);
        uint32_t take = std::min(room, n);
        std::memcpy(dst, p, take);
        p += take;
        n -= take;
        m_nNextStep = kStepFail;
        m_dwError = kErrFail;
        r = Commit(take, rq, writer, ev);
        if (r != kMore) return r;
    }
    return r;
}

CHttpResponse::Result CHttpResponse::Commit(uint32_t n, HttpRequestState& rq,
                                            std::unique_ptr<HttpResponseDataWriter>& writer, IHttpResponseEvents* ev) {
    // The caller has put n bytes where Room pointed. Once the head is known they are body; until
    // then they join the head buffer, and the bytes behind the blank line are handed on as the
    // first piece of the body.
    if (!m_head.empty()) {
        // The bytes are in the body's buffer (Room).
        if (n > m_body.size()) return Fail(kStepFail, kErrFail);
        m_u64Received += n;
        if (n == 0) return kMore;
        Result r = WriteBody(m_body.data(), n, rq, writer);
        if (r != kFail && rq.strMethod == "GET" && ev && writer)
            ev->OnResponseProgress(writer->CurrentLength(), m_dwContentLength);
        return r;
    }
    if (n > kRecvBufSize - m_dwFill) return Fail(kStepFail, kErrFail);
    m_dwFill += n;
    m_u64Received += n;
    // m_dwFill may equal kRecvBufSize here, so m_buf has to be one byte longer than that.
    m_buf[m_dwFill] = 0;
    if (m_dwFill < 4) return kMore;
    // The whole buffer is searched again after each receive, so a blank line split over two
    // receives is still found.
    const char* end = static_cast<const char*>(memmem(m_buf, m_dwFill, "\r\n\r\n", 4));
    if (!end) {
        if (m_dwFill >= kRecvBufSize) {
            IMLog(1, kModule, "Id[%u] before [%u] not recv Head Complete,let it Error", rq.dwId, kRecvBufSize);
            return Fail(kStepFail, kErrFail);
        }
        return kMore;
    }
    // This counts raw bytes. Converting the head from GBK may change its length, so the start of
    // the body has to be taken from headLen and not from m_head.
    uint32_t headLen = uint32_t(end - reinterpret_cast<const char*>(m_buf)) + 4;
    if (rq.bGbkText) {
        tag_st_stru16 u16;
        tag_st_str u8;
        if (StringGBK2UTF8(reinterpret_cast<const char*>(m_buf), int(headLen), u16) &&
            StringUTF162UTF8(u16.GetBuf(), int(u16.dwLen), u8))
            m_head.assign(u8.c_str(), u8.dwLen);
    } else {
        m_head.assign(reinterpret_cast<const char*>(m_buf), headLen);
    }
    if (m_head.empty()) {
        IMLog(1, kModule, "Id[%u] strResponseHead Is Empty let is error", rq.dwId);
        return Fail(kStepFail, kErrFail);
    }
    Result r = HandleHead(rq, writer, ev);
    if (r != kMore) return r;
    uint32_t bodyLen = m_dwFill - headLen;
    m_dwFill = 0;
    // This case has to end here: WriteBody treats a content length of 0 as unknown and would wait
    // for more. Bytes that came behind the empty body mark the connection as not clean. The writer
    // may still be null on this path.
    if (!m_bChunked && m_bHasLength && m_dwContentLength == 0) {
        IMLog(3, kModule, "Id[%u] strResponseHead !bChunked Content-Length=0,Complete", rq.dwId);
        m_bClean = bodyLen == 0;
        return kComplete;
    }
    if (bodyLen == 0) return kMore;
    r = WriteBody(m_buf + headLen, bodyLen, rq, writer);
    if (r != kFail && rq.strMethod == "GET" && ev && writer)
        ev->OnResponseProgress(writer->CurrentLength(), m_dwContentLength);
    return r;
}

CHttpResponse::Result CHttpResponse::HandleHead(HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer,
                                                IHttpResponseEvents* ev) {
    // The order matters: the head is validated first, then the status may end or redirect the
    // request, and only 200 and 206 get as far as the body headers. OnResponseStart comes last, so
    // it reports the length after any cut to zero.
    if (!AnalyseStatus(rq)) return Fail(kStepFail, kErrFail);
    if (!ActOnStatus(rq, writer)) return kFail;
    if (!ParseHeaders(rq, writer, ev)) return kFail;
    if (writer && ev) ev->OnResponseStart(writer->CurrentLength(), m_dwContentLength);
    return kMore;
}

bool CHttpResponse::AnalyseStatus(HttpRequestState& rq) {
    std::string line = m_head.substr(0, m_head.find("\r\n"));
    for (char& c : line) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (line.find("HTTP") == std::string::npos) {
        IMLog(1, kModule, "Id[%u] Error Analyse Code Head [%s] not find HTTP", rq.dwId, line.c_str());
        return false;
    }
    uint32_t status = 0;
    if (!ParseStatusLine(m_head, status)) {
        IMLog(1, kModule, "Id[%u] Error Analyse Code Head [%s] not two space", rq.dwId, line.c_str());
        return false;
    }
    // The split lines aren't used here. The split serves to refuse a malformed head before its
    // status, such as a redirect, is acted on.
    std::vector<std::pair<std::string, std::string>> headers;
    if (!SplitHeaderLines(m_head, headers)) {
        IMLog(1, kModule, "Id[%u] Error Analyse Head: malformed header line", rq.dwId);
        return false;
    }
    m_dwStatus = status;
    IMLog(3, kModule, "Id[%u] dwResponseStatusCode[%u]", rq.dwId, m_dwStatus);
    return true;
}

bool CHttpResponse::ActOnStatus(HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer) {
    // Returns true only when a body is to be read. False isn't always final: a redirect and a
    // first 416 ask for another connection through kStepReconnect.
    switch (m_dwStatus) {
    case 200:
    case 206:
        return true;
    case 301:
    case 302:
    case 303:
    case 307: {
        std::string location, target;
        if (!FindHeader(m_head, "Location", location, true) || !ResolveLocation(rq.strUrl, location, target)) {
            IMLog(1, kModule, "Id[%u] Get Location Fail [%s]", rq.dwId, RedactUrl(location).c_str());
            Fail(kStepFail, kErrNotFound);
            return false;
        }
        IMLog(2, kModule, "Id[%u] Redirection URL[%s]-->URL[%s]", rq.dwId, RedactUrl(rq.strUrl).c_str(),
              RedactUrl(target).c_str());
        // A redirect to the very same URL would only repeat itself, so it ends the request at
        // once.
        if (target == rq.strUrl) {
            IMLog(1, kModule, "Id[%u] Redirection to the same URL", rq.dwId);
            Fail(kStepFail, kErrNotFound);
            return false;
        }
        // The next attempt reads its URL from rq. The new target starts with a fresh retry count,
        // while nRedirTimes keeps growing over the whole chain.
        rq.strUrl = target;
        ++rq.nRedirTimes;
        rq.nRetryTimes = 0;
        Fail(kStepReconnect, kErrFail);
        return false;
    }
    case 304:
        Fail(kStepFail, kErrNotModified);
        return false;
    case 401:
    case 402:
        Fail(kStepFail, kErrAuth);
        return false;
    case 404:
        Fail(kStepFail, kErrNotFound);
        return false;
    case 416:
        // The range asked for doesn't fit the server's file. What is held is thrown away and the
        // request starts over from length 0. The counter is set to 2, so any retry counted after
        // that makes another 416 final.
        if (rq.nRetryTimes > 2) {
            Fail(kStepFail, kErrFail);
            return false;
        }
        IMLog(2, kModule, "Id[%u] Set Recv File 0 Length", rq.dwId);
        if (writer && !writer->CutToZero()) {
            Fail(kStepFail, kErrWrite);
            return false;
        }
        rq.nRetryTimes = 2;
        Fail(kStepReconnect, kErrOk);
        return false;
    case 503:
        Fail(kStepFail, kErrUnavailable);
        return false;
    default:
        Fail(kStepFail, kErrFail);
        return false;
    }
}

bool CHttpResponse::ParseHeaders(HttpRequestState& rq, std::unique_ptr<HttpResponseDataWriter>& writer,
                                 IHttpResponseEvents* ev) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The result needs no check, since AnalyseStatus has already accepted this same head.
    SplitHeaderLines(m_head, headers);
    auto all = [&](const char* name) {
        std::vector<std::string> v;
        for (auto& h : headers)
            if (h.first == name) v.push_back(h.second);
        return v;
    };
    auto bad = [&](const char* what) {
        IMLog(1, kModule, "Id[%u] Error bad %s header", rq.dwId, what);
        Fail(kStepFail, kErrFail);
        return false;
    };
    std::vector<std::string> te = all("transfer-encoding");
    if (!te.empty()) {
        // Only a single plain "chunked" can be decoded. When it is present Content-Length is
        // ignored, since the chunk sizes mark the end of the body.
        if (te.size() != 1 || Lower(te[0]) != "chunked") return bad("Transfer-Encoding");
        m_bChunked = true;
        m_dwContentLength = 0;
        m_bWithTrailer = !all("trailer").empty() || !all("trailers").empty();
        IMLog(3, kModule, "Id[%u] the Content type is chunked bWithChunkTrailer[%d]", rq.dwId, int(m_bWithTrailer));
    } else {
        std::vector<std::string> cl = all("content-length");
        if (cl.empty()) {
            IMLog(3, kModule, "Id[%u] QueryInfo Content-Length FAIL Set Content-Length = 0", rq.dwId);
        } else {
            // Repeated headers are accepted when they agree; two different lengths would leave the
            // end of the body open to doubt.
            for (auto& v : cl)
                if (v != cl[0]) return bad("Content-Length");
            if (!ParseU32(cl[0], m_dwContentLength)) return bad("Content-Length");
            m_bHasLength = true;
        }
    }
    std::vector<std::string> cr = all("content-range");
    if (m_dwStatus == 206) {
        // "bytes START-END/TOTAL", starting where this download stands.
        if (cr.size() != 1 || Lower(cr[0]).compare(0, 6, "bytes ") != 0) return bad("Content-Range");
        std::string rangeText = Trim(cr[0].substr(6));
        size_t dash = rangeText.find('-'), slash = rangeText.find('/');
        uint32_t first = 0, last = 0, total = 0;
        if (dash == std::string::npos || slash == std::string::npos || slash < dash ||
            !ParseU32(rangeText.substr(0, dash), first) || !ParseU32(rangeText.substr(dash + 1, slash - dash - 1), last) ||
            !ParseU32(rangeText.substr(slash + 1), total) || last < first || last >= total)
            return bad("Content-Range");
        // The range counts both ends: "bytes 100-499/500" carries 499 - 100 + 1 = 400 bytes, and a
        // Content-Length has to say the same.
        if (m_bHasLength && m_dwContentLength != last - first + 1) return bad("Content-Range");
        uint32_t have = writer ? writer->CurrentLength() : 0;
        // The bytes are appended, so a part that starts elsewhere would leave a gap or repeat data
        // in the file.
        if (first != have) {
            IMLog(1, kModule, "Id[%u] Content-Range starts at [%u], the download holds [%u]", rq.dwId, first, have);
            return bad("Content-Range");
        }
        // From here on the length means the whole entity, because the writer's length includes the
        // bytes already held. With 100 held and "bytes 100-499/500", Content-Length 400 becomes
        // 500, and WriteBody takes 500 - 100 = 400 more.
        if (total > m_dwContentLength) {
            IMLog(3, kModule, "Id[%u] Content-Length Change by Content-Range [%u]-->[%u]", rq.dwId,
                  m_dwContentLength, total);
            m_dwContentLength = total;
        }
    } else if (writer && writer->CurrentLength() > 0) {
        // The whole entity comes: what the writer held goes.
        if (!writer->CutToZero()) {
            Fail(kStepFail, kErrWrite);
            return false;
        }
    }
    if (m_bHasLength || m_dwStatus == 206) {
        // An announced size past the bound fails before its body is read.
        if (m_dwContentLength > rq.dwMaxBytes) {
            IMLog(1, kModule, "Id[%u] Content-Length[%u] > bound[%u],FAIL", rq.dwId, m_dwContentLength,
                  rq.dwMaxBytes);
            rq.bOverBound = true;
            Fail(kStepFail, kErrFail);
            return false;
        }
    }
    IMLog(3, kModule, "Id[%u] Content-Length[%u] bChunked[%d]", rq.dwId, m_dwContentLength, int(m_bChunked));
    // Cookies are reported only after the header checks have passed, so a head refused above sets
    // none.
    if (ev)
        for (const std::string& c : FindSetCookies(m_head)) ev->OnSetCookie(c);
    return true;
}

CHttpResponse::Result CHttpResponse::WriteBody(const uint8_t* p, uint32_t n, HttpRequestState& rq,
                                               std::unique_ptr<HttpResponseDataWriter>& writer) {
    if (n == 0) {
        IMLog(1, kModule, "WriteConentData Param Error dwLen[%u]", n);
        return Fail(kStepFail, kErrFail);
    }
    // Without a writer from the caller, one in memory is made when the first body byte comes; a
    // response without a body may therefore end with none.
    if (!writer) {
        writer = std::make_unique<HttpResponseDataWriter>(rq.dwId);
        writer->OpenMemory();
    }
    // Chunked and length-less bodies are held to the bound as they come.
    writer->SetLimit(rq.dwMaxBytes);
    if (m_bChunked) {
        if (!m_pChunker) m_pChunker = std::make_unique<Chunker>(rq.dwId);
        bool complete = false, clean = true;
        if (!m_pChunker->Feed(m_bWithTrailer, p, n, *writer, &complete, &clean)) {
            // Going past the bound isn't a storage error: it is reported as kErrFail and marked in
            // rq, while a write that failed for another reason gives kErrWrite.
            if (writer->OverLimit()) {
                rq.bOverBound = true;
                return Fail(kStepFail, kErrFail);
            }
            return Fail(kStepFail, m_pChunker->WriteFailed() ? kErrWrite : kErrFail);
        }
        if (!complete) return kMore;
        m_bClean = clean;
        return kComplete;
    }
    uint32_t take = n;
    if (m_dwContentLength > 0) {
        // Compares against everything the writer holds, resumed bytes included, which is why a 206
        // response had its length raised to the total.
        uint32_t have = writer->CurrentLength();
        if (have > m_dwContentLength) return Fail(kStepFail, kErrFail);
        take = std::min(n, m_dwContentLength - have);
        // Bytes behind the announced end don't belong to this body. They are dropped, and the
        // connection is marked as not clean.
        if (take < n) m_bClean = false;
    }
    if (take > 0 && !writer->Write(p, take)) {
        IMLog(1, kModule, "Id[%u] Write Content Len[%d] FAIL", rq.dwId, int(take));
        if (writer->OverLimit()) {
            rq.bOverBound = true;
            return Fail(kStepFail, kErrFail);
        }
        return Fail(kStepFail, kErrWrite);
    }
    // Without a known length this never reports completion; the body then ends with the
    // connection, which the caller has to notice.
    if (m_dwContentLength > 0 && writer->CurrentLength() >= m_dwContentLength) return kComplete;
    return kMore;
}

}  // namespace http

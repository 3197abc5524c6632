/*
 * Renders a short text as a PNG entirely in memory and serves it through a handler registered with
 * the HTTP server. Control stores the text and each matching request draws it afresh, so a change
 * shows from the next picture on. Each request also replaces the session and raises the count,
 * which Control reports back.
 */
#include "tools/localsvc/validate_server.h"

#include <zlib.h>

#include <cctype>
#include <random>

#include "engine/base/crc32.h"

namespace localsvc {

namespace {

// 3 x 5 glyphs, one row per 3 bits (top first).
uint16_t Glyph(char c) {
    // Octal, so each digit after the leading 0 is one row: 075557 reads 7, 5, 5, 5, 7, a closed
    // box for zero.
    static const uint16_t digits[10] = {075557, 026227, 071747, 071717, 055711, 074717, 074757, 071111, 075757, 075717};
    if (c >= '0' && c <= '9') return digits[c - '0'];
    static const uint16_t letters[26] = {025755, 065656, 034443, 065556, 074647, 074644, 034553, 055755, 072227,
                                         011153, 055655, 044447, 057555, 075555, 025552, 065644, 025573, 065655,
                                         034616, 072222, 055557, 055552, 055575, 055255, 055222, 071247};
    if (c >= 'A' && c <= 'Z') return letters[c - 'A'];
    return 0;
}

void Put32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// The length counts the data alone, while the CRC covers the tag and the data. The tag must have
// four characters.
void Chunk(std::string& png, const char* tag, const std::string& data) {
    Put32(png, uint32_t(data.size()));
    std::string body = std::string(tag, 4) + data;
    png += body;
    Put32(png, Crc32(0, body.data(), int(body.size())));
}

std::string RandomHex(size_t bytes) {
    static std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned b = rd() & 0xFF;
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

ValidateServer::ValidateServer(HttpServer& http) : m_http(http) {
    // The handler captures this, so the object must outlive any request the HTTP server may pass
    // to it.
    m_http.AddHandler([this](const HttpRequest& rq, HttpReply& rs) { return Handle(rq, rs); });
}

std::string ValidateServer::MakePicture(const std::string& text) {
    const int w = 120, h = 40, scale = 4;
    std::string raw;
    for (int y = 0; y < h; ++y) {
        // Each PNG row starts with a filter byte, 0 for none, making a row 1 + 120 * 3 = 361
        // bytes.
        raw.push_back(0);
        for (int x = 0; x < w; ++x) {
            unsigned r = 0xF5, g = 0xF7, b = 0xFA;
            // Characters of 3 x 5 cells scaled by 4, spaced 20 pixels apart.
            int idx = (x - 10) / 20, cx = (x - 10) % 20, cy = y - 10;
            // Without x >= 10 the left margin would count as character 0, since division truncates
            // toward zero. Five characters fit whole; a sixth starts at x = 110 and is cut off.
            if (x >= 10 && idx < int(text.size()) && cx < 3 * scale && cy >= 0 && cy < 5 * scale) {
                uint16_t gl = Glyph(char(std::toupper(static_cast<unsigned char>(text[size_t(idx)]))));
                int col = cx / scale, row = cy / scale;
                // Bit 14 is the top left cell and bit 0 the bottom right; row 1, column 2 tests
                // bit 9.
                if (gl & (1u << (14 - (row * 3 + col)))) r = 0x1C, g = 0x64, b = 0xC8;
            }
            // A noise line.
            if (y == 12 + (x * 17 / w) % 16 && x % 3) r = 0x86, g = 0x85, b = 0x84;
            raw.push_back(char(r));
            raw.push_back(char(g));
            raw.push_back(char(b));
        }
    }
    uLongf len = compressBound(uLong(raw.size()));
    std::string z(len, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
    // compress2 has replaced the upper bound in len with the real size.
    z.resize(len);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    Put32(ihdr, w);
    Put32(ihdr, h);
    // The explicit length keeps the zero bytes: 8 bits per channel, colour type 2 (RGB), then
    // default compression, filter and no interlace.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", "");
    return png;
}

bool ValidateServer::Handle(const HttpRequest& rq, HttpReply& rs) {
    if (rq.path != kPath) return false;
    ++m_count;
    m_session = RandomHex(16);
    rs.status = 200;
    rs.headers.push_back({"Content-Type", "image/png"});
    rs.headers.push_back({"getylosession", m_session});
    rs.body = MakePicture(m_text);
    return true;
}

std::string ValidateServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err usage";
    if (a[0] == "url") return "ok http://127.0.0.1:" + std::to_string(m_http.Port()) + kPath;
    if (a[0] == "text" && a.size() >= 2) {
        // Checked in full before the assignment, so a rejected text leaves the old one in place.
        // Lower case passes because MakePicture draws it as capitals.
        for (char c : a[1])
            if (!std::isalnum(static_cast<unsigned char>(c))) return "err text";
        m_text = a[1];
        return "ok";
    }
    if (a[0] == "count") return "ok " + std::to_string(m_count);
    if (a[0] == "session") return "ok " + (m_session.empty() ? std::string("-") : m_session);
    return "err unknown command";
}

}  // namespace localsvc

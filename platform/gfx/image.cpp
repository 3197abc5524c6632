/*
 * Turns image files into frames of premultiplied pixels with a delay for each, and writes bitmaps
 * out as PNG. DecodeImage picks the decoder by the leading bytes; the icon and CVT1 containers
 * only locate a PNG inside themselves and hand it to DecodePng, while GIF has its own reader, LZW
 * decoder and frame compositor. Sizes are checked against the shared limits before pixel buffers
 * are allocated. ImageCache sits on top and keeps one result per path, failures included, under
 * its own mutex.
 */
#include "platform/gfx/image.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace gfx {

// An unopened file leaves out untouched, but a read error leaves the part read so far in it, so
// use out only on true.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    // fread gives 0 at the end of the file and on an error alike; only ferror tells them apart.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// ---- PNG ----

bool DecodePng(const uint8_t* data, size_t len, Bitmap& out) {
    if (len < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data, len)) return false;
    // The header alone has been read here, so a huge claimed size is refused before px is
    // allocated. The 64-bit product cannot wrap as a 32-bit one could.
    if (img.width == 0 || img.height == 0 || img.width > kMaxImageSide || img.height > kMaxImageSide ||
        static_cast<int64_t>(img.width) * img.height > kMaxImagePixels) {
        png_image_free(&img);
        return false;
    }
    img.format = PNG_FORMAT_BGRA;  // bytes B G R A = 0xAARRGGBB words
    std::vector<uint32_t> px(static_cast<size_t>(img.width) * img.height);
    // A row stride of 0 means rows packed without gaps, which is how px is laid out.
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
        png_image_free(&img);
        return false;
    }
    out = Bitmap::FromStraight(static_cast<int>(img.width), static_cast<int>(img.height), px.data());
    return true;
}

bool EncodePng(const Bitmap& bmp, std::vector<uint8_t>& out) {
    if (bmp.empty()) return false;
    // PNG stores straight alpha, so the premultiplied pixels are converted first.
    std::vector<uint32_t> px = bmp.Unpremultiplied();
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(bmp.width());
    img.height = static_cast<png_uint_32>(bmp.height());
    img.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed; the second call writes the data and
    // sets size to what it really used, hence the second resize.
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return false;
    out.resize(size);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return false;
    out.resize(size);
    return true;
}

bool SavePng(const Bitmap& bmp, const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!EncodePng(bmp, bytes)) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so the file is closed even after a short write. It also
    // flushes buffered bytes, so its failure means the file is incomplete.
    return std::fclose(f) == 0 && ok;
}

// ---- GIF ----

namespace {

// A bounds-checked little-endian cursor. Once a read runs past the end, ok stays false and U8
// gives 0, so callers can read several fields and test ok once. i never exceeds n, so n - i cannot
// wrap.
struct Reader {
    const uint8_t* p;
    size_t n, i = 0;
    bool ok = true;
    uint8_t U8() {
        if (i >= n) {
            ok = false;
            return 0;
        }
        return p[i++];
    }
    uint16_t U16() {
        // Read in its own statement because the order of two U8 calls in one expression is not
        // fixed. Bytes 2C 01 give 300.
        uint16_t lo = U8();
        return static_cast<uint16_t>(lo | (U8() << 8));
    }
    bool Skip(size_t k) {
        if (n - i < k) return ok = false;
        i += k;
        return true;
    }
    // Collects data sub-blocks into out (or skips them).
    bool SubBlocks(std::vector<uint8_t>* out) {
        // Each block is a length byte followed by that many bytes, and length 0 ends the chain.
        // The joined blocks lose their boundaries, which the LZW data does not need.
        for (;;) {
            uint8_t k = U8();
            if (!ok) return false;
            if (k == 0) return true;
            if (n - i < k) return ok = false;
            if (out) out->insert(out->end(), p + i, p + i + k);
            i += k;
        }
    }
};

// LZW decode of one image's data into palette indices (at most count pixels).
bool GifLzw(const std::vector<uint8_t>& in, int minCode, size_t count, std::vector<uint8_t>& out) {
    // Keeps every palette index within a byte and the first code width at 9 bits or less.
    if (minCode < 2 || minCode > 8) return false;
    // The two codes after the palette indices are reserved. For minCode 2, clear is 4, eoi is 5,
    // the first free entry is 6 and codes start 3 bits wide.
    const int clear = 1 << minCode, eoi = clear + 1;
    // A table entry is a string stored as the code of its front part (prefix) and its last index
    // (suffix). The stack has one place more than the 4096 allowed in the walk, for the string's
    // first index.
    std::vector<uint16_t> prefix(4096);
    std::vector<uint8_t> suffix(4096), stack(4097);
    int codeSize = minCode + 1, next = eoi + 1, old = -1;
    uint8_t first = 0;
    uint32_t bits = 0;
    int nbits = 0;
    out.clear();
    out.reserve(count);
    for (int c = 0; c < clear; ++c) suffix[c] = static_cast<uint8_t>(c);
    size_t pos = 0;
    while (out.size() < count) {
        while (nbits < codeSize) {
            // Data that stops early still counts as a picture if it gave any pixels.
            if (pos >= in.size()) return !out.empty();
            // Codes are packed from the low bit up. At most 11 bits are left over when a byte is
            // added, so 32 bits are plenty.
            bits |= static_cast<uint32_t>(in[pos++]) << nbits;
            nbits += 8;
        }
        int code = static_cast<int>(bits & ((1u << codeSize) - 1));
        bits >>= codeSize;
        nbits -= codeSize;
        if (code == clear) {
            codeSize = minCode + 1;
            next = eoi + 1;
            old = -1;
            continue;
        }
        if (code == eoi) break;
        // The first code after a clear must be a plain index, as no strings exist yet. It adds no
        // entry because there is no previous string to extend.
        if (old < 0) {
            if (code >= clear) return false;
            out.push_back(static_cast<uint8_t>(code));
            old = code;
            first = static_cast<uint8_t>(code);
            continue;
        }
        int in_code = code;
        size_t sp = 0;
        // A code equal to next names the entry about to be made: the previous string plus its own
        // first index. With minCode 2, codes 1 then 6 give 1, then 1 1. A code beyond next cannot
        // be valid.
        if (code >= next) {
            if (code > next) return false;
            stack[sp++] = first;
            code = old;
        }
        // Following prefixes yields the string from its end to its start; popping the stack puts
        // it right.
        while (code >= clear) {
            if (sp >= 4096) return false;
            stack[sp++] = suffix[code];
            code = prefix[code];
        }
        first = suffix[code];
        stack[sp++] = first;
        while (sp > 0 && out.size() < count) out.push_back(stack[--sp]);
        // The new entry is the previous string plus the first index of this one. A full table
        // takes no more entries and codes stay 12 bits wide until a clear.
        if (next < 4096) {
            prefix[next] = static_cast<uint16_t>(old);
            suffix[next] = first;
            ++next;
            // The width grows as soon as the next entry would not fit: after entry 7 is stored,
            // next is 8 and codes go from 3 to 4 bits.
            if (next == (1 << codeSize) && codeSize < 12) ++codeSize;
        }
        // The walk has overwritten code, so the value as read is kept for the next entry.
        old = in_code;
    }
    return true;
}

}  // namespace

// Succeeds if at least one frame was decoded: damage or an unknown block further on ends the loop
// but keeps the frames before it.
bool DecodeGif(const uint8_t* data, size_t len, Image& out) {
    Reader r{data, len};
    if (len < 13 || (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0)) return false;
    r.i = 6;
    int W = r.U16(), H = r.U16();
    uint8_t flags = r.U8();
    uint8_t bgIndex = r.U8();
    r.U8();
    if (W <= 0 || H <= 0 || W > kMaxImageSide || H > kMaxImageSide || static_cast<int64_t>(W) * H > kMaxImagePixels)
        return false;
    // Each frame is stored at the full W x H however small its own rectangle, so the pixel budget
    // is divided by that area.
    const size_t maxFrames = static_cast<size_t>(kMaxAnimationPixels / (static_cast<int64_t>(W) * H));
    std::vector<uint32_t> gct;
    if (flags & 0x80) {
        // The low three bits give the table size as a power of two: 0 means 2 colours, 7 means
        // 256.
        int n = 2 << (flags & 7);
        for (int k = 0; k < n; ++k) {
            uint32_t rr = r.U8(), g = r.U8(), b = r.U8();
            gct.push_back(0xFF000000u | (rr << 16) | (g << 8) | b);
        }
    }
    (void)bgIndex;
    out = Image{};
    // Frames are drawn one over another on this canvas, which starts transparent and carries over
    // from frame to frame.
    std::vector<uint32_t> canvas(static_cast<size_t>(W) * H, 0), saved;
    int delay = 0, transparent = -1, disposal = 0;
    while (r.ok) {
        uint8_t tag = r.U8();
        if (!r.ok) break;
        if (tag == 0x3B) break;
        if (tag == 0x21) {
            uint8_t label = r.U8();
            if (label == 0xF9) {
                std::vector<uint8_t> ext;
                if (!r.SubBlocks(&ext)) break;
                if (ext.size() >= 4) {
                    disposal = (ext[0] >> 2) & 7;
                    // GIF counts delays in hundredths of a second; a stored 10 becomes 100 ms.
                    delay = (ext[1] | (ext[2] << 8)) * 10;
                    transparent = (ext[0] & 1) ? ext[3] : -1;
                }
            } else if (label == 0xFF) {
                std::vector<uint8_t> ext;
                if (!r.SubBlocks(&ext)) break;
                // The 11-byte name and the block after it are joined in ext, so byte 11 is that
                // block's id and the loop count follows in bytes 12 and 13.
                if (ext.size() >= 14 && std::memcmp(ext.data(), "NETSCAPE2.0", 11) == 0)
                    out.loopCount = ext[12] | (ext[13] << 8);
            } else if (!r.SubBlocks(nullptr)) {
                break;
            }
            continue;
        }
        if (tag != 0x2C) return !out.frames.empty();
        int fx = r.U16(), fy = r.U16(), fw = r.U16(), fh = r.U16();
        uint8_t f2 = r.U8();
        std::vector<uint32_t> lct;
        if (f2 & 0x80) {
            int n = 2 << (f2 & 7);
            for (int k = 0; k < n; ++k) {
                uint32_t rr = r.U8(), g = r.U8(), b = r.U8();
                lct.push_back(0xFF000000u | (rr << 16) | (g << 8) | b);
            }
        }
        bool interlaced = f2 & 0x40;
        int minCode = r.U8();
        std::vector<uint8_t> lzw, idx;
        // This one test of ok also covers the frame's position, size and colour table read above.
        if (!r.ok || !r.SubBlocks(&lzw)) break;
        const auto& pal = lct.empty() ? gct : lct;
        if (pal.empty() || fw <= 0 || fh <= 0) return !out.frames.empty();
        // A frame is held to a picture's limits: its pixel count sizes the decode.
        if (fw > kMaxImageSide || fh > kMaxImageSide || static_cast<int64_t>(fw) * fh > kMaxImagePixels)
            return !out.frames.empty();
        if (!GifLzw(lzw, minCode, static_cast<size_t>(fw) * fh, idx)) return !out.frames.empty();
        // Must be taken before the frame is drawn, since disposal 3 brings back what was there
        // before it.
        if (disposal == 3) saved = canvas;
        // Rows of an interlaced image come in four passes.
        std::vector<int> rows(fh);
        // rows maps the order of arrival to the place on the picture. For 10 rows the passes give
        // 0 8, 4, 2 6, 1 3 5 7 9, which fills rows exactly.
        if (interlaced) {
            int k = 0;
            for (int y = 0; y < fh; y += 8) rows[k++] = y;
            for (int y = 4; y < fh; y += 8) rows[k++] = y;
            for (int y = 2; y < fh; y += 4) rows[k++] = y;
            for (int y = 1; y < fh; y += 2) rows[k++] = y;
        } else {
            for (int y = 0; y < fh; ++y) rows[y] = y;
        }
        // idx may be shorter than the frame when its data was cut; the pixels left over keep what
        // the canvas showed.
        for (size_t k = 0; k < idx.size(); ++k) {
            int y = fy + rows[k / fw], x = fx + static_cast<int>(k % fw);
            if (x >= W || y >= H) continue;
            int c = idx[k];
            // A transparent pixel lets the earlier frames show through; an index past the palette
            // is treated the same way instead of being looked up.
            if (c == transparent || c >= static_cast<int>(pal.size())) continue;
            canvas[static_cast<size_t>(y) * W + x] = pal[c];
        }
        if (out.frames.size() >= maxFrames) break;  // the rest of a huge animation is dropped
        out.frames.push_back(Bitmap::FromStraight(W, H, canvas.data()));
        out.delaysMs.push_back(delay > 0 ? delay : 100);
        // Disposal runs after the frame was copied out, so it only affects what the next one is
        // drawn on. The area is cleared to transparent, not to the file's background colour.
        if (disposal == 2) {
            for (int y = fy; y < std::min(H, fy + fh); ++y)
                for (int x = fx; x < std::min(W, fx + fw); ++x) canvas[static_cast<size_t>(y) * W + x] = 0;
        } else if (disposal == 3 && !saved.empty()) {
            canvas = saved;
        }
        // A control extension applies to the one frame that follows it, so its values must not
        // leak into the next.
        delay = 0;
        transparent = -1;
        disposal = 0;
    }
    return !out.frames.empty();
}

// ---- .hvt ----

bool DecodeHvt(const uint8_t* data, size_t len, Image& out) {
    // The header is 16 bytes: the tag, four 16-bit margins from byte 4, and the PNG's length at
    // byte 12. The PNG follows directly.
    if (len < 16 || std::memcmp(data, "CVT1", 4) != 0) return false;
    auto u16 = [&](size_t o) { return static_cast<int>(data[o] | (data[o + 1] << 8)); };
    uint32_t n = data[12] | (data[13] << 8) | (data[14] << 16) | (static_cast<uint32_t>(data[15]) << 24);
    if (n > len - 16) return false;
    Bitmap b;
    if (!DecodePng(data + 16, n, b)) return false;
    out = Image{};
    out.grid = {u16(4), u16(6), u16(8), u16(10)};
    // Margins wider or taller together than the picture leave no room for a centre, so all four
    // are dropped.
    if (out.grid.l + out.grid.r > b.width() || out.grid.t + out.grid.b > b.height()) out.grid = {};
    out.frames.push_back(std::move(b));
    out.delaysMs.push_back(0);
    return true;
}

// Icons: the first entry, PNG data inside (the form our skin writes).
static bool DecodeIco(const uint8_t* data, size_t len, Image& out) {
    // 22 bytes hold the 6-byte icon header and one 16-byte entry, whose data size is at byte 14
    // and offset at byte 18.
    if (len < 22) return false;
    uint32_t size = data[14] | (data[15] << 8) | (data[16] << 16) | (static_cast<uint32_t>(data[17]) << 24);
    uint32_t off = data[18] | (data[19] << 8) | (data[20] << 16) | (static_cast<uint32_t>(data[21]) << 24);
    // off is tested first, so len - off cannot wrap; adding off and size could overflow instead.
    if (off > len || size > len - off) return false;
    Bitmap b;
    if (!DecodePng(data + off, size, b)) return false;
    out = Image{};
    out.frames.push_back(std::move(b));
    out.delaysMs.push_back(0);
    return true;
}

// Anything without a known signature goes to DecodePng, which checks its own. A still picture
// becomes one frame with delay 0, and out is replaced only once decoding has worked.
bool DecodeImage(const uint8_t* data, size_t len, Image& out) {
    if (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0) return DecodeIco(data, len, out);
    if (len >= 4 && std::memcmp(data, "CVT1", 4) == 0) return DecodeHvt(data, len, out);
    if (len >= 6 && std::memcmp(data, "GIF8", 4) == 0) return DecodeGif(data, len, out);
    Bitmap b;
    if (!DecodePng(data, len, b)) return false;
    out = Image{};
    out.frames.push_back(std::move(b));
    out.delaysMs.push_back(0);
    return true;
}

bool LoadImageFile(const std::string& path, Image& out) {
    std::vector<uint8_t> bytes;
    return ReadFileBytes(path, bytes) && DecodeImage(bytes.data(), bytes.size(), out);
}

namespace {
std::mutex g_cacheMu;
std::map<std::string, ImagePtr>& CacheMap() {
    static std::map<std::string, ImagePtr> m;
    return m;
}
}  // namespace

ImagePtr ImageCache::Get(const std::string& path) {
    // Held during the load too, so two threads asking for one path do not decode it twice; other
    // lookups wait meanwhile.
    std::lock_guard<std::mutex> g(g_cacheMu);
    auto& m = CacheMap();
    auto it = m.find(path);
    if (it != m.end()) return it->second;
    auto img = std::make_shared<Image>();
    ImagePtr result;
    if (LoadImageFile(path, *img)) result = img;
    // A failed load is stored as null, so the file is not tried again until Clear.
    m[path] = result;
    return result;
}

// Drops only the cache's own references; images already handed out stay valid for their holders.
void ImageCache::Clear() {
    std::lock_guard<std::mutex> g(g_cacheMu);
    CacheMap().clear();
}

}  // namespace gfx

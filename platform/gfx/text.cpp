/*
 * Turns Unicode text into measured, wrapped and painted glyphs, with fontconfig choosing the font
 * files and FreeType rendering them. One process-wide engine holds what has been found so far: the
 * faces for a family and weight, the face that draws a character, and the glyphs rendered per face
 * and pixel size. Measuring, wrapping and drawing each lock the engine's mutex, fetch the face
 * set, then go character by character through FileFor, Face and GlyphOf. Horizontal positions are
 * summed in 26.6 fixed point (64 units to a pixel) and rounded late, so rounding errors do not
 * pile up along a line.
 */
#include "platform/gfx/text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

namespace gfx {

// Bad input costs one U+FFFD and one byte, after which decoding resumes at the next byte, so a
// broken sequence cannot swallow the valid text behind it. One unit per input byte is enough room,
// since even a four-byte sequence gives just two units.
std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        // Sequence length from the lead byte's high bits; 0 marks a stray continuation byte or a
        // lead byte of no valid form.
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 1) {
            cp = c;
        } else if (n && i + n <= s.size()) {
            // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for
            // three and 0x07 for four.
            cp = c & (0x7F >> n);
            bool ok = true;
            for (int k = 1; k < n; ++k) {
                unsigned char d = static_cast<unsigned char>(s[i + k]);
                if ((d & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (d & 0x3F);
            }
            // Encoded surrogates are refused here, because passing them on would put unpaired
            // surrogates, or pairs that were never encoded as such, into the UTF-16 result.
            if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
                cp = 0xFFFD;
                n = 1;
            }
        } else {
            n = 1;
        }
        i += n;
        // Above the BMP a surrogate pair is needed. U+1F600 leaves 0xF600, whose top ten bits 0x3D
        // give D83D and whose low ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// A high surrogate directly followed by a low one is joined into one code point; any other
// surrogate becomes U+FFFD, so the output holds no encoded surrogates. The reserve is just a
// starting size, as one unit can need three bytes.
std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

// A rendered glyph: left and top place the bitmap relative to pen and baseline, and alpha holds w
// * h coverage bytes with no padding between rows. A glyph without a usable bitmap has w and h of
// 0 but may still have an advance.
struct Glyph {
    int w = 0, h = 0, left = 0, top = 0;
    int advance = 0;  // 26.6
    std::vector<uint8_t> alpha;
};

// A FreeType face fixed at one pixel size, with its glyphs cached by glyph index rather than by
// character, so characters that share a glyph share the entry. The engine releases the face in its
// destructor.
struct SizedFace {
    FT_Face face = nullptr;
    int ascent = 0, height = 0;  // pixels
    std::unordered_map<uint32_t, Glyph> glyphs;
};

struct FaceFile {
    std::string path;
    int index = 0;
};

// The faces a weight is drawn in: light (300 and below), regular or bold
// (600 and above), as fontconfig names them; a family without a light face
// gives its nearest.
int FcWeight(int weight) {
    if (weight >= 600) return FC_WEIGHT_BOLD;
    if (weight <= 350) return FC_WEIGHT_LIGHT;
    return FC_WEIGHT_REGULAR;
}

// One list of faces per (family, weight): primary first, then fallbacks.
struct FaceSet {
    // Grows at the end and is never reordered, because the indices stored in which must stay
    // valid.
    std::vector<FaceFile> files;
    std::unordered_map<char32_t, int> which;  // char -> file index (-1 none)
};

// None of the methods lock; the caller holds mu for as long as it uses the references and pointers
// they return. Those stay valid while other entries are added, since the sets and glyphs sit in
// node-based maps and each SizedFace has its own heap block.
class Engine {
public:
    static Engine& Get() {
        static Engine e;
        return e;
    }
    std::mutex mu;

    // Builds the face list on first use and returns the stored one afterwards. The key uses the
    // mapped weight, so specs of weight 600 and 700 share a set.
    FaceSet& Set(const FontSpec& f) {
        const int weight = FcWeight(f.weight);
        std::string key = f.family + "|" + std::to_string(weight);
        auto it = sets_.find(key);
        if (it != sets_.end()) return it->second;
        FaceSet& s = sets_[key];
        // Skips a face already listed, which happens when the requested family and a fallback
        // resolve to the same file. The path is copied because fontconfig's string belongs to the
        // pattern, which is destroyed soon after.
        auto add = [&](FcPattern* pat) {
            FcChar8* file = nullptr;
            int idx = 0;
            if (FcPatternGetString(pat, FC_FILE, 0, &file) == FcResultMatch) {
                FcPatternGetInteger(pat, FC_INDEX, 0, &idx);
                std::string p = reinterpret_cast<const char*>(file);
                for (auto& e : s.files)
                    if (e.path == p && e.index == idx) return;
                s.files.push_back({p, idx});
            }
        };
        auto match = [&](const char* family, const char* lang) {
            FcPattern* pat = FcPatternCreate();
            FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
            if (lang) FcPatternAddString(pat, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
            FcPatternAddInteger(pat, FC_WEIGHT, weight);
            FcConfigSubstitute(nullptr, pat, FcMatchPattern);
            FcDefaultSubstitute(pat);
            FcResult r;
            FcPattern* m = FcFontMatch(nullptr, pat, &r);
            if (m) {
                add(m);
                FcPatternDestroy(m);
            }
            FcPatternDestroy(pat);
        };
        // The order is the priority: the requested family first, then a Chinese-capable
        // sans-serif, then the plain one. FileFor takes the first face that has the character.
        match(f.family.c_str(), nullptr);
        match("sans-serif", "zh-cn");
        match("sans-serif", nullptr);
        return s;
    }

    // The file index that draws ch, searching fontconfig once per character.
    int FileFor(FaceSet& s, char32_t ch) {
        auto it = s.which.find(ch);
        if (it != s.which.end()) return it->second;
        int found = -1;
        for (size_t i = 0; i < s.files.size() && found < 0; ++i) {
            // Whether a face has a character does not depend on its size, so any fixed size serves
            // for the test.
            SizedFace* sf = Face(s.files[i], 16);
            if (sf && FT_Get_Char_Index(sf->face, ch)) found = static_cast<int>(i);
        }
        // Nothing in the set has the character, so fontconfig is asked for a face by character
        // alone, without family or weight. Control characters and the space are not worth that
        // search.
        if (found < 0 && ch > 0x20) {
            FcPattern* pat = FcPatternCreate();
            FcCharSet* cs = FcCharSetCreate();
            FcCharSetAddChar(cs, ch);
            FcPatternAddCharSet(pat, FC_CHARSET, cs);
            FcConfigSubstitute(nullptr, pat, FcMatchPattern);
            FcDefaultSubstitute(pat);
            FcResult r;
            FcPattern* m = FcFontMatch(nullptr, pat, &r);
            if (m) {
                FcCharSet* mcs = nullptr;
                FcChar8* file = nullptr;
                int idx = 0;
                // FcFontMatch returns its nearest font even if that lacks the character, so
                // coverage is checked before the face joins the set.
                if (FcPatternGetCharSet(m, FC_CHARSET, 0, &mcs) == FcResultMatch && FcCharSetHasChar(mcs, ch) &&
                    FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) {
                    FcPatternGetInteger(m, FC_INDEX, 0, &idx);
                    s.files.push_back({reinterpret_cast<const char*>(file), idx});
                    found = static_cast<int>(s.files.size() - 1);
                }
                FcPatternDestroy(m);
            }
            FcCharSetDestroy(cs);
            FcPatternDestroy(pat);
        }
        // A miss is stored as -1 too, so a character no font has does not cause a new fontconfig
        // search each time it is drawn.
        s.which[ch] = found;
        return found;
    }

    // Returns the face opened at px pixels, or null. The cache owns the result, so callers must
    // not free it.
    SizedFace* Face(const FaceFile& file, int px) {
        // Looked up without building a key: a drawn text asks for its faces every time.
        auto it = faces_.find(std::forward_as_tuple(file.path, file.index, px));
        if (it != faces_.end()) return it->second.get();
        const FaceKey key{file.path, file.index, px};
        auto sf = std::make_unique<SizedFace>();
        if (!lib_ || FT_New_Face(lib_, file.path.c_str(), file.index, &sf->face) != 0) {
            // The failure is remembered as a null entry, which keeps an unreadable file from being
            // opened again for each character.
            faces_[key] = nullptr;
            return nullptr;
        }
        FT_Set_Pixel_Sizes(sf->face, 0, static_cast<FT_UInt>(px));
        sf->ascent = static_cast<int>(sf->face->size->metrics.ascender >> 6);
        // The descender is negative below the baseline, so subtracting it adds its depth: ascender
        // 960 and descender -256 give 1216 >> 6 = 19 pixels.
        sf->height = static_cast<int>((sf->face->size->metrics.ascender - sf->face->size->metrics.descender) >> 6);
        SizedFace* raw = sf.get();
        faces_[key] = std::move(sf);
        return raw;
    }

    // Renders a glyph on first use and never returns null. If loading fails, an empty glyph with
    // no advance is cached. The pixels are copied because FreeType reuses the face's one glyph
    // slot at the next load.
    const Glyph* GlyphOf(SizedFace* sf, char32_t ch) {
        FT_UInt gi = FT_Get_Char_Index(sf->face, ch);
        auto it = sf->glyphs.find(gi);
        if (it != sf->glyphs.end()) return &it->second;
        Glyph g;
        if (FT_Load_Glyph(sf->face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) == 0) {
            FT_GlyphSlot s = sf->face->glyph;
            g.advance = static_cast<int>(s->advance.x);
            g.left = s->bitmap_left;
            g.top = s->bitmap_top;
            g.w = static_cast<int>(s->bitmap.width);
            g.h = static_cast<int>(s->bitmap.rows);
            if (s->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
                g.alpha.resize(static_cast<size_t>(g.w) * g.h);
                for (int y = 0; y < g.h; ++y)
                    for (int x = 0; x < g.w; ++x) g.alpha[y * g.w + x] = s->bitmap.buffer[y * s->bitmap.pitch + x];
            } else {
                // Coverage can be taken from 8-bit grey bitmaps alone; for other formats the
                // bitmap is dropped and the advance kept.
                g.w = g.h = 0;
            }
        }
        return &(sf->glyphs[gi] = std::move(g));
    }

    // Faces must go before the library that owns them. Entries may be null, as Face caches
    // failures that way.
    ~Engine() {
        for (auto& [k, f] : faces_)
            if (f && f->face) FT_Done_Face(f->face);
        faces_.clear();
        if (lib_) FT_Done_FreeType(lib_);
        FcFini();
    }

private:
    Engine() {
        FcInit();
        if (FT_Init_FreeType(&lib_) != 0) lib_ = nullptr;
    }
    FT_Library lib_ = nullptr;
    std::map<std::string, FaceSet> sets_;
    // By font file, face index in it and pixel size.
    using FaceKey = std::tuple<std::string, int, int>;
    std::map<FaceKey, std::unique_ptr<SizedFace>, std::less<>> faces_;
};

// Rounds to the nearest whole pixel and never gives 0: size 13 at scale 1.25 is 16.25, so 16.
int PixelSize(const FontSpec& f, float scale) { return std::max(1, static_cast<int>(std::lround(f.size * scale))); }

// Reads the character at i and moves i past it, by two units for a surrogate pair. The caller
// makes sure that i is inside the text; an unpaired surrogate is returned as it stands.
char32_t NextChar(std::u16string_view t, size_t& i) {
    char32_t c = t[i++];
    if (c >= 0xD800 && c < 0xDC00 && i < t.size() && t[i] >= 0xDC00 && t[i] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (t[i] - 0xDC00);
        ++i;
    }
    return c;
}

// Advance of one character at a pixel size, 26.6.
int Advance(Engine& e, FaceSet& s, char32_t ch, int px) {
    if (ch == '\t') ch = ' ';
    if (ch == '\n' || ch == '\r') return 0;
    int fi = e.FileFor(s, ch);
    if (fi < 0) fi = e.FileFor(s, 0xFFFD);
    // Without a face the character counts as half an em: px * 64 would be a full em in 26.6, so 16
    // pixels give 512, or 8 pixels.
    if (fi < 0) return px * 32;
    SizedFace* sf = e.Face(s.files[fi], px);
    if (!sf) return px * 32;
    return e.GlyphOf(sf, ch)->advance;
}

}  // namespace

// For callers that already hold the mutex, such as DrawText; std::mutex is not recursive, so
// calling LineHeight there would lock it twice. The result is at least 1.2 times the font size:
// size 13 gives 15 or the face's own height if larger.
int LineHeightLocked(Engine& e, const FontSpec& f) {
    FaceSet& s = e.Set(f);
    SizedFace* sf = s.files.empty() ? nullptr : e.Face(s.files[0], PixelSize(f, 1));
    return sf ? std::max(sf->height, static_cast<int>(f.size * 1.2f)) : static_cast<int>(f.size * 1.3f);
}

int LineHeight(const FontSpec& f) {
    Engine& e = Engine::Get();
    std::lock_guard<std::mutex> g(e.mu);
    return LineHeightLocked(e, f);
}

int Ascent(const FontSpec& f) {
    Engine& e = Engine::Get();
    std::lock_guard<std::mutex> g(e.mu);
    FaceSet& s = e.Set(f);
    SizedFace* sf = s.files.empty() ? nullptr : e.Face(s.files[0], PixelSize(f, 1));
    return sf ? sf->ascent : static_cast<int>(f.size);
}

int TextWidth(const FontSpec& f, std::u16string_view text, std::vector<int>* positions) {
    Engine& e = Engine::Get();
    std::lock_guard<std::mutex> g(e.mu);
    FaceSet& s = e.Set(f);
    int px = PixelSize(f, 1);
    int64_t x = 0;
    if (positions) positions->assign(text.size() + 1, 0);
    size_t i = 0;
    while (i < text.size()) {
        size_t at = i;
        char32_t ch = NextChar(text, i);
        // Both halves of a surrogate pair get the same caret position, so a caret never lands
        // inside a character.
        if (positions)
            for (size_t k = at; k < i; ++k) (*positions)[k] = static_cast<int>(x >> 6);
        x += Advance(e, s, ch, px);
    }
    if (positions) (*positions)[text.size()] = static_cast<int>(x >> 6);
    // The width is rounded up so that it covers the last partial pixel, while carets round down: a
    // sum of 100 units gives caret 1 and width 2.
    return static_cast<int>((x + 63) >> 6);
}

// Greedy wrapping that remembers the latest break opportunity. With 8-pixel characters and
// maxWidth 32, "ab cd" overflows at "d", so the line ends after the space with length 3 and width
// 16, and "cd" follows with start 3 and width 16. Empty text still gives one empty line.
std::vector<TextLine> WrapText(const FontSpec& f, std::u16string_view text, int maxWidth) {
    std::vector<TextLine> lines;
    Engine& e = Engine::Get();
    std::lock_guard<std::mutex> g(e.mu);
    FaceSet& s = e.Set(f);
    int px = PixelSize(f, 1);
    size_t lineStart = 0, i = 0, lastBreak = std::u16string_view::npos;
    int64_t x = 0, xAtBreak = 0;
    auto push = [&](size_t end, int64_t w) {
        size_t len = end - lineStart;
        lines.push_back({lineStart, len, static_cast<int>((w + 63) >> 6)});
    };
    const int64_t limit = static_cast<int64_t>(maxWidth) << 6;
    while (i < text.size()) {
        size_t at = i;
        char32_t ch = NextChar(text, i);
        // The line feed that follows ends the line. The carriage return stays within that line's
        // length but adds no width.
        if (ch == '\r' && i < text.size() && text[i] == '\n') continue;
        if (ch == '\n' || ch == '\r') {
            push(at, x);
            lineStart = i;
            x = 0;
            lastBreak = std::u16string_view::npos;
            continue;
        }
        int adv = Advance(e, s, ch, px);
        // The at > lineStart test lets a character wider than maxWidth have a line to itself
        // instead of producing empty lines before it.
        if (maxWidth > 0 && x + adv > limit && at > lineStart) {
            // push reads lineStart, so the finished line has to be pushed before lineStart moves.
            if (lastBreak != std::u16string_view::npos && lastBreak > lineStart) {
                push(lastBreak, xAtBreak);
                lineStart = lastBreak;
                // Measure what moved to the new line again.
                x = 0;
                size_t k = lineStart;
                while (k < at) x += Advance(e, s, NextChar(text, k), px);
            } else {
                push(at, x);
                lineStart = at;
                x = 0;
            }
            lastBreak = std::u16string_view::npos;
        }
        x += adv;
        // A break is allowed after a space or after any character from U+2E80 up, where the CJK
        // blocks begin. The space stays in the ended line's length but not in its width, so it
        // does not disturb alignment.
        if (ch == ' ' || ch >= 0x2E80) {
            lastBreak = i;
            xAtBreak = ch == ' ' ? x - adv : x;
        }
    }
    push(text.size(), x);
    return lines;
}

void DrawText(Canvas& c, const FontSpec& f, std::u16string_view text, int x, int y, Color color) {
    if (text.empty() || (color >> 24) == 0) return;
    Engine& e = Engine::Get();
    std::lock_guard<std::mutex> g(e.mu);
    FaceSet& s = e.Set(f);
    if (s.files.empty()) return;
    const float scale = c.scale();
    // Glyphs are rendered at device size rather than scaled up from logical size, which keeps them
    // sharp on a scaled canvas.
    const int px = PixelSize(f, scale);
    SizedFace* primary = e.Face(s.files[0], px);
    if (!primary) return;
    Point o = c.ToDevice(Point{x, y});
    // Baseline at the primary face's ascent, centred in the logical line.
    int lineDev = static_cast<int>(std::lround(LineHeightLocked(e, f) * scale));
    // Fallback faces share this baseline, so mixed scripts line up. A 30-pixel line with a primary
    // face of height 26 and ascent 20 puts it 2 + 20 = 22 pixels below the top.
    int baseline = o.y + (lineDev - primary->height) / 2 + primary->ascent;
    const uint32_t cr = (color >> 16) & 0xFF, cg = (color >> 8) & 0xFF, cb = color & 0xFF, ca = color >> 24;
    Bitmap& bmp = c.bitmap();
    const Rect clip = c.clip();
    int64_t pen = static_cast<int64_t>(o.x) << 6;
    size_t i = 0;
    while (i < text.size()) {
        char32_t ch = NextChar(text, i);
        if (ch == '\n' || ch == '\r') continue;
        if (ch == '\t') ch = ' ';
        int fi = e.FileFor(s, ch);
        if (fi < 0) {
            ch = 0xFFFD;
            fi = e.FileFor(s, ch);
        }
        if (fi < 0) {
            pen += px * 32;
            continue;
        }
        SizedFace* sf = e.Face(s.files[fi], px);
        if (!sf) continue;
        const Glyph* gl = e.GlyphOf(sf, ch);
        // Rounds the pen to the nearest pixel for this glyph alone; pen itself keeps its fraction
        // for the next one.
        int gx = static_cast<int>((pen + 32) >> 6) + gl->left, gy = baseline - gl->top;
        for (int yy = 0; yy < gl->h; ++yy) {
            int dy = gy + yy;
            // The clip test comes before the row is fetched or written, since a glyph may reach
            // beyond the canvas on any side.
            if (dy < clip.t || dy >= clip.b) continue;
            uint32_t* row = bmp.row(dy);
            for (int xx = 0; xx < gl->w; ++xx) {
                int dx = gx + xx;
                if (dx < clip.l || dx >= clip.r) continue;
                unsigned a = gl->alpha[yy * gl->w + xx];
                if (!a) continue;
                // Coverage times the colour's alpha, then each channel times that, gives a
                // premultiplied pixel. Colour 0x80FF0000 at coverage 128 gives a = 64 and the
                // pixel 0x40400000.
                a = a * ca / 255;
                uint32_t src = (a << 24) | ((cr * a / 255) << 16) | ((cg * a / 255) << 8) | (cb * a / 255);
                row[dx] = BlendPixel(row[dx], src);
            }
        }
        pen += gl->advance;
    }
    if (f.underline) {
        // The line runs from the start to the final pen position, spaces included, and lies below
        // the baseline by a tenth of the pixel size, at least one pixel.
        int uy = baseline + std::max(1, px / 10);
        int th = std::max(1, static_cast<int>(scale));
        Rect u{o.x, uy, static_cast<int>(pen >> 6), uy + th};
        u = u.Intersect(clip);
        uint32_t p = Premul(color);
        for (int yy = u.t; yy < u.b; ++yy)
            for (int xx = u.l; xx < u.r; ++xx) bmp.row(yy)[xx] = BlendPixel(bmp.row(yy)[xx], p);
    }
}

// Asking may add a face to the set, because FileFor searches all of fontconfig's fonts when the
// listed faces lack the character.
bool HasGlyph(const FontSpec& f, char32_t ch) {
    Engine& e = Engine::Get();
    std::lock_guard<std::mutex> g(e.mu);
    return e.FileFor(e.Set(f), ch) >= 0;
}

// Gives an empty path when no face has the character; no replacement character is tried.
std::string FaceFileFor(const FontSpec& f, char32_t ch) {
    Engine& e = Engine::Get();
    std::lock_guard<std::mutex> g(e.mu);
    FaceSet& s = e.Set(f);
    int fi = e.FileFor(s, ch);
    return fi < 0 ? std::string() : s.files[fi].path;
}

}  // namespace gfx

#pragma once
// Text through FreeType, faces found by fontconfig. A character the chosen
// face lacks is drawn with the first fallback face that has it; a CJK face
// ("zh-cn" in fontconfig's terms) is always among the fallbacks.
// Sizes are logical pixels; drawing renders at size x the canvas's scale.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gfx/canvas.h"

namespace gfx {

struct FontSpec {
    std::string family = "sans-serif";
    float size = 13.0f;  // logical pixels (em height)
    int weight = 400;    // 700 = bold
    bool underline = false;
    bool operator==(const FontSpec&) const = default;
};

struct TextLine {
    size_t start = 0, length = 0;  // UTF-16 units of the source text
    int width = 0;                 // logical pixels
};

// UTF-8 <-> UTF-16 (invalid input becomes U+FFFD).
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// Line height, ascent in logical pixels.
int LineHeight(const FontSpec& f);
int Ascent(const FontSpec& f);
// Advance width of the text in logical pixels; per-unit caret positions
// (size = text size + 1) when positions is given.
int TextWidth(const FontSpec& f, std::u16string_view text, std::vector<int>* positions = nullptr);
// Breaks text into lines no wider than maxWidth (<= 0: only at line breaks).
// Breaks after spaces when it can, else between any two characters.
std::vector<TextLine> WrapText(const FontSpec& f, std::u16string_view text, int maxWidth);
// Draws one line with its top-left at (x, y) in logical coordinates.
void DrawText(Canvas& c, const FontSpec& f, std::u16string_view text, int x, int y, Color color);
// True when some face can draw the character.
bool HasGlyph(const FontSpec& f, char32_t ch);
// Path of the file that draws the character (tests, diagnostics).
std::string FaceFileFor(const FontSpec& f, char32_t ch);

}  // namespace gfx

#include "platform/media/pattern.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmo {
namespace {

// The strip: 4 rows of 16 cells over the top quarter; rows 0-1 hold the counter's 32 bits,
// rows 2-3 the same bits inverted, so that a misread cell is noticed.
constexpr int kCellsPerRow = 16;
constexpr int kStripRows = 4;

bool CellBit(uint32_t counter, int row, int col) {
    const int bit = (row % 2) * kCellsPerRow + col;
    const bool v = ((counter >> bit) & 1u) != 0;
    return row < 2 ? v : !v;
}

// Colour bars (Y, U, V): white, yellow, cyan, green, magenta, red, blue, black.
constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                 {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// Seven-segment digits: bits a..g (top, top right, bottom right, bottom, bottom left,
// top left, middle).
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

void FillY(I420Image& img, int x0, int y0, int w, int h, uint8_t v) {
    for (int y = y0; y < y0 + h && y < img.height; ++y)
        for (int x = x0; x < x0 + w && x < img.width; ++x) img.Y()[static_cast<size_t>(y) * img.width + x] = v;
}

// The counter in decimal, black on a white plate at the bottom left, for people watching.
void DrawDigits(uint32_t counter, I420Image& img) {
    char text[11];
    int n = 0;
    do {
        text[n++] = static_cast<char>('0' + counter % 10);
        counter /= 10;
    } while (counter != 0 && n < 10);
    const int dh = img.height / 10;
    const int dw = dh / 2;
    const int t = dh / 8 > 0 ? dh / 8 : 1;
    if (dw < 3 || dh < 6) return;
    const int gap = t * 2;
    const int plate_w = n * (dw + gap) + gap;
    const int plate_h = dh + 2 * gap;
    const int px = gap;
    const int py = img.height - plate_h - gap;
    if (plate_w > img.width || py < 0) return;
    FillY(img, px, py, plate_w, plate_h, 235);
    for (int y = py / 2; y < (py + plate_h) / 2; ++y)
        for (int x = px / 2; x < (px + plate_w) / 2 && x < img.width / 2; ++x) {
            img.U()[static_cast<size_t>(y) * (img.width / 2) + x] = 128;
            img.V()[static_cast<size_t>(y) * (img.width / 2) + x] = 128;
        }
    for (int i = 0; i < n; ++i) {
        const uint8_t seg = kSegments[text[n - 1 - i] - '0'];
        const int x = px + gap + i * (dw + gap);
        const int y = py + gap;
        const int half = dh / 2;
        if (seg & 0x01) FillY(img, x, y, dw, t, 16);
        if (seg & 0x02) FillY(img, x + dw - t, y, t, half, 16);
        if (seg & 0x04) FillY(img, x + dw - t, y + half, t, dh - half, 16);
        if (seg & 0x08) FillY(img, x, y + dh - t, dw, t, 16);
        if (seg & 0x10) FillY(img, x, y + half, t, dh - half, 16);
        if (seg & 0x20) FillY(img, x, y, t, half, 16);
        if (seg & 0x40) FillY(img, x, y + half - t / 2, dw, t, 16);
    }
}

}  // namespace

void DrawTestPattern(uint32_t counter, I420Image& img) {
    const int w = img.width;
    const int h = img.height;
    const int cell_w = w / kCellsPerRow;
    const int cell_h = h / 16;
    const int strip_h = cell_h * kStripRows;
    const int bar_w = w / 8 > 0 ? w / 8 : 1;
    const int shift = static_cast<int>((counter * 4u) % static_cast<uint32_t>(w));
    // A box bouncing across the lower part.
    const int box = h / 6;
    const int span_x = w - box;
    const int span_y = h - strip_h - box;
    const int px = span_x > 0 ? static_cast<int>((counter * 7u) % (2u * span_x)) : 0;
    const int py = span_y > 0 ? static_cast<int>((counter * 5u) % (2u * span_y)) : 0;
    const int bx = px < span_x ? px : 2 * span_x - px;
    const int by = strip_h + (py < span_y ? py : 2 * span_y - py);

    // Every row of a part looks the same but for the box: each is made once and copied.
    const int cell = cell_w > 0 ? cell_w : 1;
    const int cw = w / 2;
    // The rows made, kept for the thread's next frame (no allocation per frame).
    thread_local std::vector<uint8_t> rows;
    rows.resize(2 * static_cast<size_t>(w) + 2 * static_cast<size_t>(cw));
    uint8_t* bars_y = rows.data();
    uint8_t* strip = bars_y + w;
    uint8_t* bars_u = strip + w;
    uint8_t* bars_v = bars_u + cw;
    for (int x = 0; x < w; ++x) bars_y[x] = kBars[((x + shift) / bar_w) % 8][0];
    const int box_l = std::clamp(bx, 0, w), box_r = std::clamp(bx + box, 0, w);
    for (int y = 0; y < h; ++y) {
        uint8_t* yr = img.Y() + static_cast<size_t>(y) * w;
        if (y < strip_h) {
            if (y % cell_h == 0) {
                const int row = y / cell_h;
                for (int x = 0; x < w; ++x) {
                    const int col = x / cell;
                    strip[x] = col < kCellsPerRow && CellBit(counter, row, col) ? 235 : 16;
                }
            }
            std::memcpy(yr, strip, static_cast<size_t>(w));
            continue;
        }
        std::memcpy(yr, bars_y, static_cast<size_t>(w));
        if (y >= by && y < by + box && box_l < box_r) std::memset(yr + box_l, 235, static_cast<size_t>(box_r - box_l));
    }
    for (int x = 0; x < cw; ++x) {
        const int bar = ((2 * x + shift) / bar_w) % 8;
        bars_u[x] = kBars[bar][1];
        bars_v[x] = kBars[bar][2];
    }
    // The box's chroma columns: those whose left sample lies in it.
    const int cbox_l = std::clamp((bx + 1) / 2, 0, cw), cbox_r = std::clamp((bx + box + 1) / 2, 0, cw);
    for (int y = 0; y < h / 2; ++y) {
        uint8_t* ur = img.U() + static_cast<size_t>(y) * cw;
        uint8_t* vr = img.V() + static_cast<size_t>(y) * cw;
        const int fy = 2 * y;
        if (fy < strip_h) {
            std::memset(ur, 128, static_cast<size_t>(cw));
            std::memset(vr, 128, static_cast<size_t>(cw));
            continue;
        }
        std::memcpy(ur, bars_u, static_cast<size_t>(cw));
        std::memcpy(vr, bars_v, static_cast<size_t>(cw));
        if (fy >= by && fy < by + box && cbox_l < cbox_r) {
            std::memset(ur + cbox_l, 128, static_cast<size_t>(cbox_r - cbox_l));
            std::memset(vr + cbox_l, 128, static_cast<size_t>(cbox_r - cbox_l));
        }
    }
    DrawDigits(counter, img);
}

int64_t ReadTestPatternCounter(const uint8_t* bgra, int width, int height, int stride_bytes) {
    const int cell_w = width / kCellsPerRow;
    const int cell_h = height / 16;
    if (cell_w < 3 || cell_h < 3) return -1;
    uint32_t bits[kStripRows] = {0, 0, 0, 0};
    for (int row = 0; row < kStripRows; ++row) {
        for (int col = 0; col < kCellsPerRow; ++col) {
            // Average the green channel over the middle third of the cell.
            int sum = 0;
            int n = 0;
            for (int y = row * cell_h + cell_h / 3; y < row * cell_h + 2 * cell_h / 3; ++y) {
                const uint8_t* p = bgra + static_cast<size_t>(y) * stride_bytes;
                for (int x = col * cell_w + cell_w / 3; x < col * cell_w + 2 * cell_w / 3; ++x) {
                    sum += p[4 * x + 1];
                    ++n;
                }
            }
            if (n > 0 && sum / n >= 128) bits[row] |= 1u << col;
        }
    }
    const uint32_t value = bits[0] | (bits[1] << 16);
    const uint32_t check = bits[2] | (bits[3] << 16);
    if ((value ^ check) != 0xFFFFFFFFu) return -1;
    return value;
}

}  // namespace velmo

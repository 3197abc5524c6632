#pragma once
// Screenshots against stored full-size references. Two pictures of one size
// match when no small block of them holds more than a few differing pixels;
// a pixel differs when a channel (both pictures over white) is off by more
// than the anti-aliasing threshold. Smoothed glyph edges that vary from one
// machine to another stay under it; a missing row, a label moved by a pixel
// or two, or text under an icon put dozens of pixels into one block.
// Header only: the platform layers' tests use it as well as the shell's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/gfx/canvas.h"
#include "platform/gfx/image.h"

namespace shotcmp {

struct Rule {
    int threshold = 64;  // channel difference a smoothed edge may show
    int block = 8;       // side of the square blocks counted
    int perBlock = 4;    // differing pixels one block may hold
};

struct Verdict {
    bool sameSize = false;
    int differing = 0;   // pixels over the threshold in the whole picture
    int worst = 0;       // differing pixels of the worst block
    int worstX = 0, worstY = 0;  // that block's top left corner
    bool matches = false;
};

inline int ChannelGap(uint32_t a, uint32_t b) {
    const uint32_t p = gfx::BlendPixel(0xFFFFFFFF, a), q = gfx::BlendPixel(0xFFFFFFFF, b);
    int gap = 0;
    for (int s = 0; s < 24; s += 8) gap = std::max(gap, std::abs(int((p >> s) & 0xFF) - int((q >> s) & 0xFF)));
    return gap;
}

inline Verdict Compare(const gfx::Bitmap& got, const gfx::Bitmap& want, const Rule& rule = {}) {
    Verdict v;
    v.sameSize = got.size() == want.size() && !got.empty();
    if (!v.sameSize) return v;
    const int bw = (got.width() + rule.block - 1) / rule.block, bh = (got.height() + rule.block - 1) / rule.block;
    std::vector<int> counts(static_cast<size_t>(bw) * bh, 0);
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x)
            if (ChannelGap(got.At(x, y), want.At(x, y)) > rule.threshold) {
                ++v.differing;
                ++counts[static_cast<size_t>(y / rule.block) * bw + x / rule.block];
            }
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx)
            if (int n = counts[static_cast<size_t>(by) * bw + bx]; n > v.worst) {
                v.worst = n;
                v.worstX = bx * rule.block;
                v.worstY = by * rule.block;
            }
    v.matches = v.worst <= rule.perBlock;
    return v;
}

// The picture faded, its differing pixels red and the worst block framed.
inline gfx::Bitmap DiffPicture(const gfx::Bitmap& got, const gfx::Bitmap& want, const Rule& rule = {}) {
    const int w = std::min(got.width(), want.width()), h = std::min(got.height(), want.height());
    gfx::Bitmap out(std::max(w, 1), std::max(h, 1), 0xFFFFFFFF);
    const Verdict v = Compare(got, want, rule);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = gfx::BlendPixel(0xFFFFFFFF, got.At(x, y));
            uint32_t faded = 0xFF000000;
            for (int s = 0; s < 24; s += 8) faded |= ((((p >> s) & 0xFF) + 3 * 255) / 4) << s;
            out.row(y)[x] = ChannelGap(got.At(x, y), want.At(x, y)) > rule.threshold ? 0xFFFF0000 : faded;
        }
    if (v.worst > 0)
        for (int i = 0; i < rule.block; ++i)
            for (auto [x, y] : {std::pair{v.worstX + i, v.worstY}, std::pair{v.worstX + i, v.worstY + rule.block - 1},
                                std::pair{v.worstX, v.worstY + i}, std::pair{v.worstX + rule.block - 1, v.worstY + i}})
                if (x < w && y < h) out.row(y)[x] = 0xFF0000FF;
    return out;
}

inline std::string Describe(const Verdict& v) {
    if (!v.sameSize) return "size differs from the reference";
    return std::to_string(v.differing) + " pixels differ, " + std::to_string(v.worst) + " in the block at (" +
           std::to_string(v.worstX) + "," + std::to_string(v.worstY) + ")";
}

// Compares picture with <refDir>/<name>.png. The picture goes to
// artifacts/<name>.png; when it does not match, the difference goes to
// artifacts/<name>.diff.png. A missing reference is written when
// CAMVALE_UPDATE_REFS is set. quiet: no test failure and no writing, only
// the answer.
inline bool MatchesReference(const gfx::Bitmap& picture, const std::string& refDir, const std::string& name,
                             const std::string& artifacts, bool quiet = false) {
    std::error_code ec;
    std::filesystem::create_directories(artifacts, ec);
    gfx::SavePng(picture, artifacts + "/" + name + ".png");
    const std::string ref = refDir + "/" + name + ".png";
    gfx::Image stored;
    if (!gfx::LoadImageFile(ref, stored) || stored.empty()) {
        const char* update = std::getenv("CAMVALE_UPDATE_REFS");
        if (update && *update && !quiet) {
            std::filesystem::create_directories(refDir, ec);
            return gfx::SavePng(picture, ref);
        }
        if (!quiet) ADD_FAILURE() << "no reference " << ref << " (CAMVALE_UPDATE_REFS=1 writes it)";
        return false;
    }
    const Verdict v = Compare(picture, stored.first());
    if (v.matches) return true;
    if (!quiet) {
        if (v.sameSize) gfx::SavePng(DiffPicture(picture, stored.first()), artifacts + "/" + name + ".diff.png");
        ADD_FAILURE() << name << ": " << Describe(v) << "; see " << artifacts;
    }
    return false;
}

}  // namespace shotcmp

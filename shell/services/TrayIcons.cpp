/*
 * Decodes icon files into straight ARGB pictures and keeps them in one process-wide table under
 * numeric ids. LoadTrayIcon and CreateTrayIcon build a complete image first and end in Insert, so
 * the table's lock is held only for the map work, not for file reading or decoding. Images are
 * immutable once stored and are shared by reference count, which lets a reader go on using one
 * without the lock.
 */
#include "shell/services/TrayIcons.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/baselib/filesystem.h"
#include "platform/gfx/image.h"

namespace {

struct IconTable {
    std::mutex mu;
    std::map<HICON, std::shared_ptr<const TrayIconImage>> icons;
    HICON last = 0;
};

// Made on first use and never deleted, so calls made while the process exits still find a live
// table.
IconTable& Table() {
    static IconTable* t = new IconTable;
    return *t;
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool FromBitmap(const gfx::Bitmap& bmp, TrayIconPixmap& out) {
    if (bmp.empty()) return false;
    out.width = bmp.width();
    out.height = bmp.height();
    out.argb = bmp.Unpremultiplied();
    return true;
}

// Nearest-neighbour scaling: icons are small and their sizes close.
void Scale(TrayIconPixmap& img, int size) {
    // A picture that is not square is stretched to size x size; without a size it stays as it is.
    if (size <= 0 || (img.width == size && img.height == size)) return;
    std::vector<uint32_t> px(size_t(size) * size);
    // Integer division maps each target pixel to a source one: from 32 to 16, column 5 reads
    // column 10. The result stays below the source's width and height, so no read leaves the
    // picture.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            px[size_t(y) * size + x] = img.argb[size_t(y * img.height / size) * img.width + x * img.width / size];
    img.width = img.height = size;
    img.argb = std::move(px);
}

HICON Insert(TrayIconImage img) {
    IconTable& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    // Ids end here instead of wrapping round to 0, which means no icon, and then to ids already
    // given out.
    if (t.last == UINT32_MAX) return 0;
    HICON id = ++t.last;
    t.icons.emplace(id, std::make_shared<const TrayIconImage>(std::move(img)));
    return id;
}

}  // namespace

bool DecodeIcoFile(const uint8_t* data, size_t len, std::vector<TrayIconPixmap>& out) {
    out.clear();
    // ICONDIR: reserved 0, type 1, count; then 16-byte entries.
    if (!data || len < 6 || Le16(data) != 0 || Le16(data + 2) != 1) return false;
    const size_t count = Le16(data + 4);
    // The whole directory must lie within the data before an entry is read: 3 entries need 6 + 48
    // = 54 bytes.
    if (count == 0 || 6 + count * 16 > len) return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = data + 6 + i * 16;
        const uint32_t bytes = Le32(e + 8), offset = Le32(e + 12);
        // The offset is tested first so that len - offset cannot wrap. At least 8 bytes are needed
        // for the signature compare below. A bad entry is skipped and the others still count.
        if (offset > len || bytes > len - offset || bytes < 8) continue;
        static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        if (std::memcmp(data + offset, kPng, 8) != 0) continue;  // BMP entries are not read
        gfx::Bitmap bmp;
        TrayIconPixmap img;
        if (gfx::DecodePng(data + offset, bytes, bmp) && FromBitmap(bmp, img)) out.push_back(std::move(img));
    }
    return !out.empty();
}

HICON LoadTrayIcon(const char16_t* path, int size) {
    if (!path || !*path) return 0;
    std::string real = ZRUtf16ToUtf8(FS::ConvertToPureFile(path).Str());
    std::vector<uint8_t> bytes;
    if (real.empty() || !gfx::ReadFileBytes(real, bytes)) return 0;
    std::vector<TrayIconPixmap> entries;
    // A plain picture file, or an icon file that yielded no PNG entry, is tried as a general
    // image, and its first picture becomes the only entry.
    if (!DecodeIcoFile(bytes.data(), bytes.size(), entries)) {
        gfx::Image any;
        TrayIconPixmap one;
        if (!gfx::DecodeImage(bytes.data(), bytes.size(), any) || any.empty() || !FromBitmap(any.first(), one))
            return 0;
        entries.push_back(std::move(one));
    }
    // The entry nearest to the size asked for (the largest without a size).
    auto side = [](const TrayIconPixmap& p) { return std::max(p.width, p.height); };
    // The smallest result wins. For size 20, sides 16, 32 and 48 give 4, 12 and 28, so 16 is
    // taken; without a size they give -16, -32 and -48, so 48 is. On a tie the earlier entry
    // stays.
    auto diff = [&](const TrayIconPixmap& p) { return size > 0 ? std::abs(side(p) - size) : -side(p); };
    const auto best = std::min_element(entries.begin(), entries.end(),
                                       [&](const TrayIconPixmap& a, const TrayIconPixmap& b) { return diff(a) < diff(b); });
    TrayIconImage img;
    // A copy, not a move: the entry must stay whole for the size list below, and Scale changes
    // only the copy.
    static_cast<TrayIconPixmap&>(img) = *best;
    Scale(img, size);
    if (entries.size() > 1) {
        // One picture per size, the file's first of each.
        for (TrayIconPixmap& e : entries) {
            const bool seen = std::any_of(img.sizes.begin(), img.sizes.end(), [&](const TrayIconPixmap& s) {
                return s.width == e.width && s.height == e.height;
            });
            if (!seen) img.sizes.push_back(std::move(e));
        }
        std::stable_sort(img.sizes.begin(), img.sizes.end(),
                         [&](const TrayIconPixmap& a, const TrayIconPixmap& b) { return side(a) < side(b); });
        if (img.sizes.size() < 2) img.sizes.clear();  // one size: the picture above, as asked
    }
    return Insert(std::move(img));
}

HICON CreateTrayIcon(int width, int height, const uint32_t* argb) {
    // The bound keeps the pixel count at 1024 x 1024 or less; argb must hold width x height
    // values.
    if (!argb || width <= 0 || height <= 0 || width > 1024 || height > 1024) return 0;
    TrayIconImage img;
    img.width = width;
    img.height = height;
    img.argb.assign(argb, argb + size_t(width) * height);
    return Insert(std::move(img));
}

bool DestroyTrayIcon(HICON icon) {
    IconTable& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    return t.icons.erase(icon) == 1;
}

std::shared_ptr<const TrayIconImage> GetTrayIconImage(HICON icon) {
    IconTable& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    // The shared pointer is copied under the lock, so a DestroyTrayIcon on another thread cannot
    // free the image between the lookup and the copy.
    auto it = t.icons.find(icon);
    return it == t.icons.end() ? nullptr : it->second;
}

size_t TrayIconCount() {
    IconTable& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    return t.icons.size();
}

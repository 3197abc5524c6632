#pragma once
// Icons of the notification area: images kept in a table and named by ids
// (HICON), so an icon handed to another thread is looked up, never followed
// as a pointer. An id is never given out twice; a destroyed id finds nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using HICON = uint32_t;  // 0: no icon

// One picture of an icon.
struct TrayIconPixmap {
    int width = 0;
    int height = 0;
    // Straight (not premultiplied) 0xAARRGGBB pixels, row by row.
    std::vector<uint32_t> argb;
};

struct TrayIconImage : TrayIconPixmap {
    // Every picture of the icon's file at its own size, smallest first (this
    // one's size among them), for a desktop that draws its panel at another
    // size; empty when the icon has only the one picture above.
    std::vector<TrayIconPixmap> sizes;
};

// Loads an icon file (".ico" with PNG entries, or a PNG) and scales it to
// size x size (0 keeps the entry's own size; the entry nearest to size is
// taken); the file's other entries come along as the icon's sizes. The path
// may name a file system ("theme:Ico\16\ylocam.ico"). 0 when the file
// cannot be read or decoded.
HICON LoadTrayIcon(const char16_t* path, int size);
// An icon of the given straight ARGB pixels (w x h); 0 for a bad size.
HICON CreateTrayIcon(int width, int height, const uint32_t* argb);
// False for an unknown (or already destroyed) icon.
bool DestroyTrayIcon(HICON icon);
// The image of a live icon, null otherwise. The image stays valid for the
// holder even if the icon is destroyed meanwhile.
std::shared_ptr<const TrayIconImage> GetTrayIconImage(HICON icon);
// Live icons (tests).
size_t TrayIconCount();

// The entries of an ".ico" file's bytes (PNG entries only) decoded to
// straight ARGB, in the file's order; false when there is none.
bool DecodeIcoFile(const uint8_t* data, size_t len, std::vector<TrayIconPixmap>& out);

#include "engine/core/components.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"

namespace {

const uint8_t* ZeroBlock16() {
    static const uint8_t* block = new uint8_t[16]();
    return block;
}

std::atomic<uint16_t>& RelaySeq() {
    static std::atomic<uint16_t> seq{uint16_t(GetRandom() % 0xFFFF)};
    return seq;
}

// Starts the counter when the program loads, as the other start-up values.
const bool g_relaySeqStarted = (RelaySeq(), true);

// The start-up trace: a line on the standard output as the engine's objects
// are built, and one as they go at exit, when whatever the engine log still
// buffers is written to its file.
struct StartupTrace {
    StartupTrace() { std::fputs("global class \n", stdout); }
    ~StartupTrace() {
        std::fputs("exit global class\n", stdout);
        std::fflush(stdout);
        IMLogFlush();
    }
};
const StartupTrace g_startupTrace;

}  // namespace

bool GetHeadPicPath(const tag_st_stru16& name, tag_st_stru16& out) {
    tag_st_stru16 base;
    if (!IsSafeFileNameU16(name.pStr, name.dwLen)) {
        if (!name.IsEmpty()) IMLog(1, "components", "GetHeadPicPath refuses an unsafe name");
        return false;
    }
    if (!GetGlobalPath(base)) return false;
    tag_st_stru16 dir;
    tag_st_stru16 sub(u"/image/head/", -1);
    if (!ConcatStStrU16(base, sub, dir)) return false;
    return ConcatStStrU16(dir, name, out);
}

bool GetFileHashNameU16(const tag_st_stru16& path, tag_st_stru16& out) {
    if (path.IsEmpty()) return false;
    tag_st_str utf8;
    if (!StringUTF162UTF8(path.pStr, int(path.dwLen), utf8)) return false;
    return GetFileHashName(utf8.c_str(), out);
}

void GetZeroBlock16(tag_st_buf& out) { out.Assign(ZeroBlock16(), 16); }

void GetZeroBlock16(CByteBuffer& out) { out.Assign(ZeroBlock16(), 16); }

uint16_t GetNextRelaySeq() {
    (void)g_relaySeqStarted;
    return uint16_t(RelaySeq().fetch_add(1) + 1);
}

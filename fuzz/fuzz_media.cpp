// Feeds arbitrary bytes to the decoders of what the servers send the
// head-picture, custom-head and voice-clip transfers: the command-109 reply
// and the command-441 replies and clip announcements. The first byte picks
// the decoder; the rest is the body. Whatever a decoder accepts must hold
// the sizes its fields promise, and an announced clip's name must come out
// as a safe file name.
#include <cstdint>
#include <string>

#include "engine/base/utils.h"
#include "engine/transfer/customhead.h"
#include "engine/transfer/pushtotalk.h"
#include "fuzz/fuzz_decode.h"

namespace {

using fuzzdecode::Check;
using fuzzdecode::Run;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    const uint8_t* p = data + 1;
    const uint32_t n = uint32_t(size - 1);
    bool ok = false;
    if (data[0] % 2 == 0) {
        CQueryUploadAuthorizedCodec codec;
        auto* rs = Run<tag_pt_query_upload_customhead_rs>(codec, p, n, ok);
        if (ok && rs->cResult == 0) Check(rs->bufSign.dwLen + 5 <= n);
        rs->UnlockRelease();
        return 0;
    }
    CPushToTalkCodec codec;
    auto* rs = Run<tag_pt_talk_rs>(codec, p, n, ok);
    if (ok) {
        Check(rs->bufUKey.dwLen <= n && rs->bufSecond.dwLen <= n && rs->bufTrailing.dwLen <= n);
        std::string name = SafeClipName(tag_st_str(rs->strClipPath).c_str(), rs->strFileKey);
        Check(IsSafeFileName(name.c_str(), uint32_t(name.size())));
    }
    rs->UnlockRelease();
    return 0;
}

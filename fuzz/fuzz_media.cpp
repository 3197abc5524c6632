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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzzdecode::Check;
    using fuzzdecode::Run;
    return fuzzdecode::Fuzz(data, size, [](uint8_t pick, const uint8_t* p, uint32_t n) {
        bool ok = false;
        if (pick % 2 == 0) {
            CQueryUploadAuthorizedCodec codec;
            auto* rs = Run<tag_pt_query_upload_customhead_rs>(codec, p, n, ok);
            if (ok && rs->cResult == 0) Check(rs->bufSign.dwLen + 5 <= n);
            rs->UnlockRelease();
            return;
        }
        CPushToTalkCodec codec;
        auto* rs = Run<tag_pt_talk_rs>(codec, p, n, ok);
        if (ok) {
            Check(rs->bufUKey.dwLen <= n && rs->bufSecond.dwLen <= n && rs->bufTrailing.dwLen <= n);
            std::string name = SafeClipName(tag_st_str(rs->strClipPath).c_str(), rs->strFileKey);
            Check(IsSafeFileName(name.c_str(), uint32_t(name.size())));
        }
        rs->UnlockRelease();
    });
}

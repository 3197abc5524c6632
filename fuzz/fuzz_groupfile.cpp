// Feeds arbitrary bytes to the group-file frame decoder and to the readers
// of what a frame carries (post and get replies, notices, data frames and
// the file hash), and the command 297 reply codec. A frame taken must lie
// within the input and carry the own uin; a data payload must lie within
// its frame.
#include <cstdint>
#include <cstring>

#include "engine/transfer/groupfile.h"
#include "engine/transfer/offlinepic.h"
#include "fuzz/fuzz_decode.h"

using fuzzdecode::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    static tag_st_buf key, ticket;
    if (key.IsEmpty()) {
        key.Assign("0123456789abcdef", 16);
        ticket.Assign("ticket", 6);
    }
    CGroupFileCodec codec;
    Check(codec.Init(40001, mode & 1 ? 'A' : 99, 7, key, key, ticket));
    const uint32_t n = uint32_t(size);
    switch (mode % 5) {
    case 0: {
        GroupFileFrame f;
        if (codec.DecodeFrame(data, n, f)) {
            Check(f.dwUin == 40001);
            Check(f.pBody >= data && f.pBody + f.dwBodyLen <= data + n);
            Check(f.dwBodyLen >= 1 && n <= kGroupFileMaxFrame);
        }
        break;
    }
    case 1: {
        GroupFilePostReply r;
        codec.DecodePostReply(data, n, r);
        GroupFileGetReply g;
        if (codec.DecodeGetReply(data, n, g)) Check(g.strReason.size() <= n);
        uint16_t code = 0;
        codec.DecodeNotice(data, n, code);
        break;
    }
    case 2: {
        uint32_t id = 0, len = 0;
        const uint8_t* payload = nullptr;
        if (CGroupFileCodec::DecodeData(data, n, id, payload, len)) {
            Check(payload >= data && payload + len <= data + n);
            GroupFileHash h;
            if (CGroupFileCodec::DecodeHash(payload, len, h)) Check(h.strName.size() <= len);
        }
        break;
    }
    case 3: {
        // What the codec writes it reads back.
        std::string frame;
        if (codec.EncodeFrame(GROUPFILE_CMD_DATA, data, n, frame)) {
            GroupFileFrame f;
            Check(codec.DecodeFrame(reinterpret_cast<const uint8_t*>(frame.data()), uint32_t(frame.size()), f));
            Check(f.dwBodyLen == n && std::memcmp(f.pBody, data, n) == 0);
        }
        break;
    }
    default: {
        COfflinePicCodec pic;
        bool ok = false;
        auto* rs = fuzzdecode::Run<tag_pt_offlinepic_base_rs>(pic, data, n, ok);
        if (ok) Check(rs->bufKey.dwLen <= n && rs->bufText.dwLen <= n);
        rs->UnlockRelease();
        break;
    }
    }
    return 0;
}

// Reads arbitrary bytes as a structured and as a legacy message body (the
// first byte picks buddy or group). Whatever reads must write out again, and
// every picture it names must lie directly in the picture folder.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/core/identity.h"
#include "engine/storage/utilmsg.h"

namespace {

const char kBase[] = "/nonexistent/camvale-fuzz";
const std::u16string kFolder = u"/nonexistent/camvale-fuzz/image/pic/";

void CheckPaths(const ZRMSG::tagMsgPacket* p) {
    for (const tag_msg_elem* e : p->arElems) {
        if (e->dwKind < MSG_ELEM_BASEPIC || e->dwKind > MSG_ELEM_TALK) continue;
        const tag_st_stru16& path = static_cast<const tag_msg_elem_basepic*>(e)->strPath;
        std::u16string s(path.pStr ? path.pStr : u"", path.dwLen);
        if (s.empty()) continue;  // an offline picture that came without a name
        if (s.rfind(kFolder, 0) != 0) __builtin_trap();
        std::u16string name = s.substr(kFolder.size());
        if (name.empty() || name.find(u'/') != std::u16string::npos || name.find(u"..") != std::u16string::npos ||
            name.find(u'\0') != std::u16string::npos)
            __builtin_trap();
    }
}

void Use(ZRMSG::tagMsgPacket* p) {
    CheckPaths(p);
    CByteBuffer out;
    if (!p->arElems.empty()) UtilMsg::TransferMsgPacketToMsg(p, out);
    tag_st_str line;
    UtilMsg::TransferMsgPacketToString(p, 1, line);
    tag_st_stru16 text;
    tag_st_buf row;
    if (UtilMsg::GetDBDataFromMsgPacket(p, text, row)) {
        ZRMSG::tagMsgPacket* back = ZRMSG::tagMsgPacket::CreateInstance();
        UtilMsg::GetMsgPacketFromDBData(back, text, row);
        back->UnlockRelease();
    }
    p->UnlockRelease();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = [] {
        SetGlobalPathStr(kBase);
        return true;
    }();
    (void)init;
    if (size < 1 || size > 1 << 16) return 0;
    const bool group = data[0] & 1;
    ZRMSG::tagMsgPacket* p = nullptr;
    if (UtilMsg::TransferMsgToMsgPacket(data + 1, uint32_t(size - 1), p, group)) Use(p);
    p = nullptr;
    if (UtilMsg::TransferGBKMsgToMsgPacket(data + 1, uint32_t(size - 1), p, group)) Use(p);
    return 0;
}

/*
 * Holds the record code kept out of the header: null-checked creation, two text parsers, release
 * of the team list and the default set-up of a message packet.
 */
#include "engine/base/inforecords.h"

#include "engine/base/utils.h"
#include "platform/os/clock.h"

bool tag_user_info::CreateInstance(tag_user_info** out) {
    if (!out) return false;
    *out = CreateInstance();
    return true;
}

bool tag_user_info::SetIallFromText(const uint8_t* text, uint32_t n) {
    if (!text || n != 2) return false;
    // A '3' gives 3, while '7' is out of range and gives 1.
    cIALL = text[0] >= '0' && text[0] <= '4' ? uint8_t(text[0] - '0') : 1;
    return true;
}

bool tag_user_info::SetFaceFromText(const uint8_t* text, uint32_t n) {
    if (!text || n == 0) return false;
    // The last byte is the text's terminator; digits end at the first non-digit.
    uint32_t v = 0;
    for (uint32_t i = 0; i + 1 < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + uint32_t(text[i] - '0');
        // Stopping above 214748364 keeps the next multiplication by ten within 32 bits.
        if (v > 0x7FFFFFFF / 10) break;
    }
    // The text "30" with its terminator has n 3, so both digits are read and face 10 is stored.
    sFI = int16_t(v / 3);
    return true;
}

void tag_listuserteam::Clear() {
    for (tag_user_team_info* team : vTeams) team->UnlockRelease();
    // The list's references are gone, so the pointers must go too: the destructor calls Clear
    // again.
    vTeams.clear();
}

bool tag_group_mem_info::CreateInstance(tag_group_mem_info** out) {
    if (!out) return false;
    *out = CreateInstance();
    return true;
}

bool tag_group_info::CreateInstance(tag_group_info** out) {
    if (!out) return false;
    *out = CreateInstance();
    return true;
}

namespace ZRMSG {

// SimSun's Chinese face name.
const char16_t kDefaultFontName[] = u"\u5B8B\u4F53";

tagMsgPacket::tagMsgPacket() {
    font.dwMsgNo = GetRandom();
    font.dwTime = uint32_t(os::GetTime());
    SetStStrU16(font.strName, kDefaultFontName, -1);
}

bool tagMsgPacket::CreateInstance(tagMsgPacket** out) {
    if (!out) return false;
    *out = CreateInstance();
    return true;
}

}  // namespace ZRMSG

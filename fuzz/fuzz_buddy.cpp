// Feeds arbitrary bytes to the reply decoders of the buddy and
// user-information commands (1, 39, 60, 62, 101, 103, 293, 294, 421, 2047)
// and of push 129. The first byte picks the decoder; the rest is the body.
// Whatever a decoder accepts must hold no more than the body's bytes can carry.
#include <cstdint>

#include "engine/contacts/buddycodecs.h"
#include "fuzz/fuzz_decode.h"

using fuzzdecode::Check;
using fuzzdecode::Run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One selector byte is enough; the body may then be empty, with n at 0.
    if (size < 1 || size > 0x10000) return 0;
    const uint8_t* p = data + 1;
    const uint32_t n = uint32_t(size - 1);
    bool ok = false;
    switch (data[0] % 11) {
        case 0: {
            CUpdateTeamCodec c;
            auto* rs = Run<tag_pt_update_team_rs>(c, p, n, ok);
            // Three bytes is the least a team may cost, so a 10-byte body may give at most 3.
            if (ok) Check(rs->arTeams.size() * 3 <= n);
            rs->UnlockRelease();
            break;
        }
        case 1: {
            CUserCodecQueryStatus c;
            auto* rs = Run<tag_pt_user_querystatus_rs>(c, p, n, ok);
            // An equality, not a bound: one leading byte and whole entries must use up the body,
            // so a decoder that accepts leftover bytes traps here.
            if (ok) Check(1 + rs->arStatus.size() * kStatusEntryLen == n);
            rs->UnlockRelease();
            break;
        }
        case 2: {
            CUserDetailInfoCodec c;
            auto* rs = Run<tag_pt_userdetailinfo_rs>(c, p, n, ok);
            if (ok) {
                Check(rs->cResult < 2);
                // Adds up the least the record can have cost: 13 fixed bytes, 2 for each tag still
                // to come, and 4 plus the value for each field. One tag and one field of 6 bytes
                // need 13 + 2 + 4 + 6 = 25.
                size_t bytes = 13 + rs->vecTagsToCome.size() * 2;
                for (const tag_field_info* f : rs->arFields) bytes += 4 + f->bufValue.dwLen;
                Check(bytes <= n);
            }
            rs->UnlockRelease();
            break;
        }
        case 3: {
            CUpdateRemarkCodec c;
            auto* rs = Run<tag_pt_update_remark_rs>(c, p, n, ok);
            if (ok) Check(rs->arRemarks.size() * 5 <= n);
            rs->UnlockRelease();
            break;
        }
        case 4: {
            CGetVasFlagCodec c;
            auto* rs = Run<tag_pt_buddyvasflag_rs>(c, p, n, ok);
            if (ok) {
                // Entries may exist only when bHasPos is set, and each one's flags must be exactly
                // cFlagSize bytes long.
                Check(rs->bHasPos || rs->arInfo.empty());
                for (const tag_pt_buddyvasflag_info* e : rs->arInfo) Check(e->bufFlags.dwLen == rs->cFlagSize);
            }
            rs->UnlockRelease();
            break;
        }
        case 5: {
            CUpdateLongNicknameCodec c;
            auto* rs = Run<tag_pt_update_longnickname_rs>(c, p, n, ok);
            if (ok) Check(rs->arInfo.size() * 9 <= n);
            rs->UnlockRelease();
            break;
        }
        case 6: {
            CUserDefinedHeadCodec c;
            // Run expects a single record type, but this codec can make either of two, so Decode
            // is called directly. Starting from null lets the last branch tell that no record was
            // made.
            tag_pt_obj* out = nullptr;
            ok = c.Decode(p, n, &out, nullptr);
            if (auto* url = dynamic_cast<tag_pt_userdefinehead_info_rs*>(out)) {
                if (ok)
                    for (const tag_pt_headimage_info* e : url->arInfo) Check(e->bufHash.dwLen <= 255);
            } else if (auto* ts = dynamic_cast<tag_pt_userdefinehead_timestamp_rs*>(out)) {
                if (ok) Check(ts->arInfo.size() * 12 <= n);
            } else {
                // A null out fails both casts and lands here, as would a record of a third type.
                // Only a failed decode that left no record passes.
                Check(!ok && !out);
            }
            if (out) out->UnlockRelease();
            break;
        }
        case 7: {
            CUserSimpleInfoCodec c;
            auto* rs = Run<tag_pt_user_simpleinfo_rs>(c, p, n, ok);
            if (ok) Check(rs->arInfo.size() * 15 <= n);
            rs->UnlockRelease();
            break;
        }
        case 8:
        case 9: {
            CUpdateBlackListCodec black;
            CReverseBuddyListCodec reverse;
            // Both codecs produce the same record type, so they share the check. The cast gives
            // the two arms of the conditional a common base type; data[0] = 19 leaves 8 and picks
            // black, 20 leaves 9 and picks reverse.
            auto* rs = Run<tag_pt_updateblacklist_rs>(data[0] % 11 == 8 ? static_cast<IZRCmdCodec&>(black) : reverse,
                                                      p, n, ok);
            if (ok) Check(rs->vecUins.size() * 4 <= n);
            rs->UnlockRelease();
            break;
        }
        default: {
            CBuddyStatusUpdateCodec c;
            auto* rs = Run<tag_pt_buddystatusupdate_rs>(c, p, n, ok);
            // Only a minimum: bytes beyond kStatusPushLen do not make an accepted push wrong.
            if (ok) Check(n >= kStatusPushLen);
            rs->UnlockRelease();
            break;
        }
    }
    return 0;
}

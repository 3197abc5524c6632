// Feeds arbitrary bytes to the reply decoders of adding buddies (277, 167,
// 168, 11, 183 and 183/16), the validate-code reply (174) and the old and
// new add-buddy system messages. The first byte picks the decoder, the
// second the sub-command of the system messages; the rest is the body.
// Whatever a decoder accepts must hold no more than the body carries.
#include <cstdint>

#include "engine/contacts/addbuddy_codecs.h"
#include "engine/contacts/validatecode_codec.h"
#include "fuzz/fuzz_decode.h"

using fuzzdecode::Check;
using fuzzdecode::Run;

namespace {

// UTF-8 of n bytes gives at most n UTF-16 units.
bool Fits(const tag_st_stru16& t, uint32_t n) { return t.dwLen <= n; }

// Case 7 indexes this table with data[1] % 10, so its length and that modulus have to change
// together; a shorter table would be read past its end.
const uint16_t kOldSubs[] = {1, 2, 3, 4, 40, 41, 42, 43, 44, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both selector bytes are read below, so two are required. An input of exactly two leaves n at
    // 0 and sends an empty body to the decoder.
    if (size < 2 || size > 0x10000) return 0;
    const uint8_t* p = data + 2;
    const uint32_t n = uint32_t(size - 2);
    bool ok = false;
    // Remainders 0 to 7 have cases and 8 falls to default, for example 17 % 9 = 8. A new decoder
    // needs a larger modulus as well as a case.
    switch (data[0] % 9) {
        case 0: {
            CFingerUserCodec c;
            // Run traps unless the codec makes a record of the named type, even when decoding
            // fails. So rs needs no null test and has to be released whatever ok says.
            auto* rs = Run<tag_pt_fingeruser_rs>(c, p, n, ok);
            // The buffer lengths are summed, so bytes counted in two of them can push the total
            // past n; the nickname is measured apart because its length is in UTF-16 units.
            if (ok) Check(rs->bufBlock.dwLen + rs->bufExtra.dwLen + rs->bufTrailing.dwLen <= n && Fits(rs->strNick, n));
            if (ok && rs->bHasUser) Check(rs->wCount == 1);
            rs->UnlockRelease();
            break;
        }
        case 1: {
            CGetVerificationTypeCodec c;
            auto* rs = Run<tag_pt_getverificationtype_rs>(c, p, n, ok);
            if (ok) Check(n >= 5 && Fits(rs->strError, n));
            rs->UnlockRelease();
            break;
        }
        case 2: {
            CAddBuddyCodec c;
            auto* rs = Run<tag_pt_addbuddy_rs>(c, p, n, ok);
            if (ok) Check(n >= 6 && Fits(rs->strText, n));
            rs->UnlockRelease();
            break;
        }
        case 3: {
            COldAddBuddyCodec c;
            auto* rs = Run<tag_pt_oldaddbuddy_rs>(c, p, n, ok);
            if (ok) Check(Fits(rs->strText1, n) && Fits(rs->strText2, n));
            rs->UnlockRelease();
            break;
        }
        case 4: {
            CAuthorizationQuestionCodec c;
            auto* rs = Run<tag_pt_addbuddy_question_rs>(c, p, n, ok);
            if (ok) Check(rs->bufAnswerKey.dwLen <= n && Fits(rs->strText1, n) && Fits(rs->strText2, n));
            rs->UnlockRelease();
            break;
        }
        case 5: {
            CAuthorizationMultiQuestionCodec c;
            auto* rs = Run<tag_pt_addbuddy_multiquestion_rs>(c, p, n, ok);
            // Each question must account for at least two bytes, so a 10-byte body may give no
            // more than 5.
            if (ok) Check(rs->arQuestions.size() * 2 <= n);
            rs->UnlockRelease();
            break;
        }
        case 6: {
            CValidateCodeCodec c;
            auto* rs = Run<tag_pt_validatecode_rs>(c, p, n, ok);
            if (ok) Check(rs->bufData.dwLen <= n && Fits(rs->strText, n));
            if (ok && !rs->bufData.IsEmpty()) Check(rs->cResult == 0);
            rs->UnlockRelease();
            break;
        }
        case 7: {
            COldSysMsgAddBuddyCodec c;
            // Decode takes no sub-command argument, so it is set before Run; data[1] = 13 picks
            // index 3, which is sub-command 4.
            c.SetSubCmd(kOldSubs[data[1] % 10]);
            auto* rs = Run<tag_pt_oldsysmsg_addbuddy_rs>(c, p, n, ok);
            if (ok) Check(rs->bufVerify.dwLen + rs->bufSig.dwLen <= n && Fits(rs->strText, n));
            rs->UnlockRelease();
            break;
        }
        default: {
            CNewSysMsgAddBuddyCodec c;
            // Gives 185 to 192: data[1] = 10 leaves 2 and selects 187.
            c.SetSubCmd(uint16_t(185 + data[1] % 8));
            auto* rs = Run<tag_pt_newsysmsg_addbuddy_rs>(c, p, n, ok);
            if (ok) Check(rs->bufBlock1.dwLen + rs->bufBlock2.dwLen + rs->bufSig.dwLen <= n && Fits(rs->strText, n));
            rs->UnlockRelease();
            break;
        }
    }
    return 0;
}

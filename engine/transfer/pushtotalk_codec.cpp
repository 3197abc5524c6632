/*
 * Writes command 441 requests and reads its replies and pushes, one field layout per sub-command.
 * Both directions handle the sub-command byte first, because it alone decides which fields follow
 * and in what order. Fields run through && chains, so the first one that fails ends the body and
 * makes the method return false.
 */
#include "engine/transfer/pushtotalk_codec.h"

namespace {

bool PutBlob(CCommPack& w, const void* p, uint32_t n) {
    // The length field has 16 bits: without this check 65,536 bytes would be announced as 0, and
    // the reader would take the data for the next fields.
    if (n > 0xFFFF) return false;
    return w.AddWord(uint16_t(n), true) && (n == 0 || w.AddBuf(p, n));
}
bool PutBlob(CCommPack& w, const tag_st_buf& b) { return PutBlob(w, b.pData, b.dwLen); }
bool PutText(CCommPack& w, const tag_st_stru16& s) {
    // Empty text still takes its two length bytes, so the fields after it keep their place.
    if (s.IsEmpty()) return PutBlob(w, nullptr, 0);
    tag_st_str u8(s);
    // The length counts bytes after conversion to UTF-8, not characters: three characters of three
    // bytes each give 9.
    return PutBlob(w, u8.pStr, u8.dwLen);
}

}  // namespace

bool CPushToTalkCodec::EncodeBody() {
    const tag_pt_talk_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    if (!w.AddByte(q.cSubCmd)) return false;
    switch (q.cSubCmd) {
    case PUSHTOTALK_SUB_UPLOAD:
        return w.AddDWord(q.dwSenderUin, true) && w.AddDWord(q.dwReceiverUin, true) && w.AddDWord(q.dwZero1, true) &&
               w.AddDWord(q.dwZero2, true) && w.AddDWord(q.dwSequence, true) && PutBlob(w, q.bufSignature) &&
               w.AddDWord(q.dwFileSize, true) && PutBlob(w, q.bufMD5) && PutText(w, q.strFileName) &&
               w.AddDWord(q.dwTrailing, true) && PutBlob(w, q.bufTrailing);
    case PUSHTOTALK_SUB_2:
        return w.AddDWord(q.dwSenderUin, true) && w.AddDWord(q.dwSequence, true) && PutText(w, q.strSecond) &&
               w.AddDWord(q.dwTrailing, true) && PutBlob(w, q.bufTrailing);
    case PUSHTOTALK_SUB_UPLOAD_DONE:
        return w.AddDWord(q.dwReceiverUin, true) && PutText(w, q.strFileName) && PutText(w, q.strSecond) &&
               PutBlob(w, q.bufTrailing);
    case PUSHTOTALK_SUB_5:
        // The receiver comes before the sender here, the reverse of the upload request.
        return w.AddDWord(q.dwReceiverUin, true) && w.AddDWord(q.dwSenderUin, true) && PutText(w, q.strSecond) &&
               w.AddDWord(q.dwTrailing, true) && PutBlob(w, q.bufTrailing);
    default:
        // Any other value, the push's 4 included, encodes as the sub-command byte alone and counts
        // as success.
        return true;
    }
}

bool CPushToTalkCodec::DecodeBody(tag_pt_talk_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_talk_rs& s = *m_pRs;
    auto blob = [&](tag_st_buf& out) {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (!r.GetLenBufPtr(p, n, 2, true)) return false;
        // Cleared first so that a zero length leaves an empty field, not an earlier value.
        out.Clear();
        return n == 0 || out.Assign(p, int(n));
    };
    auto text = [&](tag_st_stru16& out) {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (!r.GetLenBufPtr(p, n, 2, true)) return false;
        out.Clear();
        return n == 0 || Text8ToU16(p, n, out);
    };
    bool ok = r.GetByte(s.cSubCmd);
    if (!ok) {
        BrokenCodec();
        return false;
    }
    switch (s.cSubCmd) {
    case PUSHTOTALK_SUB_UPLOAD:
        ok = r.GetDWord(s.dwResult, true) && text(s.strMsg);
        // A refusal may end after its message.
        if (ok && (s.dwResult == 0 || r.GetBufferByteLeft() > 0))
            ok = r.GetDWord(s.dwServerIP, true) && r.GetWord(s.wServerPort, true) && text(s.strFileKey) &&
                 blob(s.bufUKey) && r.GetByte(s.cFileExists) && r.GetDWord(s.dwBlockSize, true) &&
                 r.GetDWord(s.dwValue, true) && blob(s.bufTrailing);
        break;
    case PUSHTOTALK_SUB_2:
        ok = r.GetDWord(s.dwResult, true) && text(s.strMsg);
        if (ok && (s.dwResult == 0 || r.GetBufferByteLeft() > 0))
            ok = r.GetDWord(s.dwServerIP, true) && r.GetWord(s.wServerPort, true) && blob(s.bufUKey) &&
                 blob(s.bufSecond) && r.GetDWord(s.dwValue, true) && blob(s.bufTrailing);
        break;
    case PUSHTOTALK_SUB_UPLOAD_DONE:
        ok = r.GetDWord(s.dwResult, true) && text(s.strMsg);
        break;
    case PUSHTOTALK_SUB_PUSH:
        // The push has no result or message, and its bufSecond precedes bufUKey, unlike in
        // sub-command 2.
        ok = r.GetDWord(s.dwFirstValue, true) && text(s.strClipPath) && text(s.strFileKey) && blob(s.bufSecond) &&
             blob(s.bufUKey) && r.GetDWord(s.dwServerIP, true) && r.GetWord(s.wServerPort, true) &&
             blob(s.bufTrailing);
        break;
    case PUSHTOTALK_SUB_5:
        ok = r.GetDWord(s.dwResult, true) && text(s.strFileKey) && r.GetDWord(s.dwValue, true) &&
             blob(s.bufTrailing);
        break;
    default:
        // An unknown sub-command decodes successfully with only cSubCmd read, so callers must
        // check it before using other fields.
        break;
    }
    if (!ok) BrokenCodec();
    return ok;
}

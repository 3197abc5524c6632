/*
 * Writes the offline-file requests as bytes and reads the replies and notices back into records.
 * Each codec has one EncodeBody and one DecodeBody, and the order of the calls in their chains is
 * the order of the fields on the wire, so the two sides must change together. The first failing
 * call stops a chain; a decode that fails reports it through BrokenCodec and returns false. Blobs
 * and texts share a few helpers that put a length before the bytes.
 */
#include "engine/transfer/offlinecodecs.h"

#include <cstring>

namespace {

// A reply lists at most this many files; more are not read.
constexpr size_t kMaxFilesPerReply = 64;

// GetLenBufPtr takes a code for the width, not the width itself: 1 byte is code 1, 2 bytes code 2
// and 4 bytes code 3.
int WidthCode(int bytes) { return bytes == 1 ? 1 : bytes == 2 ? 2 : 3; }

// A big-endian length of the given width (1, 2 or 4 bytes) and the bytes.
bool PutBlob(CCommPack& w, const void* p, uint32_t n, int width) {
    // A length that does not fit its field is refused before anything is written. Cut to one byte,
    // 300 would go out as 44 and the reader would take the rest of the blob for the next fields.
    if ((width == 1 && n > 0xFF) || (width == 2 && n > 0xFFFF)) return false;
    bool ok = width == 1 ? w.AddByte(uint8_t(n)) : width == 2 ? w.AddWord(uint16_t(n), true) : w.AddDWord(n, true);
    // An empty blob is its length field alone, so p may be null when n is 0.
    return ok && (n == 0 || w.AddBuf(p, n));
}
bool PutBlob(CCommPack& w, const tag_st_buf& b, int width) { return PutBlob(w, b.pData, b.dwLen, width); }
bool PutText(CCommPack& w, const tag_st_str& s, int width) { return PutBlob(w, s.pStr, s.dwLen, width); }

// An empty blob counts as success. The Clear makes sure out does not keep an older value then;
// when the length cannot be read, out is left unchanged.
bool GetBlob(CCommPack& r, tag_st_buf& out, int width) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!r.GetLenBufPtr(p, n, WidthCode(width), true)) return false;
    out.Clear();
    return n == 0 || out.Assign(p, int(n));
}

}  // namespace

// An empty text is a success that leaves out untouched, unlike GetBlob, so out should come in
// empty, as it does in a newly made record.
bool COfflineFileTextReader::Read(CCmdCodecCommon& codec, CCommPack& r, tag_st_stru16& out) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!r.GetLenBufPtr(p, n, 2, true)) return false;
    if (n) codec.Text8ToU16(p, n, out);
    return true;
}

// ---- upload (sub-commands 6, 1, 2) ----

bool COfflineFileUploadCodec::EncodeBody() {
    const tag_pt_offlinefile_base_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // The sub-command byte leads all three bodies and picks the layout of what follows.
    if (!w.AddByte(q.cSubCmd)) return false;
    switch (q.cSubCmd) {
    case OFFLINEFILE_SUB_GET_SIG:
        return w.AddDWord(q.dwPeerUin, true) && w.AddDWord(0, true) && w.AddDWord(0, true);
    case OFFLINEFILE_SUB_UPLOAD:
        // The signature and the MD5 each fill two fields in a row. Name and path have two-byte
        // lengths, so a text of more than 65535 bytes fails the whole encode.
        return w.AddDWord(0, true) && PutBlob(w, q.bufSig, 2) && PutBlob(w, q.bufSig, 2) && w.AddWord(0, true) &&
               w.AddDWord(q.dwFileSize, true) && PutText(w, q.strFileName, 2) && PutBlob(w, q.bufMD5, 1) &&
               PutBlob(w, q.bufMD5, 1) && PutText(w, q.strFullPath, 2);
    case OFFLINEFILE_SUB_SET_STAT:
        return w.AddByte(q.cWho) && w.AddDWord(q.dwPeerUin, true) && PutBlob(w, q.bufUUID, 2);
    default:
        return false;
    }
}

// The layout follows the sub-command byte in the reply, so the request is not needed here.
// Sub-command and result come first whatever the outcome.
bool COfflineFileUploadCodec::DecodeBody(tag_pt_offlinefile_base_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_offlinefile_base_rs& s = *m_pRs;
    auto text = [&](tag_st_stru16& out) { return COfflineFileTextReader::Read(*this, r, out); };
    bool ok = r.GetByte(s.cSubCmd) && r.GetDWord(s.dwResult, true);
    // The further fields are read only for result 0. A refusal needs at least two bytes left for
    // the length of its text, and a text that cannot be read does not clear ok: the caller still
    // gets the record with its dwResult.
    if (ok && s.dwResult == 0) {
        switch (s.cSubCmd) {
        case OFFLINEFILE_SUB_GET_SIG:
            ok = GetBlob(r, s.bufSig, 4);
            break;
        case OFFLINEFILE_SUB_UPLOAD:
            ok = text(s.strMsg);
            // Once ok is false the remaining reads are skipped, so the loop can run to its end.
            for (uint32_t& v : s.dwValues) ok = ok && r.GetDWord(v, true);
            ok = ok && r.GetDWord(s.dwServerIP, true) && r.GetWord(s.wServerPort, true) && GetBlob(r, s.bufUUID, 2) &&
                 GetBlob(r, s.bufUKey, 2) && r.GetByte(s.cFileExists) && r.GetDWord(s.dwBlockSize, true);
            break;
        case OFFLINEFILE_SUB_SET_STAT:
            ok = text(s.strMsg);
            break;
        // An unknown sub-command is not an error here; the record then carries only the
        // sub-command and the result.
        default:
            break;
        }
    } else if (ok && r.GetBufferByteLeft() >= 2) {
        // A refusal may say why.
        text(s.strMsg);
    }
    if (!ok) BrokenCodec();
    return ok;
}

// ---- the receiver's set stats ----

bool COfflineFileSetStatsCodec::EncodeBody() {
    const tag_pt_offlinefile_setstats_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    return w.AddByte(OFFLINEFILE_SUB_SET_STAT) && w.AddByte(q.cWho) && w.AddDWord(q.dwSenderUin, true) &&
           PutBlob(w, q.bufUUID, 2);
}

bool COfflineFileSetStatsCodec::DecodeBody(tag_pt_offlinefile_setstats_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_offlinefile_setstats_rs& s = *m_pRs;
    // Unlike in the upload reply, the text field must be present whatever the result says; an
    // empty one is enough.
    bool ok = r.GetByte(s.cSubCmd) && r.GetDWord(s.dwResult, true) && COfflineFileTextReader::Read(*this, r, s.strMsg);
    if (!ok) BrokenCodec();
    return ok;
}

// ---- query ----

tag_pt_offlinefile_query_rs::~tag_pt_offlinefile_query_rs() {
    // Drops the one reference the reply holds on each file. Whoever keeps a file longer must add a
    // reference before the reply goes.
    for (auto* f : files) f->UnlockRelease();
}

bool COfflineFileQueryCodec::EncodeBody() {
    const tag_pt_offlinefile_query_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    // A query by UUID sends start 0 whatever wStart holds, and a list query sends an empty UUID
    // whatever bufUUID holds.
    bool byUuid = q.cKind == OFFLINEFILE_QUERY_UUID;
    return w.AddByte(OFFLINEFILE_SUB_QUERY) && w.AddByte(q.cKind) && w.AddWord(0, true) &&
           w.AddWord(byUuid ? 0 : q.wStart, true) && w.AddWord(q.wCount, true) &&
           PutBlob(w, byUuid ? q.bufUUID : tag_st_buf(), 2);
}

bool COfflineFileQueryCodec::DecodeBody(tag_pt_offlinefile_query_rq*) {
    CCommPack& r = *m_pReader;
    tag_pt_offlinefile_query_rs& s = *m_pRs;
    bool ok = r.GetByte(s.cSubCmd) && r.GetDWord(s.dwResult, true) && COfflineFileTextReader::Read(*this, r, s.strMsg) &&
              r.GetByte(s.cKind);
    for (uint16_t& v : s.wValues) ok = ok && r.GetWord(v, true);
    ok = ok && r.GetByte(s.cEndOfList);
    // The reply carries no file count that this loop uses: files are read until the bytes run out,
    // one fails to parse or the limit is reached.
    while (ok && s.dwResult == 0 && r.GetBufferByteLeft() > 0 && s.files.size() < kMaxFilesPerReply) {
        auto* f = tag_pt_offline_query_file_info::CreateInstance();
        // Listed before its fields are read, so the reply's destructor releases it even when the
        // data breaks off halfway.
        s.files.push_back(f);
        ok = r.GetDWord(f->dwSenderUin, true) && GetBlob(r, f->bufUUID, 2) && GetBlob(r, f->bufRKey, 2) &&
             GetBlob(r, f->bufMD5, 1) && GetBlob(r, f->bufKey2, 1) && COfflineFileTextReader::Read(*this, r, f->strFileName) &&
             r.GetByte(f->cFlag) && r.GetDWord(f->dwFileSize, true) && r.GetDWord(f->dwServerIP, true) &&
             r.GetWord(f->wServerPort, true) && r.GetDWord(f->dwValue1, true) && r.GetDWord(f->dwValue2, true);
    }
    if (!ok) BrokenCodec();
    return ok;
}

// ---- CC 169 ----

bool COfflineFileCcMsgCodec::EncodeBody() {
    const tag_pt_offline_upload_ccmsg_rq& q = *m_pRq;
    CCommPack& w = *m_pWriter;
    if (!w.AddByte(q.cSubCmd) || !w.AddByte(q.cStatus)) return false;
    // Sub-command 2 has a layout of its own; every other value takes the one with the UUID.
    // DecodeBody makes the same choice.
    if (q.cSubCmd == 2) {
        tag_st_str name(q.strFileName);
        return PutText(w, name, 2) && w.AddDWord(q.dwFileSize, true) && w.AddDWord(q.dwSizeHigh, true) &&
               PutBlob(w, q.bufValue4, 2);
    }
    return PutBlob(w, q.bufValue, 2) && PutBlob(w, q.bufUUID, 1) && PutBlob(w, q.bufValue2, 2) &&
           PutBlob(w, q.bufValue3, 4);
}

bool COfflineFileCcMsgCodec::DecodeBody(tag_pt_offline_upload_ccmsg_rq*) {
    CCommPack& r = *m_pReader;
    // Request and reply are the same record type, so a received notice is read into the type that
    // SendCCNotice encodes.
    tag_pt_offline_upload_ccmsg_rq& s = *m_pRs;
    bool ok = r.GetByte(s.cSubCmd) && r.GetByte(s.cStatus);
    if (ok && s.cSubCmd == 2) {
        ok = COfflineFileTextReader::Read(*this, r, s.strFileName) && r.GetDWord(s.dwFileSize, true) && r.GetDWord(s.dwSizeHigh, true) && GetBlob(r, s.bufValue4, 2);
    } else if (ok) {
        ok = GetBlob(r, s.bufValue, 2) && GetBlob(r, s.bufUUID, 1) && GetBlob(r, s.bufValue2, 2) &&
             GetBlob(r, s.bufValue3, 4);
    }
    if (!ok) BrokenCodec();
    return ok;
}

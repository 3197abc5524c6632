/*
 * Obtains the key that msg.db is opened with, through one server exchange for each CodeDB call.
 * GetMsgDbKeyMaterial decides the case: a file made anew yields a fresh random key to be sealed, a
 * sealed one yields the bytes in its header to be unsealed. CodeDB sends them, and OnReply and
 * OnTimeOut pass the outcome to the owner. ApplyReply then needs both request and reply to give
 * the plain key. In the sealing case it is also what fills the header, so an exchange cut short
 * leaves an empty key field that the next call recognises.
 */
#include "engine/signin/msgdbkey.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/components.h"
#include "engine/core/corecheck.h"
#include "engine/core/identity.h"
#include "engine/net/csprocessor.h"

namespace {

constexpr const char* kModule = "CMsgSealCrypto";

// Size of msg.db, -1 when it cannot be read.
int64_t MsgDbFileSize() {
    tag_st_stru16 path;
    if (!DBVerHelper::GetDbFilePath(kDbFileMsg, path)) return -1;
    FILE* fp = FOpenUTF8(str_utf8(path).c_str(), "rb");
    if (!fp) return -1;
    int64_t n = GetFileSize(fp);
    std::fclose(fp);
    return n;
}

// Overwrites the bytes before letting go of them, as the buffer may hold the plain key.
void Wipe(tag_st_buf& b) {
    if (b.pData) std::memset(b.pData, 0, b.dwLen);
    b.Clear();
}

}  // namespace

CMsgSealCrypto* CMsgSealCrypto::GetInstance() {
    static CMsgSealCrypto* instance = new CMsgSealCrypto();
    return instance;
}

// A size of -1 (file not readable) leaves the decision to the material's length alone. With
// material of an acceptable length, a file of 128 bytes counts as never sealed and one of 129
// bytes does not.
bool CMsgSealCrypto::IsNeverSealed(const tag_st_buf& material, int64_t fileSize) {
    // A seal always leaves the version byte and at least one sealed byte,
    // and never more than the header holds.
    if (material.dwLen < 2 || material.dwLen > kDbMaxKeyMaterial) return true;
    // The database image is written only after the seal: a bare header never got one.
    return fileSize >= 0 && fileSize <= int64_t(kMsgDbHeaderLen);
}

bool CMsgSealCrypto::NewSealedFile(tag_st_buf& out) {
    // The header's key field is empty from the start (written and synced with
    // the rest of the header), so that a seal cut short is recognised at the
    // next sign-in.
    if (!DBVerHelper::CreateDbFileWithKey(kDbFileMsg, tag_st_buf())) {
        IMLog(1, kModule, "create MdgDb faild!and return -1");
        return false;
    }
    // From here until ApplyReply writes the sealed form, the key exists only in memory. The buffer
    // is ours and must be released with free.
    uint8_t* key = NewRandomKey16();
    if (!key) {
        IMLog(1, kModule, "create MdgDb faild!and return -1");
        return false;
    }
    bool ok = SetStBuf(out, key, kMsgDbKeyLen);
    std::memset(key, 0, kMsgDbKeyLen);
    std::free(key);
    if (!ok) return false;
    IMLog(4, kModule, "create MdgDb success!and return ENCRPTY");
    return true;
}

// The cases are tested in the order missing, outdated, never sealed, unreadable; only a file that
// passes them all is kept and gives mode 2. Each of the others ends in a new file and a new key,
// or in -1.
int CMsgSealCrypto::GetMsgDbKeyMaterial(tag_st_buf& out) {
    out.Clear();
    if (!DBVerHelper::IsDbFileExist(kDbFileMsg)) {
        IMLog(4, kModule, "MdgDb is not existed, create!");
        return NewSealedFile(out) ? kMsgKeySeal : kMsgKeyFail;
    }
    uint32_t version = 0;
    // A version that cannot be read does not count as outdated: the deletion is skipped and the
    // header checks below decide.
    if (DBVerHelper::GetDbFileVersion(kDbFileMsg, version) &&
        DBVerHelper::DeleteOutdatedDbFile(kDbFileMsg, kDbOutdatedVersion)) {
        IMLog(4, kModule, "MdgDb is outdated, create!");
        return NewSealedFile(out) ? kMsgKeySeal : kMsgKeyFail;
    }
    tag_st_buf material;
    const bool read = DBVerHelper::ReadDbFileKey(kDbFileMsg, material);
    const int64_t size = MsgDbFileSize();
    // A key field that does not even read from a bare header was never written either.
    if ((read && IsNeverSealed(material, size)) || (!read && size >= 0 && size <= int64_t(kMsgDbHeaderLen))) {
        IMLog(2, kModule, "MdgDb header was never sealed, create! len[%u] size[%lld]", unsigned(material.dwLen),
              (long long)size);
        if (!DBVerHelper::DeleteOutdatedDbFile(kDbFileMsg, kDbHighestVersion) && DBVerHelper::IsDbFileExist(kDbFileMsg))
            IMLog(2, kModule, "MdgDb could not be deleted, made again in place");
        return NewSealedFile(out) ? kMsgKeySeal : kMsgKeyFail;
    }
    // The file is larger than a bare header, or its size is unknown, so it may hold messages. That
    // is why it is moved aside and not deleted, and why a failed move ends the attempt before
    // anything is created over it.
    if (!read) {
        IMLog(1, kModule, "Read MdgDb key fail!");
        // Its messages cannot be unsealed again: keep the file aside and start a new one.
        if (!DBVerHelper::MoveAsideDbFile(kDbFileMsg, "bad header")) return kMsgKeyFail;
        return NewSealedFile(out) ? kMsgKeySeal : kMsgKeyFail;
    }
    const char* uin = GetLoginUinStr();
    IMLog(4, kModule, "Get Uin[%s] key len[%u]", uin ? uin : "", unsigned(material.dwLen));
    // IsNeverSealed has returned false here, so the material has at least two bytes. CodeDB relies
    // on that when it splits off the first one.
    MoveStBuf(out, material);
    return kMsgKeyUnseal;
}

bool CMsgSealCrypto::CodeDB(uint64_t uin) {
    IM_CORE_THREAD_ONLY();
    IMLog(4, kModule, "In CodeDB,Uin[%llu]", (unsigned long long)uin);
    m_u64Uin = uin;
    tag_st_buf material;
    const int mode = GetMsgDbKeyMaterial(material);
    if (mode == kMsgKeyFail) {
        IMLog(1, kModule, "Get Filekey faild!!!!");
        return false;
    }
    tag_pt_msgcrptyo_rq* rq = tag_pt_msgcrptyo_rq::CreateInstance();
    if (!rq) {
        Wipe(material);
        return false;
    }
    rq->cType = uint8_t(mode);
    rq->cFlag = 1;
    // The plain key travels in the request and is read back from there by ApplyReply, since the
    // server's reply carries only the sealed form.
    if (mode == kMsgKeySeal) {
        rq->cKeyVer = 0;
        MoveStBuf(rq->bufKey, material);
    } else {
        // Material of the bytes 05 A1 B2 gives key version 5 and the two sealed bytes A1 B2.
        rq->cKeyVer = material.pData[0];
        rq->bufKey.Assign(material.pData + 1, int(material.dwLen - 1));
    }
    Wipe(material);
    rq->wCmd = CMD_CS_SERVERSEALCRYPT;
    rq->wSeq = uint16_t(GetRandom());
    IMLog(4, kModule, "Send Codec pack to Server");
    IZRCSSender* sender = m_pSender ? m_pSender : GetCSSender();
    const bool sent = sender && sender->SendData(rq, &m_codec, this);
    IMLog(4, kModule, "Send Codec pack to Server Over and Return!");
    if (!sent) IMLog(1, kModule, "Send Codec pack refused");
    rq->UnlockRelease();
    return sent;
}

EMsgKeyReply CMsgSealCrypto::ApplyReply(const tag_pt_msgcrptyo_rq& rq, const tag_pt_msgcrptyo_rs& rs,
                                        tag_st_buf& plainKey) {
    plainKey.Clear();
    // Tested before the mode, so that a refusal is reported as kRefused even when the reply's mode
    // does not match.
    if (rs.cResult != 0) return EMsgKeyReply::kRefused;
    if (rs.cType != rq.cType) {
        IMLog(1, kModule, "reply of mode [%d] to a request of mode [%d]", int(rs.cType), int(rq.cType));
        return EMsgKeyReply::kBroken;
    }
    if (rq.cType == kMsgKeySeal) {
        // The upper bound keeps the version byte and the sealed bytes within kDbMaxKeyMaterial.
        // Longer material would be taken as never sealed at the next sign-in, and the file would
        // be made anew.
        if (rq.bufKey.dwLen != kMsgDbKeyLen || rs.bufKey.dwLen == 0 || rs.bufKey.dwLen > kMsgDbMaxSealedLen) {
            IMLog(1, kModule, "sealed key of [%u] bytes refused", unsigned(rs.bufKey.dwLen));
            return EMsgKeyReply::kBroken;
        }
        CByteBuffer material;
        if (!material.Alloc(1 + rs.bufKey.dwLen)) return EMsgKeyReply::kHeaderWriteFail;
        material.GetData()[0] = rs.cKeyVer;
        std::memcpy(material.GetData() + 1, rs.bufKey.pData, rs.bufKey.dwLen);
        tag_st_buf header;
        // The header must be written before the key is given out: a database filled under a key
        // whose sealed form was not stored could not be opened at the next sign-in.
        if (!StBufFromByteBuffer(header, material) || !DBVerHelper::WriteDbFileKey(kDbFileMsg, header))
            return EMsgKeyReply::kHeaderWriteFail;
        return CopyStBuf(plainKey, rq.bufKey) ? EMsgKeyReply::kOk : EMsgKeyReply::kHeaderWriteFail;
    }
    if (rq.cType == kMsgKeyUnseal) {
        if (rs.bufKey.dwLen != kMsgDbKeyLen) {
            IMLog(1, kModule, "plain key of [%u] bytes refused", unsigned(rs.bufKey.dwLen));
            return EMsgKeyReply::kBroken;
        }
        return CopyStBuf(plainKey, rs.bufKey) ? EMsgKeyReply::kOk : EMsgKeyReply::kBroken;
    }
    return EMsgKeyReply::kBroken;
}

// Without an owner the reply is dropped and 0 is returned.
int CMsgSealCrypto::OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) {
    IMLog(4, kModule, "recive Server Codecdb package!");
    return m_pOwner ? m_pOwner->OnReply(pRs, pRq) : 0;
}

int CMsgSealCrypto::OnTimeOut(tag_pt_cs_rq* pRq) {
    IMLog(4, kModule, "Send Codecdb package OnTimeOut!");
    return m_pOwner ? m_pOwner->OnTimeOut(pRq) : 0;
}

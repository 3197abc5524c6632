#pragma once
// The key of msg.db. The file is keyed with 16 random bytes that are never
// stored in the clear: the server seals them (command 300, mode 1) and only
// the sealed form lies in the file's header; every later sign-in has the
// server unseal that form (mode 2). Core thread only.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/core/msgqueue.h"
#include "engine/net/netsendsink.h"
#include "engine/signin/signin_codecs.h"
#include "engine/storage/dbfile.h"

class IZRCSSender;

enum EMsgKeyMode : int {
    kMsgKeyFail = -1,
    kMsgKeySeal = 1,    // a new file: the material is a fresh plain key
    kMsgKeyUnseal = 2,  // a sealed file: the material is the key version and the sealed bytes
};

constexpr uint32_t kMsgDbKeyLen = 16;
// The header holds the key version byte and at most this many sealed bytes.
constexpr uint32_t kMsgDbMaxSealedLen = kDbMaxKeyMaterial - 1;
// Bytes of the engine header in front of the database image.
constexpr uint32_t kMsgDbHeaderLen = 128;

enum class EMsgKeyReply {
    kOk,
    kRefused,          // the server's result was not 0
    kBroken,           // a length or mode in the reply that cannot be right
    kHeaderWriteFail,  // the sealed key could not be written into msg.db
};

class CMsgSealCrypto : public IZRNetSendSink {
public:
    static CMsgSealCrypto* GetInstance();

    // The receiver of the reply or time-out of the next exchange, kept as its
    // counted safe sink: an owner that is gone hears nothing, cleared or not.
    void SetOwner(IZRNetSendSink* pOwner) {
        IZRNetSendSink* safe = pOwner ? pOwner->GetSafeSink() : nullptr;
        if (safe) safe->AddRef();
        if (m_pOwner) m_pOwner->Release();
        m_pOwner = safe;
    }
    // Null sends through the engine's CS processor.
    void SetSender(IZRCSSender* pSender) { m_pSender = pSender; }

    // Picks the mode and sends command 300. True when the request went out:
    // exactly one OnReply or OnTimeOut then reaches the owner. False when no
    // key material could be had or the request was refused; nothing follows.
    bool CodeDB(uint64_t uin);

    // Mode 1 (msg.db made anew, out = 16 fresh random bytes), mode 2 (out =
    // the stored key material) or -1. A file whose header was never sealed
    // (a first seal cut short) holds nothing readable and is made anew.
    int GetMsgDbKeyMaterial(tag_st_buf& out);

    // Checks the reply to the request and gives the plain key. Mode 1 writes
    // the key version and the sealed bytes into msg.db's header first.
    static EMsgKeyReply ApplyReply(const tag_pt_msgcrptyo_rq& rq, const tag_pt_msgcrptyo_rs& rs,
                                   tag_st_buf& plainKey);

    // True when the key material read from a header of a file of this size
    // can never have come from a seal.
    static bool IsNeverSealed(const tag_st_buf& material, int64_t fileSize);

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

    uint64_t GetUin() const { return m_u64Uin; }

private:
    CMsgSealCrypto() = default;
    bool NewSealedFile(tag_st_buf& out);

    IZRNetSendSink* m_pOwner = nullptr;
    IZRCSSender* m_pSender = nullptr;
    MsgSealCryptoCodec m_codec;
    uint64_t m_u64Uin = 0;
};

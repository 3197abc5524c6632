#pragma once
// The command codec framework: the client/server request base, the generic
// push record, the codec interface and the template every command codec
// derives from (it supplies the two body routines).
#include <cstdint>

#include "engine/base/commpack.h"
#include "engine/base/log.h"
#include "engine/base/records.h"

// Base of every client/server request; its fields steer how the processor sends it.
struct tag_pt_cs_rq : tag_pt_obj {
    static tag_pt_cs_rq* CreateInstance();

    uint16_t wCmd = 0;
    // 0: the processor allocates one; a set value is used as it is.
    uint16_t wSeq = 0;
    bool bEncrypt = true;
    // Milliseconds between tries on the channel.
    uint32_t dwInterval = 8000;
    uint8_t cReserved = 1;
    // Times the packet is sent before it times out.
    uint8_t cTryTimes = 2;
    // Bytes put in front of the body, never enciphered.
    tag_st_buf bufPrefix;
    // Enciphers this request and is the first key tried on its reply.
    tag_st_buf bufKey;
    // Second key tried on the reply.
    tag_st_buf bufReplyKey;
    // Sent without being kept pending: neither reply nor time-out comes back.
    bool bNoReply = false;
};

// A server packet that matched no request, as the packet codec hands it over.
struct tag_pt_cs_svrpush : tag_pt_cs_rs {
    static tag_pt_cs_svrpush* CreateInstance();

    tag_st_buf bufBody;
};

// Encoder of one request and decoder of its reply. Records given out carry a
// reference of the caller's (release with UnlockRelease).
class IZRCmdCodec {
public:
    virtual ~IZRCmdCodec() = default;
    virtual bool Encode(tag_pt_obj* pRq, CByteBuffer& out) = 0;
    // The response is handed out even when decoding fails (false).
    virtual bool Decode(const uint8_t* pData, uint32_t dwLen, tag_pt_obj** ppRs, tag_pt_obj* pRq) = 0;
    virtual bool DecodeInto(const uint8_t* pData, uint32_t dwLen, tag_pt_obj* pRs, tag_pt_obj* pRq) = 0;
    virtual bool DecodeBuffer(const CByteBuffer& buf, tag_pt_obj** ppRs, tag_pt_obj* pRq) = 0;
};

// Non-template part of every codec: the option bytes, the ok flag and the log
// of a broken body.
class CCmdCodecCommon : public IZRCmdCodec {
public:
    // Logs the broken-codec text eleven times and clears the ok flag.
    void BrokenCodec();
    bool IsOK() const { return m_bOK != 0; }

    // 8-bit text read as UTF-8 when the third option byte is set, else as code page 936.
    bool Text8ToU16(const uint8_t* p, uint32_t n, tag_st_stru16& out) const;
    // Copies everything the reader has left into out (empty when nothing is left).
    bool ReadRestOfBody(CCommPack& reader, tag_st_buf& out);

    uint8_t m_cOpt0 = 1;
    uint8_t m_cOpt1 = 1;
    // 1: decoders read 8-bit texts as UTF-8; 0: as code page 936.
    uint8_t m_cUTF8Text = 1;
    uint8_t m_bOK = 1;

protected:
    void ResetFlags() {
        m_cOpt0 = m_cOpt1 = m_cUTF8Text = 1;
        m_bOK = 1;
    }
};

// Rq and Rs derive from tag_pt_obj and have a static CreateInstance. A
// concrete codec writes EncodeBody with m_pWriter and DecodeBody with
// m_pReader; each failing read should end in BrokenCodec().
template <class Rq, class Rs>
class CCmdCodecBase : public CCmdCodecCommon {
public:
    bool Encode(tag_pt_obj* pRq, CByteBuffer& out) override {
        Rq* rq = dynamic_cast<Rq*>(pRq);
        if (!rq) return false;
        ResetFlags();
        rq->AddRefRdLock();
        m_pRq = rq;
        m_pWriter = new CCommPack;
        if (!EncodeBody()) m_bOK = 0;
        if (m_bOK) {
            if (m_pWriter->GetWrittenLen() == 0) {
                out.Free();
            } else if (!m_pWriter->GetBufferOut(out)) {
                m_bOK = 0;
            }
        }
        delete m_pWriter;
        m_pWriter = nullptr;
        m_pRq = nullptr;
        rq->UnlockRelease();
        return m_bOK != 0;
    }

    bool Decode(const uint8_t* pData, uint32_t dwLen, tag_pt_obj** ppRs, tag_pt_obj* pRq) override {
        if (!ppRs) return false;
        *ppRs = nullptr;
        Rs* rs = Rs::CreateInstance();
        if (!rs) return false;
        bool ok = Run(pData, dwLen, rs, pRq);
        *ppRs = rs;  // the creation's reference goes to the caller
        return ok;
    }

    bool DecodeInto(const uint8_t* pData, uint32_t dwLen, tag_pt_obj* pRs, tag_pt_obj* pRq) override {
        Rs* rs = dynamic_cast<Rs*>(pRs);
        if (!rs) return false;
        return Run(pData, dwLen, rs, pRq);
    }

    bool DecodeBuffer(const CByteBuffer& buf, tag_pt_obj** ppRs, tag_pt_obj* pRq) override {
        return Decode(buf.GetData(), buf.GetLength(), ppRs, pRq);
    }

protected:
    // Writes the request's fields in protocol order (big-endian calls).
    virtual bool EncodeBody() { return true; }
    // Reads the response's fields in order; the request may be null.
    virtual bool DecodeBody(Rq* /*pRq*/) { return true; }

    Rq* m_pRq = nullptr;
    CCommPack* m_pWriter = nullptr;
    Rs* m_pRs = nullptr;
    CCommPack* m_pReader = nullptr;

private:
    bool Run(const uint8_t* pData, uint32_t dwLen, Rs* rs, tag_pt_obj* pRq) {
        ResetFlags();
        rs->AddRefRdLock();
        m_pRs = rs;
        m_pReader = new CCommPack;
        m_pReader->SetBufferIn(pData, dwLen, true);
        if (!DecodeBody(dynamic_cast<Rq*>(pRq))) m_bOK = 0;
        delete m_pReader;
        m_pReader = nullptr;
        m_pRs = nullptr;
        rs->UnlockRelease();
        return m_bOK != 0;
    }
};

// Codec of requests without body fields whose reply is kept raw.
class CRawCmdCodec : public CCmdCodecBase<tag_pt_cs_rq, tag_pt_cs_svrpush> {
protected:
    bool DecodeBody(tag_pt_cs_rq* pRq) override;
};

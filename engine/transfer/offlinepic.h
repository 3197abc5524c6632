#pragma once
// Offline pictures: pictures of buddy messages that travel through a server.
// The sender asks for an upload slot (client/server command 297,
// sub-command 1), uploads the file with a COfflineSender and only then sends
// the message, whose element now carries the server's file key and the
// size; the receiver asks for the download (sub-command 2) and fetches the
// file with a COfflineReceiver, which checks it against the digest the
// server gives before it takes its final name.
//
// The centres queue the pictures and run one job at a time each, on the core
// thread. A message with several offline pictures is sent once, when the
// last of them is done, and only when every one of them reached the server;
// otherwise its send is reported failed. A cancelled picture counts as
// failed: it is reported once, as every failure is.
//
// Server addresses of command 297 travel as four bytes in dotted order and
// are held as host-order numbers, like those of command 299.
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "engine/base/inforecords.h"
#include "engine/contacts/selfinfo.h"
#include "engine/core/msgqueue.h"
#include "engine/net/cscodec.h"
#include "engine/net/netsendsink.h"
#include "engine/transfer/offlinehttp.h"
#include "engine/transfer/picenv.h"

constexpr uint16_t CMD_CS_OFFLINEPIC = 297;

enum : uint8_t {
    OFFLINEPIC_SUB_UPLOAD = 1,
    OFFLINEPIC_SUB_DOWNLOAD = 2,
};

// Files of this size or more are not sent.
constexpr uint32_t kOfflinePicMaxSize = 20971520;

struct tag_pt_offlinepic_base_rq : tag_pt_cs_rq {
    static tag_pt_offlinepic_base_rq* CreateInstance() { return new tag_pt_offlinepic_base_rq(); }
    uint8_t cSubCmd = OFFLINEPIC_SUB_UPLOAD;
    uint32_t dwPeerUin = 0;
    uint32_t dwCounter = 0;
    // upload
    uint32_t dwMsgValue = 0;
    tag_st_buf bufSig;  // type-17 ticket
    uint32_t dwFileSize = 0;
    tag_st_buf bufMD5;
    tag_st_str strFileName;  // without folder, UTF-8
    // download
    tag_st_buf bufFileKey;
};

struct tag_pt_offlinepic_base_rs : tag_pt_cs_rs {
    static tag_pt_offlinepic_base_rs* CreateInstance() { return new tag_pt_offlinepic_base_rs(); }
    uint8_t cSubCmd = 0;
    uint32_t dwRetCode = 0;
    tag_st_buf bufText;  // upload: the file key on the server; download: the reason
    uint32_t dwServerIP = 0;  // host order
    uint16_t wServerPort = 0;
    tag_st_buf bufSecondKey;  // download: the file's digest
    tag_st_buf bufKey;        // the upload or download key
    uint8_t cFileExist = 0;   // upload
    uint32_t dwUploadValue = 0;  // upload: the block size for the HTTP sender
};

class COfflinePicCodec : public CCmdCodecBase<tag_pt_offlinepic_base_rq, tag_pt_offlinepic_base_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_offlinepic_base_rq* pRq) override;
};

// Result codes of the jobs (the HTTP results map onto the others).
enum : uint32_t {
    OFFLINEPIC_OK = 0,
    OFFLINEPIC_EXISTS = 1,
    OFFLINEPIC_MISSING = 2,
    OFFLINEPIC_FILE = 3,
    OFFLINEPIC_RECV_REFUSED = 5,
    OFFLINEPIC_SEND_REFUSED = 6,
    OFFLINEPIC_RECV_TIMEOUT = 6,
    OFFLINEPIC_TIMEOUT = 7,  // the upload request timed out or could not be sent
    OFFLINEPIC_HTTP_NOT_STARTED = 13,
    OFFLINEPIC_RECV_NOT_SENT = 15,
};
uint32_t OfflinePicUploadCode(uint32_t dwHttpCode);
uint32_t OfflinePicDownloadCode(uint32_t dwHttpCode);

// One picture; made by its centre as CWeakFinal, ends with one PIC_MSG_RESULT
// to the centre (data: the job's serial).
class COfflinePicJobBase : public IZRNetSendSinkSafe, public CMsgProcSafe {
public:
    ~COfflinePicJobBase() override;
    uint64_t Serial() const { return m_u64Serial; }
    void GetElement(tag_msg_elem*& pElem, ZRMSG::tagMsgPacket*& pPacket) const;

protected:
    COfflinePicJobBase(IPicTransferEnv* pEnv, CMsgProc* pCentre, tag_msg_elem_offlinepic* pElem,
                       ZRMSG::tagMsgPacket* pPacket, const char* module);
    class CHttpSink;
    CHttpSink* NewHttpSink();
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;
    virtual void OnHttpDone(uint32_t dwCode) = 0;
    // Posts the result to the centre, once.
    void Finish(uint32_t dwResult);
    bool SendCS(tag_pt_offlinepic_base_rq* pRq);

    IPicTransferEnv* m_pEnv;
    CMsgProc* m_pCentre;  // a counted safe face
    tag_msg_elem_offlinepic* m_pElem;
    ZRMSG::tagMsgPacket* m_pPacket;  // one reference
    const char* m_module;
    const uint64_t m_u64Serial;
    bool m_bFinished = false;
    COfflinePicCodec m_codec;
    std::unique_ptr<CHttpSink> m_pHttpSink;
};

class COfflinePicSendJob : public COfflinePicJobBase {
public:
    COfflinePicSendJob(IPicTransferEnv* pEnv, CMsgProc* pCentre, tag_msg_elem_offlinepic* pElem,
                       ZRMSG::tagMsgPacket* pPacket)
        : COfflinePicJobBase(pEnv, pCentre, pElem, pPacket, "OfflinePicSendJob") {}
    ~COfflinePicSendJob() override;
    // The result comes later as the centre's message (also for a failure here).
    void Start(const tag_st_buf& signature);

    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

private:
    void OnHttpDone(uint32_t dwCode) override;
    void Done(uint32_t dwResult);

    FILE* m_fp = nullptr;  // until the sender takes it
    uint32_t m_dwFileSize = 0;
    uint8_t m_md5[16] = {};
    tag_st_buf m_bufFileKey;
    std::unique_ptr<COfflineSender> m_pSender;
};

class COfflinePicRecvJob : public COfflinePicJobBase {
public:
    COfflinePicRecvJob(IPicTransferEnv* pEnv, CMsgProc* pCentre, tag_msg_elem_offlinepic* pElem,
                       ZRMSG::tagMsgPacket* pPacket)
        : COfflinePicJobBase(pEnv, pCentre, pElem, pPacket, "OfflinePicRecvJob") {}
    ~COfflinePicRecvJob() override;
    // False, nothing posted, when the request cannot go out (code 15).
    bool Start();

    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

private:
    void OnHttpDone(uint32_t dwCode) override;

    tag_st_str m_strPath;
    uint32_t m_dwSize = 0;
    std::unique_ptr<COfflineReceiver> m_pReceiver;
};

class COfflinePicSendCenter {
public:
    COfflinePicSendCenter();
    explicit COfflinePicSendCenter(IPicTransferEnv* pEnv);
    ~COfflinePicSendCenter();
    COfflinePicSendCenter(const COfflinePicSendCenter&) = delete;
    COfflinePicSendCenter& operator=(const COfflinePicSendCenter&) = delete;

    bool SendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelSendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();

    size_t QueuedCount() const;
    bool Running() const;

    class CCore;

private:
    CCore* m_pCore;
};

class COfflinePicRecvCenter {
public:
    COfflinePicRecvCenter();
    explicit COfflinePicRecvCenter(IPicTransferEnv* pEnv);
    ~COfflinePicRecvCenter();
    COfflinePicRecvCenter(const COfflinePicRecvCenter&) = delete;
    COfflinePicRecvCenter& operator=(const COfflinePicRecvCenter&) = delete;

    bool RecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelRecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();

    size_t QueuedCount() const;
    bool Running() const;

    class CCore;

private:
    CCore* m_pCore;
};

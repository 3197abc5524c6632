#pragma once
// Custom faces and online pictures of buddy messages travel client to client
// over long connections, never through a server:
//
// - COnlinePicRecvCenter fetches the pictures of received messages: a
//   CCustomfaceRecv per peer asks the peer for each file over a long
//   connection of its own and receives it with a CFileReceiver; a
//   CPictureRecv per peer takes the pictures an older peer pushes (its own
//   request, received with a CFileReceiverOriginalTcp).
// - COnlinePicSendCenter serves such requests: a CCustomfaceSend per peer
//   accepts the peer's long connection, takes its file list and sends each
//   file with a CFileSender. Only files offered to that peer in a message
//   it was sent (by the name offered) are served; a request for anything
//   else is refused.
//
// Pictures live in the info centre's picture folder under safe names; a
// received file never replaces one that is already there. Everything runs
// on the core thread; packets reach the per-peer objects on the channel's
// thread and are moved to the core thread. Log modules "CustomfaceSend",
// "CustomfaceRecv", "PictureRecv".
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/core/msgqueue.h"
#include "engine/transfer/filereceiver.h"
#include "engine/transfer/filesender.h"
#include "engine/transfer/lcnnport.h"

constexpr uint32_t kCustomFaceService = 4002;
constexpr uint32_t kPushedPicService = 4000;
// Feature keys: 15 zero bytes and the last byte.
constexpr uint8_t kCustomFaceKeyByte = 0x6B;
constexpr uint8_t kPushedPicKeyByte = 0x66;
tag_st_buf OnlinePicKey(uint8_t last);
// Peers from this client version on take the current file list.
constexpr uint16_t kFileListCurrentVersion = 2007;
// Offered names kept per peer (the oldest go first).
constexpr size_t kMaxOfferedPerPeer = 512;

// The picture path of a name from a message or a peer: the picture folder
// and the name, refused (false) for a name that is not safe.
bool OnlinePicPath(const tag_st_stru16& name, std::string& out);

// The current file list of one name, and its old form ("\b" 'B', 32 hex
// digits, the extension, "\t"); false when the name has no such form.
bool EncodeFileList(const tag_st_stru16& name, bool bCurrent, CByteBuffer& out);
// The names of a received list (both forms), at most what is there.
std::vector<std::u16string> DecodeFileList(const uint8_t* p, uint32_t n, bool bCurrent);

class CCustomfaceRecvSink {
public:
    virtual ~CCustomfaceRecvSink() = default;
    virtual void OnComplete(uint64_t uPeer, uint32_t, ZRMSG::tagMsgPacket* pMsg, tag_msg_elem* pElem,
                            bool bSuccess) = 0;
    virtual void OnProgress(uint64_t, uint32_t, ZRMSG::tagMsgPacket*, tag_msg_elem*, uint32_t, uint32_t) {}
};
using CPictureRecvSink = CCustomfaceRecvSink;

// One peer's custom faces on the sending side.
class CCustomfaceSend : public CLongConnectionSink, public CFileSenderSinkSafe, public CMsgProcSafe {
public:
    CCustomfaceSend(uint64_t uPeer, ILongCnnPort* pPort);
    ~CCustomfaceSend() override;

    void Offer(const std::u16string& name);
    bool IsOffered(const std::u16string& name) const { return m_offered.count(name) != 0; }
    void OnBeLongCnnRequest(uint32_t dwSessionId);

    void OnSessionEvent(uint64_t uPeer, uint32_t dwSessionId, uint32_t dwEvent, const tag_st_buf& data) override;
    void OnChannelEvent(uint64_t uPeer, uint32_t dwSessionId) override;
    void OnRecv(uint64_t uPeer, uint32_t dwSessionId, const tagLongCnnRecvInfo& info, const uint8_t* pData,
                uint32_t dwLen) override;
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override;

    void OnSendStart(uint64_t, uint32_t, IFileSender*) override {}
    void OnSendProgress(uint64_t, uint32_t, IFileSender*, uint64_t, uint64_t, uint64_t, uint64_t) override {}
    void OnSendComplete(uint64_t uPeer, uint32_t, IFileSender* pSender, uint32_t dwResult) override;

    size_t Pending() const { return m_names.size(); }

private:
    void OnFileList(const uint8_t* p, uint32_t n);
    void SendNext();
    // Closes the session: the requester fails at once instead of waiting.
    void Refuse(const char* why);

    uint64_t m_uPeer;
    ILongCnnPort* m_pPort;
    uint32_t m_dwSessionId = 0;
    uint16_t m_wClientVer = 0;
    uint16_t m_wTransferVer = 0;
    std::deque<std::u16string> m_names;
    std::set<std::u16string> m_offered;
    std::deque<std::u16string> m_offerOrder;
    std::mutex m_fwdMu;  // the sender the channel's thread forwards to
    std::unique_ptr<CFileSender> m_pSender;
};

// One peer's custom faces on the receiving side, one element at a time.
class CCustomfaceRecv : public CTimerSinkSafe,
                        public CLongConnectionSink,
                        public CFileReceiverSinkSafe,
                        public CMsgProcSafe {
public:
    enum : uint32_t {
        TIMER_ID_WAIT_ACCEPT = 1,
        TIMER_ID_WAIT_FILE_REQUEST = 2,
        TIMER_ID_TRANSFERTIMEOUT = 3,
        TIMER_ID_RECVPKTIMEOUT = 4,
        TIMER_ID_IDLE_CLOSELONGCNN = 5,
    };
    static constexpr uint32_t kWaitAcceptMs = 60000;
    static constexpr uint32_t kWaitRequestMs = 60000;
    static constexpr uint32_t kTransferMs = 300000;
    static constexpr uint32_t kRecvPacketMs = 38000;
    static constexpr uint32_t kIdleCloseMs = 600000;

    CCustomfaceRecv(uint64_t uPeer, CCustomfaceRecvSink* pSink, ILongCnnPort* pPort);
    ~CCustomfaceRecv() override;

    void Add(ZRMSG::tagMsgPacket* pMsg, tag_msg_elem* pElem);
    size_t Queued() const { return m_list.size(); }
    uint32_t SessionId() const { return m_dwSessionId; }

    void OnTimer(uint32_t dwTimerId) override;
    void OnSessionEvent(uint64_t uPeer, uint32_t dwSessionId, uint32_t dwEvent, const tag_st_buf& data) override;
    void OnChannelEvent(uint64_t uPeer, uint32_t dwSessionId) override;
    void OnRecv(uint64_t uPeer, uint32_t dwSessionId, const tagLongCnnRecvInfo& info, const uint8_t* pData,
                uint32_t dwLen) override;
    void OnMsg(uint32_t, uintptr_t, uint16_t) override {}

    void OnFileRequest(uint64_t uPeer, uint32_t, IFileReceiver* pRecv, const tag_st_stru16& name, uint32_t dwSizeLow,
                       uint32_t dwSizeHigh, uint32_t, uint32_t, uint32_t) override;
    void OnRecvProgress(uint64_t uPeer, uint32_t, IFileReceiver* pRecv, uint64_t, uint64_t, uint64_t,
                        uint64_t) override;
    void OnRecvComplete(uint64_t uPeer, uint32_t, IFileReceiver* pRecv, uint32_t dwResult) override;

private:
    struct Item {
        ZRMSG::tagMsgPacket* pMsg;
        tag_msg_elem* pElem;
        std::string path;  // empty: the name is not safe
        tag_st_stru16 name;
    };
    void Next();
    bool StartRecv();
    void Complete(bool bSuccess);
    void KillTimers();

    uint64_t m_uPeer;
    // Owned by COnlinePicRecvCenter, which outlives it: the centre holds this
    // object in m_faces and destroys it first thing in its own destructor.
    // Called only synchronously from this object's own callbacks (timers,
    // messages, the receiver's reports), which reach nothing once it is gone.
    CCustomfaceRecvSink* m_pSink;
    ILongCnnPort* m_pPort;
    uint32_t m_dwSessionId = 0;
    std::deque<Item> m_list;
    bool m_bWorking = false;
    std::mutex m_fwdMu;  // the receiver the channel's thread forwards to
    std::unique_ptr<CFileReceiver> m_pRecv;
};

// One peer's pushed pictures (older peers).
class CPictureRecv : public CTimerSinkSafe, public CFileReceiverSinkSafe {
public:
    static constexpr uint32_t kTimerId = 1;
    static constexpr uint32_t kTimerMs = 60000;
    static constexpr int64_t kMaxWaitSeconds = 60;

    CPictureRecv(uint64_t uPeer, CPictureRecvSink* pSink, ILongCnnPort* pPort);
    ~CPictureRecv() override;

    void OnBeLongCnnRequest(uint32_t dwSessionId, tag_pt_pc_longcnn* pRequest);
    void Add(ZRMSG::tagMsgPacket* pMsg, tag_msg_elem* pElem);
    void OnTimer(uint32_t dwTimerId) override;

    void OnFileRequest(uint64_t uPeer, uint32_t, IFileReceiver* pRecv, const tag_st_stru16& name, uint32_t, uint32_t,
                       uint32_t, uint32_t, uint32_t) override;
    void OnRecvProgress(uint64_t, uint32_t, IFileReceiver*, uint64_t, uint64_t, uint64_t, uint64_t) override;
    void OnRecvComplete(uint64_t uPeer, uint32_t, IFileReceiver* pRecv, uint32_t dwResult) override;

    size_t Waiting() const { return m_waiting.size(); }

private:
    struct Item {
        ZRMSG::tagMsgPacket* pMsg = nullptr;
        tag_msg_elem* pElem = nullptr;
        std::string path;
        int64_t since = 0;
    };
    void CompleteCurrent(bool bSuccess);
    void Report(Item& it, bool bSuccess);
    bool TakeWaiting(const std::string& path);

    uint64_t m_uPeer;
    // Owned by COnlinePicRecvCenter, which outlives it: held in m_pictures and
    // destroyed first thing in the centre's destructor; called only from this
    // object's own callbacks, synchronously.
    CPictureRecvSink* m_pSink;
    ILongCnnPort* m_pPort;
    uint32_t m_dwSessionId = 0;
    Item m_current;
    std::string m_strPending;
    std::deque<Item> m_waiting;
    std::unique_ptr<CFileReceiverOriginalTcp> m_pRecv;
};

class COnlinePicSendCenter : public CLongConnectionBeRequestSink {
public:
    explicit COnlinePicSendCenter(ILongCnnPort* pPort = nullptr);
    ~COnlinePicSendCenter() override;
    COnlinePicSendCenter(const COnlinePicSendCenter&) = delete;
    COnlinePicSendCenter& operator=(const COnlinePicSendCenter&) = delete;

    // The custom faces and online pictures of a buddy message being sent
    // become files the peer may ask for.
    void OfferMsg(ZRMSG::tagMsgPacket* pPacket);
    void OnBeLongCnnRequest(const tag_st_buf& key, uint64_t uPeer, uint32_t dwSessionId, tag_pt_pc_longcnn* pRequest,
                            uint8_t& cAccepted) override;
    bool CancelAll() { return true; }
    CCustomfaceSend* Peer(uint64_t uPeer);

private:
    ILongCnnPort* m_pPort;
    std::map<uint64_t, std::unique_ptr<CCustomfaceSend>> m_peers;
};

class COnlinePicRecvCenter : public CCustomfaceRecvSink, public CLongConnectionBeRequestSink {
public:
    explicit COnlinePicRecvCenter(ILongCnnPort* pPort = nullptr);
    ~COnlinePicRecvCenter() override;
    COnlinePicRecvCenter(const COnlinePicRecvCenter&) = delete;
    COnlinePicRecvCenter& operator=(const COnlinePicRecvCenter&) = delete;

    bool RecvPic(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    // Stops nothing.
    bool CancelRecvPic(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    bool CancelAll() { return true; }

    void OnComplete(uint64_t uPeer, uint32_t, ZRMSG::tagMsgPacket* pMsg, tag_msg_elem* pElem, bool bSuccess) override;
    void OnBeLongCnnRequest(const tag_st_buf& key, uint64_t uPeer, uint32_t dwSessionId, tag_pt_pc_longcnn* pRequest,
                            uint8_t& cAccepted) override;

    CCustomfaceRecv* Customface(uint64_t uPeer);
    CPictureRecv* Picture(uint64_t uPeer);

private:
    ILongCnnPort* m_pPort;
    std::map<uint64_t, std::unique_ptr<CCustomfaceRecv>> m_faces;
    std::map<uint64_t, std::unique_ptr<CPictureRecv>> m_pictures;
};

// The engine's send centre (the first one made), told of every message the
// engine sends; nothing happens before one exists.
void OfferOnlinePics(ZRMSG::tagMsgPacket* pPacket);

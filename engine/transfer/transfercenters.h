#pragma once
// The transfer centres and managers as the engine's other components use
// them: picture, group-picture and voice-clip senders and receivers, offline
// files and head pictures. The HTTP and long-connection carriers they drive
// come with the transfers; until then nothing can be moved, so every start
// is refused (false, logged) and a cancel finds nothing to stop. The
// offline-file manager is in offlinefile.h.
#include <cstdint>
#include <set>

#include "engine/base/inforecords.h"
#include "engine/contacts/contactsiface.h"
#include "engine/transfer/offlinefile.h"

#define CAMVALE_TRANSFER_CENTRE_BASICS(Name) \
    Name();                                  \
    ~Name();                                 \
    Name(const Name&) = delete;              \
    Name& operator=(const Name&) = delete;

class COfflinePicSendCenter {
public:
    CAMVALE_TRANSFER_CENTRE_BASICS(COfflinePicSendCenter)
    bool SendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelSendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();
};

class COfflinePicRecvCenter {
public:
    CAMVALE_TRANSFER_CENTRE_BASICS(COfflinePicRecvCenter)
    bool RecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelRecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();
};

class COnlinePicRecvCenter {
public:
    CAMVALE_TRANSFER_CENTRE_BASICS(COnlinePicRecvCenter)
    bool RecvPic(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    // Stops nothing.
    bool CancelRecvPic(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    bool CancelAll();
};

class COnlinePicSendCenter {
public:
    CAMVALE_TRANSFER_CENTRE_BASICS(COnlinePicSendCenter)
    bool CancelAll();
};

class CGroupPicRecvCenter {
public:
    CAMVALE_TRANSFER_CENTRE_BASICS(CGroupPicRecvCenter)
    bool RecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelRecvPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();
};

class CGroupPicSendCenter {
public:
    CAMVALE_TRANSFER_CENTRE_BASICS(CGroupPicSendCenter)
    bool SendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelSendPic(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();
};

class CPushToTalkSendCenter {
public:
    CAMVALE_TRANSFER_CENTRE_BASICS(CPushToTalkSendCenter)
    bool SendTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelSendTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();
};

class CPushToTalkRecvCenter {
public:
    CAMVALE_TRANSFER_CENTRE_BASICS(CPushToTalkRecvCenter)
    bool RecvTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    bool CancelRecvTalk(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket);
    void CancelAll();
};

#undef CAMVALE_TRANSFER_CENTRE_BASICS

// Asks for users' head pictures, at most two downloads at a time, the
// others waiting by priority.
class CHeadPicPullCenter : public IHeadPicPuller {
public:
    static constexpr size_t kMaxDownloads = 2;

    CHeadPicPullCenter() = default;
    CHeadPicPullCenter(const CHeadPicPullCenter&) = delete;
    CHeadPicPullCenter& operator=(const CHeadPicPullCenter&) = delete;

    // Priority 1 waits before 0. A uin being downloaded is not asked again.
    void PullHeadPic(uint64_t uUin, uint8_t cPriority) override;

    bool IsDownloading(uint64_t uUin) const { return m_downloading.count(uUin) != 0; }
    bool IsWaiting(uint64_t uUin, uint8_t cPriority) const {
        return (cPriority ? m_waitHigh : m_waitLow).count(uUin) != 0;
    }
    size_t WaitingCount() const { return m_waitHigh.size() + m_waitLow.size(); }

private:
    // Starts a download when a downloader is free; none exists yet.
    bool StartDownload(uint64_t uUin);

    std::set<uint64_t> m_downloading;
    std::set<uint64_t> m_waitHigh;
    std::set<uint64_t> m_waitLow;
};

// Made on first use, never deleted.
CHeadPicPullCenter* GetHeadPicPullCenter();

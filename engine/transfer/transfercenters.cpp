#include "engine/transfer/transfercenters.h"

#include "engine/base/log.h"

namespace {

bool NotAvailable(const char* module, const char* what) {
    IMLog(1, module, "%s fail: no transfer carrier", what);
    return false;
}

bool NothingToCancel(const char* module, const char* what) {
    IMLog(2, module, "%s: no such job", what);
    return false;
}

}  // namespace

#define CAMVALE_TRANSFER_CENTRE_LIFE(Name) \
    Name::Name() = default;                \
    Name::~Name() = default;

CAMVALE_TRANSFER_CENTRE_LIFE(COfflinePicSendCenter)
CAMVALE_TRANSFER_CENTRE_LIFE(COfflinePicRecvCenter)
CAMVALE_TRANSFER_CENTRE_LIFE(COnlinePicRecvCenter)
CAMVALE_TRANSFER_CENTRE_LIFE(COnlinePicSendCenter)
CAMVALE_TRANSFER_CENTRE_LIFE(CGroupPicRecvCenter)
CAMVALE_TRANSFER_CENTRE_LIFE(CGroupPicSendCenter)
CAMVALE_TRANSFER_CENTRE_LIFE(CPushToTalkSendCenter)
CAMVALE_TRANSFER_CENTRE_LIFE(CPushToTalkRecvCenter)

#undef CAMVALE_TRANSFER_CENTRE_LIFE

bool COfflinePicSendCenter::SendPic(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NotAvailable("OfflinePicSend", "SendPic");
}
bool COfflinePicSendCenter::CancelSendPic(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NothingToCancel("OfflinePicSend", "CancelSendPic");
}
void COfflinePicSendCenter::CancelAll() {}

bool COfflinePicRecvCenter::RecvPic(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NotAvailable("OfflinePicRecv", "RecvPic");
}
bool COfflinePicRecvCenter::CancelRecvPic(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NothingToCancel("OfflinePicRecv", "CancelRecvPic");
}
void COfflinePicRecvCenter::CancelAll() {}

bool COnlinePicRecvCenter::RecvPic(ZRMSG::tagMsgPacket*, tag_msg_elem*) {
    return NotAvailable("OnlinePicRecv", "RecvPic");
}
bool COnlinePicRecvCenter::CancelRecvPic(ZRMSG::tagMsgPacket*, tag_msg_elem*) { return true; }
bool COnlinePicRecvCenter::CancelAll() { return true; }

bool COnlinePicSendCenter::CancelAll() { return true; }

bool CGroupPicRecvCenter::RecvPic(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NotAvailable("GroupPicRecv", "RecvPic");
}
bool CGroupPicRecvCenter::CancelRecvPic(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NothingToCancel("GroupPicRecv", "CancelRecvPic");
}
void CGroupPicRecvCenter::CancelAll() {}

bool CGroupPicSendCenter::SendPic(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NotAvailable("GroupPicSend", "SendPic");
}
bool CGroupPicSendCenter::CancelSendPic(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NothingToCancel("GroupPicSend", "CancelSendPic");
}
void CGroupPicSendCenter::CancelAll() {}

bool CPushToTalkSendCenter::SendTalk(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NotAvailable("PushToTalkSend", "SendTalk");
}
bool CPushToTalkSendCenter::CancelSendTalk(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NothingToCancel("PushToTalkSend", "CancelSendTalk");
}
void CPushToTalkSendCenter::CancelAll() {}

bool CPushToTalkRecvCenter::RecvTalk(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NotAvailable("PushToTalkRecv", "RecvTalk");
}
bool CPushToTalkRecvCenter::CancelRecvTalk(tag_msg_elem*, ZRMSG::tagMsgPacket*) {
    return NothingToCancel("PushToTalkRecv", "CancelRecvTalk");
}
void CPushToTalkRecvCenter::CancelAll() {}

// ---- head pictures ----

void CHeadPicPullCenter::PullHeadPic(uint64_t uUin, uint8_t cPriority) {
    if (m_downloading.count(uUin)) {
        IMLog(3, "HeadPicPull", "Uin[%u] is downloading,unneed to pull again....", unsigned(uUin));
        return;
    }
    if (m_waitHigh.empty() && m_waitLow.empty() && m_downloading.size() < kMaxDownloads && StartDownload(uUin))
        return;
    if (cPriority) {
        m_waitHigh.insert(uUin);
        m_waitLow.erase(uUin);
    } else {
        m_waitLow.insert(uUin);
        m_waitHigh.erase(uUin);
    }
}

bool CHeadPicPullCenter::StartDownload(uint64_t) { return false; }

CHeadPicPullCenter* GetHeadPicPullCenter() {
    static CHeadPicPullCenter* center = new CHeadPicPullCenter;
    return center;
}

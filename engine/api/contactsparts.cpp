/*
 * Connects the engine to the contacts layer in two directions. Buddy requests go through a face
 * without state of its own to the remarks, the buddy engine or the media dispatcher. The
 * dispatcher in turn reaches the transfer centres through small adapters, which give centres with
 * differing method names and argument orders one common interface. StartContacts makes the set of
 * adapters once and hands the dispatcher pointers into it, so the set has to outlive their use.
 */
#include "engine/api/contactsparts.h"

#include "engine/contacts/ascenter.h"
#include "engine/contacts/buddyengine.h"
#include "engine/contacts/imagetf.h"
#include "engine/contacts/remark.h"
#include "engine/transfer/transfercenters.h"

namespace {

class CBuddiesPart : public IIMEngineBuddies {
public:
    bool SetUserRemark(uint64_t uUin, const tag_st_stru16& remark) override {
        return GetRemark()->SetRemark(uUin, remark);
    }
    bool UpdateAUserRemark(uint64_t uUin) override { return GetRemark()->UpdateOneRemark(uUin); }
    bool SetUserHeadInfo(uint64_t uUin, const tag_st_stru16& path, uint32_t dwFlag) override {
        return GetBuddyEngine()->SetUserHeadInfo(uUin, path, dwFlag);
    }
    bool UpdateABuddyDetailInfo(uint64_t uUin) override { return GetBuddyEngine()->UpdateDetailInfo(uUin); }
    bool UpdateBlackList() override { return GetBuddyEngine()->UpdateBlackList(1); }
    bool UpdateReverseBuddyList() override { return GetBuddyEngine()->UpdateReverseBuddyList(1); }
    // The three file requests keep the dispatcher's packet-first order; the centres' faces below
    // take the element first.
    bool RecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) override {
        return GetImageTF()->RecvFile(pPacket, pElem);
    }
    bool CancelFileTransfer(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) override {
        return GetImageTF()->CancelFileTransfer(pPacket, pElem);
    }
    bool RefuseRecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) override {
        return GetImageTF()->RefuseRecvFile(pPacket, pElem);
    }
};

// A receive centre of the transfer layer behind the dispatcher's face.
template <class C, bool (C::*Start)(tag_msg_elem*, ZRMSG::tagMsgPacket*),
          bool (C::*Cancel)(tag_msg_elem*, ZRMSG::tagMsgPacket*)>
class CRecvCentre : public IMediaRecvCentre {
public:
    bool Recv(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override { return (m_centre.*Start)(e, p); }
    bool CancelRecv(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override { return (m_centre.*Cancel)(e, p); }
    void CancelAll() override { m_centre.CancelAll(); }

private:
    C m_centre;
};

// The sending twin of CRecvCentre. Start and Cancel are template arguments, so a method that does
// not take (element, packet) and return bool does not compile here; such a centre needs a
// hand-written adapter like COnlinePicRecv.
template <class C, bool (C::*Start)(tag_msg_elem*, ZRMSG::tagMsgPacket*),
          bool (C::*Cancel)(tag_msg_elem*, ZRMSG::tagMsgPacket*)>
class CSendCentre : public IMediaSendCentre {
public:
    bool Send(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override { return (m_centre.*Start)(e, p); }
    bool CancelSend(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override { return (m_centre.*Cancel)(e, p); }
    void CancelAll() override { m_centre.CancelAll(); }

private:
    C m_centre;
};

// The online-picture centres take the packet first; their sender uploads nothing.
class COnlinePicRecv : public IMediaRecvCentre {
public:
    // The pointers change places here: the face gives element then packet, RecvPic wants packet
    // then element.
    bool Recv(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override { return m_centre.RecvPic(p, e); }
    bool CancelRecv(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override { return m_centre.CancelRecvPic(p, e); }
    void CancelAll() override { m_centre.CancelAll(); }

private:
    COnlinePicRecvCenter m_centre;
};

// Send answers false and CancelSend true whatever they are given, so a caller sees a send that did
// not start and a cancel that succeeded. The centre is held only for CancelAll.
class COnlinePicSend : public IMediaSendCentre {
public:
    bool Send(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return false; }
    bool CancelSend(tag_msg_elem*, ZRMSG::tagMsgPacket*) override { return true; }
    void CancelAll() override { m_centre.CancelAll(); }

private:
    COnlinePicSendCenter m_centre;
};

// Unlike the picture adapters it holds no centre; each call asks GetOfflineFileMgr for the
// manager, so making this adapter does not touch it.
class COfflineFiles : public IOfflineFileCentre {
public:
    // SendOfflineFile alone takes the packet first; the manager's other transfer calls here take
    // the element first.
    bool SendFile(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override { return GetOfflineFileMgr()->SendOfflineFile(p, e); }
    bool ListWaiting() override { return GetOfflineFileMgr()->ListAtSignIn(); }
    bool RecvFile(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override { return GetOfflineFileMgr()->RecvFile(e, p); }
    bool CancelSendFile(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override {
        return GetOfflineFileMgr()->CancelSendFile(e, p);
    }
    bool CancelRecvFile(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override {
        return GetOfflineFileMgr()->CancelRecvFile(e, p);
    }
    bool RefuseRecvFile(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) override {
        return GetOfflineFileMgr()->RefuseRecvFile(e, p);
    }
};

// The centres, made in the dispatcher's order; they live for the process.
struct CMediaCentres {
    CSendCentre<COfflinePicSendCenter, &COfflinePicSendCenter::SendPic, &COfflinePicSendCenter::CancelSendPic>
        offlinePicSend;
    CRecvCentre<COfflinePicRecvCenter, &COfflinePicRecvCenter::RecvPic, &COfflinePicRecvCenter::CancelRecvPic>
        offlinePicRecv;
    COnlinePicRecv onlinePicRecv;
    COnlinePicSend onlinePicSend;
    CRecvCentre<CGroupPicRecvCenter, &CGroupPicRecvCenter::RecvPic, &CGroupPicRecvCenter::CancelRecvPic> groupPicRecv;
    CSendCentre<CGroupPicSendCenter, &CGroupPicSendCenter::SendPic, &CGroupPicSendCenter::CancelSendPic> groupPicSend;
    CTalkSendCentreFace talkSend;
    CTalkRecvCentreFace talkRecv;
    COfflineFiles offlineFiles;

    // The record's pointers lead to this object's own members, so a copy of the record is usable
    // only while this object exists and stays where it is.
    tag_media_centres Faces() {
        tag_media_centres c;
        c.pOfflinePicSend = &offlinePicSend;
        c.pOfflinePicRecv = &offlinePicRecv;
        c.pOnlinePicRecv = &onlinePicRecv;
        c.pOnlinePicSend = &onlinePicSend;
        c.pGroupPicRecv = &groupPicRecv;
        c.pGroupPicSend = &groupPicSend;
        c.pTalkSend = &talkSend;
        c.pTalkRecv = &talkRecv;
        c.pOfflineFile = &offlineFiles;
        return c;
    }
};

}  // namespace

IIMEngineBuddies* NewBuddiesPart() { return new CBuddiesPart; }

void StartContacts() {
    // The static pointer is set on the first call only, so a second StartContacts registers the
    // same adapters again. Nothing deletes the set.
    static CMediaCentres* centres = new CMediaCentres;
    GetImageTF()->SetCentres(centres->Faces());
    SetHeadPicPuller(GetHeadPicPullCenter());
    InitContacts();
}

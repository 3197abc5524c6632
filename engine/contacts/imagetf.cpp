/*
 * Routes the media elements of a message to the transfer centre registered for their kind, when
 * they are received, cancelled or sent. The centres sit in one shared record, m_centres, where a
 * pointer may be null, so each route tests its centre before using it. On the sending side
 * OnSendMsg runs before the message goes out and tells its caller through bHandled whether the
 * ordinary send is still needed. A free function beside the class checks a stored head picture
 * against an expected digest.
 */
#include "engine/contacts/imagetf.h"

#include "engine/base/guid.h"
#include "engine/base/log.h"
#include "engine/core/components.h"
#include "engine/storage/infocenter.h"

namespace {

constexpr const char* kModule = "ImageTF";

// RecvFile tests this first, so a text or face element is turned away without the log line about a
// missing centre.
bool IsMediaKind(uint32_t kind) {
    return kind == MSG_ELEM_PIC || kind == MSG_ELEM_OFFLINEPIC || kind == MSG_ELEM_GROUPPIC || kind == MSG_ELEM_TALK ||
           kind == MSG_ELEM_FILE;
}

// Whether the message form carries anything of the packet: texts, faces and
// pictures; base pictures, voice clips, shakes and offline files are never
// written into it.
bool CarriesAnything(const ZRMSG::tagMsgPacket& packet) {
    // One picture, text or face is enough: a file beside a text gives true at the text, while two
    // files, or an empty packet, run to the end and give false.
    for (const tag_msg_elem* e : packet.arElems)
        switch (e->dwKind) {
            case MSG_ELEM_TEXT:
            case MSG_ELEM_SYSFACE:
            case MSG_ELEM_PIC:
            case MSG_ELEM_OFFLINEPIC:
            case MSG_ELEM_GROUPPIC: return true;
            default: break;
        }
    return false;
}

}  // namespace

CImageTF* GetImageTF() {
    // Created on the first call and never deleted, so the pointer stays usable until the process
    // ends.
    static CImageTF* tf = new CImageTF();
    return tf;
}

bool CImageTF::RecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    if (!pPacket || !pElem || !IsMediaKind(pElem->dwKind)) return false;
    const tag_media_centres& c = m_centres;
    IMediaRecvCentre* centre = nullptr;
    switch (pElem->dwKind) {
        case MSG_ELEM_PIC: centre = c.pOnlinePicRecv; break;
        case MSG_ELEM_OFFLINEPIC: centre = c.pOfflinePicRecv; break;
        case MSG_ELEM_GROUPPIC: centre = c.pGroupPicRecv; break;
        case MSG_ELEM_TALK: centre = c.pTalkRecv; break;
        // The offline-file centre has an interface of its own, so this case returns directly;
        // without that centre the result is false and nothing is logged here.
        case MSG_ELEM_FILE: return c.pOfflineFile && c.pOfflineFile->RecvFile(pElem, pPacket);
        default: break;
    }
    if (!centre) {
        IMLog(1, kModule, "RecvFile kind[%u]: no transfer centre", unsigned(pElem->dwKind));
        return false;
    }
    return centre->Recv(pElem, pPacket);
}

// The packet's uins decide which side of the transfer is cancelled. With own uin 100, an offline
// picture from 200 to 100 goes to pOfflinePicRecv and one from 100 to 200 to pOfflinePicSend. A
// centre that is not registered is skipped, and the result is still true.
bool CImageTF::CancelFileTransfer(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    if (!pPacket || !pElem) return false;
    const uint64_t self = GetSelfUin();
    const tag_media_centres& c = m_centres;
    // Group messages go to the group: who sent it tells the side.
    const bool received = pElem->dwKind == MSG_ELEM_GROUPPIC ? self != pPacket->uSenderUin
                                                              : self == pPacket->uReceiverUin;
    auto recv = [&](IMediaRecvCentre* r) {
        if (r) r->CancelRecv(pElem, pPacket);
    };
    auto send = [&](IMediaSendCentre* s) {
        if (s) s->CancelSend(pElem, pPacket);
    };
    switch (pElem->dwKind) {
        // OnSendMsg starts no upload for this kind, so only the receiving side has something to
        // stop.
        case MSG_ELEM_PIC:
            if (received) recv(c.pOnlinePicRecv);
            break;
        case MSG_ELEM_OFFLINEPIC:
            received ? recv(c.pOfflinePicRecv) : send(c.pOfflinePicSend);
            break;
        case MSG_ELEM_GROUPPIC:
            received ? recv(c.pGroupPicRecv) : send(c.pGroupPicSend);
            break;
        case MSG_ELEM_TALK:
            received ? recv(c.pTalkRecv) : send(c.pTalkSend);
            break;
        case MSG_ELEM_FILE:
            if (c.pOfflineFile) {
                if (received)
                    c.pOfflineFile->CancelRecvFile(pElem, pPacket);
                else
                    c.pOfflineFile->CancelSendFile(pElem, pPacket);
            }
            break;
        default:
            break;
    }
    return true;
}

bool CImageTF::RefuseRecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    if (!pPacket || !pElem) return false;
    return m_centres.pOfflineFile && m_centres.pOfflineFile->RefuseRecvFile(pElem, pPacket);
}

// bHandled is only ever raised here, so the caller must pass it in as false. A text with one
// offline picture leaves it true, and CMsgCenter::SendMsg then does not send the packet itself.
void CImageTF::OnSendMsg(ZRMSG::tagMsgPacket* pPacket, bool& bHandled) {
    if (!pPacket) return;
    const tag_media_centres& c = m_centres;
    auto upload = [&](IMediaSendCentre* s, tag_msg_elem* e) {
        if (!s) {
            IMLog(1, kModule, "OnSendMsg kind[%u]: no transfer centre", unsigned(e->dwKind));
            return;
        }
        s->Send(e, pPacket);
        bHandled = true;
    };
    // The loop goes on after bHandled is set: three group pictures in one packet mean three Send
    // calls.
    for (tag_msg_elem* e : pPacket->arElems) {
        switch (e->dwKind) {
            case MSG_ELEM_PIC:
                if (static_cast<tag_msg_elem_pic*>(e)->dwPicType != 1)
                    IMLog(1, kModule, "OnSendMsg ,with image,not support!!!");
                break;
            case MSG_ELEM_OFFLINEPIC: upload(c.pOfflinePicSend, e); break;
            case MSG_ELEM_GROUPPIC: upload(c.pGroupPicSend, e); break;
            case MSG_ELEM_TALK: upload(c.pTalkSend, e); break;
            case MSG_ELEM_FILE:
                // The file's job uploads it, sends the receiver its notice and
                // reports its result. The message goes as well, carrying the
                // text and faces beside the file; one that would carry
                // nothing (files alone) is not sent.
                if (!c.pOfflineFile) {
                    IMLog(1, kModule, "OnSendMsg kind[%u]: no transfer centre", unsigned(e->dwKind));
                    break;
                }
                // SendFile stands first in the condition so that it runs for each file, whatever
                // else the packet holds. If it fails for a lone file, bHandled stays as it was.
                if (c.pOfflineFile->SendFile(e, pPacket) && !CarriesAnything(*pPacket)) bHandled = true;
                break;
            default: break;
        }
    }
}

bool CImageTF::ListWaitingFiles() { return m_centres.pOfflineFile && m_centres.pOfflineFile->ListWaiting(); }

void CImageTF::CancelAll() {
    const tag_media_centres& c = m_centres;
    if (c.pOfflinePicRecv) c.pOfflinePicRecv->CancelAll();
    if (c.pOfflinePicSend) c.pOfflinePicSend->CancelAll();
    if (c.pOnlinePicRecv) c.pOnlinePicRecv->CancelAll();
    if (c.pOnlinePicSend) c.pOnlinePicSend->CancelAll();
    if (c.pGroupPicRecv) c.pGroupPicRecv->CancelAll();
    if (c.pGroupPicSend) c.pGroupPicSend->CancelAll();
    if (c.pTalkSend) c.pTalkSend->CancelAll();
    if (c.pTalkRecv) c.pTalkRecv->CancelAll();
    if (c.pOfflineFile) {
        // This interface is called with neither element nor packet, as no single transfer is
        // meant; the other centres have a CancelAll for that.
        c.pOfflineFile->CancelSendFile(nullptr, nullptr);
        c.pOfflineFile->CancelRecvFile(nullptr, nullptr);
    }
}

bool CheckHeadPicFileHash(const tag_st_stru16& path, const tag_st_stru16& expected) {
    tag_st_stru16 name;
    // The chain runs from the file's hash name to bytes to hexadecimal text, and a step that fails
    // gives false, so a picture whose digest cannot be worked out counts as a mismatch.
    if (!GetFileHashNameU16(path, name)) return false;
    tag_st_buf digest;
    tag_st_stru16 hex;
    if (!Base48ToGuid(name, digest) || !HexEncodeBufW(digest, hex)) return false;
    return CompareStStrU16(hex, expected) == 0;
}

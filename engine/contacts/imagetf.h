#pragma once
// CImageTF: the message-media dispatcher. Hands each picture, group
// picture, offline picture, voice clip and offline file element of a message
// to the transfer centre of its kind, and tells whether the own side sent or
// received it. The centres live in the transfer layer; the engine object
// registers them (SetCentres). Core thread only; one instance (GetImageTF).
// Log module "ImageTF".
#include "engine/base/inforecords.h"
#include "engine/contacts/contactsiface.h"

class CImageTF {
public:
    CImageTF() = default;
    CImageTF(const CImageTF&) = delete;
    CImageTF& operator=(const CImageTF&) = delete;

    void SetCentres(const tag_media_centres& centres) { m_centres = centres; }
    const tag_media_centres& GetCentres() const { return m_centres; }

    // Kinds 4, 5, 6, 7 and 9 only; the centre's result.
    bool RecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    // True once routed (false only for a missing argument).
    bool CancelFileTransfer(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    // Only offline files can be refused.
    bool RefuseRecvFile(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem);
    // A message about to be sent: elements that need an upload go to their
    // centre, which sends the message once the upload is done (handled).
    // An offline file goes to the offline-file centre, whose job reports
    // its own result; the message beside it is sent at once, and a message
    // of files alone is not sent (handled).
    void OnSendMsg(ZRMSG::tagMsgPacket* pPacket, bool& bHandled);
    // After a sign-in: the offline files waiting for the own account are
    // listed, each offered as an incoming message.
    bool ListWaitingFiles();
    void CancelAll();

private:
    tag_media_centres m_centres;
};

CImageTF* GetImageTF();

// The head-picture download's check of a stored file: the file's digest
// name turned back into 16 bytes, as upper-case hexadecimal, must equal the
// expected text exactly (case counts).
bool CheckHeadPicFileHash(const tag_st_stru16& path, const tag_st_stru16& expected);

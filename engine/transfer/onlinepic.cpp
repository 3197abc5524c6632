/*
 * Fetches the pictures named in chat messages straight from the other peer and serves this side's
 * own pictures to peers that ask. A received picture element is queued per peer, matched to a
 * session with that peer, given a receiver, and reported through the sink to the notifier as
 * success or failure. On the serving side an outgoing message first registers its picture names,
 * then a session request, a file list and one sender per file follow in that order. The channel's
 * thread reaches a sender or receiver through a forwarding pointer guarded by a mutex, while file
 * lists are posted as messages instead. Each queued element holds a reference on its message until
 * it has been reported or its owner is destroyed.
 */
#include "engine/transfer/onlinepic.h"

#include <algorithm>
#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/guid.h"
#include "engine/base/log.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"
#include "engine/core/corecheck.h"
#include "engine/core/imnotify.h"
#include "engine/storage/infocenter.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kSendModule = "CustomfaceSend";
constexpr const char* kRecvModule = "CustomfaceRecv";
constexpr const char* kPicModule = "PictureRecv";
// Private message number that carries a received file list from OnRecv to OnMsg.
constexpr uint32_t kMsgFileList = 0x4CA;
// Packet command of a file list: StartRecv sends it and CCustomfaceSend::OnRecv tells it apart
// from the packets meant for the sender.
constexpr uint16_t kFileListPacket = 15;
constexpr uint32_t kMaxNameUnits = 255;

// Holds the first centre constructed; compare-and-exchange keeps a second one from replacing it,
// or from clearing it when the second is destroyed.
std::atomic<COnlinePicSendCenter*> g_sendCenter{nullptr};

// Owns a copy of the list bytes, because the packet buffer need not outlive the OnRecv call that
// posts them.
struct CListPayload : CMsgPayload {
    std::vector<uint8_t> bytes;
};

std::string U8(const tag_st_stru16& s) { return tag_st_str(s).c_str(); }
std::string U8(const std::u16string& s) { return U8(tag_st_stru16(s.c_str(), int(s.size()))); }

// The file name of an element's path.
tag_st_stru16 NameOf(const tag_st_stru16& path) {
    tag_st_stru16 name;
    // An empty name is the failure value here: OnlinePicPath refuses it and OfferMsg skips it.
    if (!GetFileNameFromPathW(path, name)) name.Clear();
    return name;
}

// A message addressed to this user came from its sender; for one this user sent, the peer is the
// receiver.
uint64_t PeerOf(const ZRMSG::tagMsgPacket* p) { return p->uReceiverUin == GetSelfUin() ? p->uSenderUin : p->uReceiverUin; }

// Indexed directly by the session event number, so the order of the texts has to follow the event
// values.
const char* const kEventTexts[] = {"Customface BeAccept dwUin[%u] dwSessionId[%u]",
                                   "Customface BeRefuse dwUin[%u] dwSessionId[%u]",
                                   "Customface BeCancel dwUin[%u] dwSessionId[%u]",
                                   "Customface OnConnect dwUin[%u] dwSessionId[%u]",
                                   "Customface OnConnectFail dwUin[%u] dwSessionId[%u]"};

void LogEvent(const char* module, uint64_t uPeer, uint32_t sid, uint32_t ev) {
    // Event numbers from 5 up have no text and are dropped, which keeps the index inside the
    // table. The peer number is cut to 32 bits to fit %u.
    if (ev < 5) IMLog(2, module, kEventTexts[ev], unsigned(uPeer), sid);
}

}  // namespace

tag_st_buf OnlinePicKey(uint8_t last) {
    uint8_t key[16] = {};
    key[15] = last;
    tag_st_buf b;
    b.Assign(key, 16);
    return b;
}

// Turns a bare name into a full path. The name is checked before it reaches GetPicPath, so a name
// from a peer that fails the check never becomes part of a path. On failure out is left as it was.
bool OnlinePicPath(const tag_st_stru16& name, std::string& out) {
    if (name.IsEmpty() || name.dwLen > kMaxNameUnits || !IsSafeFileNameU16(name.pStr, name.dwLen)) return false;
    const tag_st_str u8(name);
    tag_st_str path;
    if (!GetInfoCenter()->GetPicPath(u8.pStr, u8.dwLen, path) || path.IsEmpty()) return false;
    out = path.c_str();
    return true;
}

bool EncodeFileList(const tag_st_stru16& name, bool bCurrent, CByteBuffer& out) {
    // The current form stores the length in bytes in a single byte: 127 units give 254, which
    // fits, while 128 would give 256 and wrap to 0.
    if (name.IsEmpty() || name.dwLen > 127) return false;
    if (bCurrent) {
        // One name, its byte length, then its units with the low byte first. For "a.gif" that is
        // 1, 10, 0x61, 0, 0x2E, 0 and so on, 12 bytes in all.
        std::vector<uint8_t> b{1, uint8_t(name.dwLen * 2)};
        for (uint32_t i = 0; i < name.dwLen; ++i) {
            b.push_back(uint8_t(name.pStr[i]));
            b.push_back(uint8_t(name.pStr[i] >> 8));
        }
        return out.Assign(b.data(), uint32_t(b.size()));
    }
    tag_st_str hex;
    // 36 characters are the 32 hex digits plus a four-character extension such as ".gif"; a
    // shorter result means the name has no old form.
    if (name.dwLen <= 4 || !Base48NameToHexName(name, hex) || hex.dwLen < 36) return false;
    std::string s = "\bB";
    s.append(hex.c_str(), hex.dwLen);
    s.push_back('\t');
    return out.Assign(s.data(), uint32_t(s.size()));
}

// Parses untrusted bytes from a peer. A malformed entry ends or skips the parsing but keeps the
// names already read, so the result may be shorter than the announced count, or empty.
std::vector<std::u16string> DecodeFileList(const uint8_t* p, uint32_t n, bool bCurrent) {
    std::vector<std::u16string> names;
    if (!p || !n) return names;
    if (bCurrent) {
        const uint32_t count = p[0];
        uint32_t at = 1;
        for (uint32_t i = 0; i < count && at < n; ++i) {
            const uint32_t len = p[at++];
            // An odd length cannot hold 16-bit units, and a length past the end would read outside
            // the packet. With n = 12 and at = 2, a length of 10 just fits and 12 ends the loop.
            if (len % 2 || at + len > n) break;
            std::u16string name;
            for (uint32_t k = 0; k < len; k += 2) name.push_back(char16_t(p[at + k] | (p[at + k + 1] << 8)));
            at += len;
            names.push_back(name);
        }
        return names;
    }
    // The old form starts with byte 8 or 9; EncodeFileList writes 8. The second byte is skipped
    // without a check, and n must leave at least one byte after it.
    if (n < 3 || (p[0] != 8 && p[0] != 9)) return names;
    std::string rest(reinterpret_cast<const char*>(p + 2), n - 2);
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find('\t', at);
        const std::string piece = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The last piece may lack its closing tab: it then runs to the end and at is set to the
        // size, which ends the loop.
        at = end == std::string::npos ? rest.size() : end + 1;
        if (piece.find('.') == std::string::npos) continue;
        // 32 hex digits and at least one more character are needed. A shorter piece that has a dot
        // ends the whole list, whereas one without a dot was merely skipped above.
        if (piece.size() < 33) break;
        tag_st_buf guid;
        tag_st_str b48;
        // The old form names files by hex digits, while offers are kept under Base48 names, so the
        // digits are converted back before IsOffered can match them.
        if (!HexDecode(tag_st_str(piece.substr(0, 32).c_str()), guid) || !GuidToBase48(guid, b48)) continue;
        std::string ext = piece.substr(32, 49);
        tag_st_stru16 name((std::string(b48.c_str()) + ext).c_str(), -1);
        names.emplace_back(name.pStr ? name.pStr : u"", name.dwLen);
    }
    return names;
}

// ---- sending side ----

CCustomfaceSend::CCustomfaceSend(uint64_t uPeer, ILongCnnPort* pPort) : m_uPeer(uPeer), m_pPort(pPort) {}

CCustomfaceSend::~CCustomfaceSend() {
    // The port holds a plain pointer to this object as the session's sink, so it has to be
    // withdrawn before the object goes.
    if (m_dwSessionId) m_pPort->SetSessionSink(m_uPeer, m_dwSessionId, nullptr);
}

void CCustomfaceSend::Offer(const std::u16string& name) {
    // A name offered again keeps its old place in the order, so offering it twice does not
    // postpone its removal.
    if (name.empty() || !m_offered.insert(name).second) return;
    m_offerOrder.push_back(name);
    // m_offered and m_offerOrder hold the same names and must shrink together. The 513th distinct
    // name pushes out the first, which the peer can then no longer request.
    while (m_offerOrder.size() > kMaxOfferedPerPeer) {
        m_offered.erase(m_offerOrder.front());
        m_offerOrder.pop_front();
    }
}

// Starts serving a new session from this peer. An earlier session with another id is removed, and
// its sender and queued names go with it; the offers stay. If the port does not find the session,
// the versions from an earlier one, or 0, remain in force.
void CCustomfaceSend::OnBeLongCnnRequest(uint32_t dwSessionId) {
    IM_CORE_THREAD_ONLY();
    if (m_dwSessionId && m_dwSessionId != dwSessionId) m_pPort->RemoveSession(m_uPeer, m_dwSessionId);
    {
        std::lock_guard<std::mutex> g(m_fwdMu);
        m_pSender.reset();
    }
    m_names.clear();
    m_dwSessionId = dwSessionId;
    tagLongCnnSession* s = nullptr;
    if (m_pPort->FindSession(m_uPeer, dwSessionId, &s) && s) {
        m_wClientVer = s->wPeerClientVer;
        m_wTransferVer = s->wPeerLongCnnVer;
        s->dwServiceNo = kCustomFaceService;
    }
    // The sink is set before the handshake is accepted, so that events and packets that follow the
    // acceptance find this object.
    m_pPort->SetSessionSink(m_uPeer, dwSessionId, this);
    IMLog(2, kSendModule, "OnBeLongCnnRequest accept it...");
    m_pPort->AcceptHandShake(m_uPeer, dwSessionId);
}

// Runs on the channel's thread. A file list touches m_names and m_offered, which have no lock, so
// it is copied and posted to the core thread; other packets go straight to the current sender
// under m_fwdMu and are dropped when there is none.
void CCustomfaceSend::OnRecv(uint64_t uPeer, uint32_t dwSessionId, const tagLongCnnRecvInfo& info,
                             const uint8_t* pData, uint32_t dwLen) {
    if (info.wCmd == kFileListPacket) {
        auto list = std::make_unique<CListPayload>();
        if (pData && dwLen) list->bytes.assign(pData, pData + dwLen);
        cmsg_post_owned(kMsgFileList, std::move(list), 0, GetSafeProc());
        return;
    }
    std::lock_guard<std::mutex> g(m_fwdMu);
    if (m_pSender) m_pSender->OnRecv(uPeer, dwSessionId, info, pData, dwLen);
}

void CCustomfaceSend::OnChannelEvent(uint64_t uPeer, uint32_t dwSessionId) {
    std::lock_guard<std::mutex> g(m_fwdMu);
    if (m_pSender) m_pSender->OnChannelEvent(uPeer, dwSessionId);
}

void CCustomfaceSend::OnSessionEvent(uint64_t uPeer, uint32_t dwSessionId, uint32_t dwEvent, const tag_st_buf& data) {
    LogEvent(kSendModule, uPeer, dwSessionId, dwEvent);
    // Events of a replaced or already closed session are logged but change nothing.
    if (dwSessionId != m_dwSessionId) return;
    // The sender hears of the event while m_dwSessionId still names the session; the id is cleared
    // afterwards when the session has ended.
    if (m_pSender) m_pSender->OnSessionEvent(uPeer, dwSessionId, dwEvent, data);
    if (dwEvent == LONGCNN_EVENT_REFUSED || dwEvent == LONGCNN_EVENT_CANCELLED || dwEvent == LONGCNN_EVENT_FAILED)
        m_dwSessionId = 0;
}

void CCustomfaceSend::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    if (dwMsg != kMsgFileList || !data) return;
    // The number carries a CMsgPayload pointer, so it is cast back to that base first and then
    // down to the list type.
    const auto* list = static_cast<const CListPayload*>(reinterpret_cast<CMsgPayload*>(data));
    OnFileList(list->bytes.data(), uint32_t(list->bytes.size()));
}

// Queues the offered names of a request and starts sending if no sender is at work. A list that
// arrives during a transfer is appended, and OnSendComplete reaches it through SendNext. If the
// list holds one offered and one unknown name, the offered one is served and the other just
// logged.
void CCustomfaceSend::OnFileList(const uint8_t* p, uint32_t n) {
    // A peer whose version this side does not know may use either form.
    const bool current = m_wClientVer >= kFileListCurrentVersion;
    std::vector<std::u16string> names = DecodeFileList(p, n, current);
    if (names.empty()) names = DecodeFileList(p, n, !current);
    size_t taken = 0;
    for (const std::u16string& name : names) {
        // Only what was offered to this peer, by the name offered.
        if (m_names.size() >= kMaxOfferedPerPeer) break;
        if (!IsOffered(name)) {
            IMLog(1, kSendModule, "Recv File Request refused, not offered <%s>", U8(name).c_str());
            continue;
        }
        IMLog(2, kSendModule, "Recv File Request <%s>", U8(name).c_str());
        m_names.push_back(name);
        ++taken;
    }
    // The file being sent stays in m_names until it completes, so an empty queue means nothing is
    // under way. A useless list that arrives during a transfer therefore does not close the
    // session.
    if (!taken && m_names.empty()) {
        Refuse("no offered file asked for");
        return;
    }
    if (taken && !m_pSender) SendNext();
}

void CCustomfaceSend::Refuse(const char* why) {
    IMLog(1, kSendModule, "ToUin[%u] refuse session[%u]: %s", unsigned(m_uPeer), m_dwSessionId, why);
    if (!m_dwSessionId) return;
    {
        std::lock_guard<std::mutex> g(m_fwdMu);
        m_pSender.reset();
    }
    m_names.clear();
    const uint32_t sid = m_dwSessionId;
    // The id is cleared before the cancel, so an event for this session raised by the cancel no
    // longer matches in OnSessionEvent.
    m_dwSessionId = 0;
    m_pPort->CancelHandShake(m_uPeer, sid);
}

// Sends the file at the front of m_names, which stays there until OnSendComplete removes it.
// Without a name or a live session it drops the sender instead; a null m_pSender is what lets a
// later file list start the sending again.
void CCustomfaceSend::SendNext() {
    tagLongCnnSession* s = nullptr;
    if (m_names.empty() || !m_dwSessionId || !m_pPort->FindSession(m_uPeer, m_dwSessionId, &s) || !s) {
        // The sender is swapped out under the lock but destroyed after it, so its destructor does
        // not run with m_fwdMu held.
        std::unique_ptr<CFileSender> old;
        {
            std::lock_guard<std::mutex> g(m_fwdMu);
            old.swap(m_pSender);
        }
        if (m_dwSessionId) m_pPort->SetChannelFlags(m_uPeer, m_dwSessionId, 1, 0);
        return;
    }
    const tag_st_stru16 name(m_names.front().c_str(), int(m_names.front().size()));
    std::string path;
    std::unique_ptr<CFileSender> sender(new CWeakFinal<CFileSender>(m_pPort));
    // This object remains the session's sink and passes packets, channel events and session events
    // on to the sender itself.
    sender->BindSessionSink(false);
    sender->Init(this, m_wTransferVer, m_wClientVer, m_uPeer, 0, m_dwSessionId);
    std::unique_ptr<CFileSender> old;
    {
        std::lock_guard<std::mutex> g(m_fwdMu);
        old = std::move(m_pSender);
        // The new sender is in place before the file is started, so that the peer's first answers
        // are forwarded to it and not to its predecessor.
        m_pSender = std::move(sender);
    }
    old.reset();
    uint32_t err = 0;
    bool ok = OnlinePicPath(name, path);
    if (ok) {
        IMLog(2, kSendModule, "begin send <%s>", path.c_str());
        // A peer below this transfer version is sent the file under its hex name, so the name must
        // convert or the request is refused.
        if (m_wTransferVer < kFileCodecCurrentVersion) {
            tag_st_str hex;
            ok = Base48NameToHexName(name, hex) &&
                 m_pSender->SendFileToOlderTamrix(path, tag_st_stru16(hex.c_str(), -1), err);
        } else {
            ok = m_pSender->SendFile(path, err);
        }
    }
    if (!ok) Refuse("the offered file cannot be sent");
}

void CCustomfaceSend::OnSendComplete(uint64_t, uint32_t, IFileSender* pSender, uint32_t dwResult) {
    // A report from a sender that has been replaced must not remove the front name, which now
    // belongs to another transfer.
    if (pSender != m_pSender.get()) return;
    if (m_dwSessionId) m_pPort->SetChannelFlags(m_uPeer, m_dwSessionId, 0, 0);
    if (!m_names.empty()) m_names.pop_front();
    if (dwResult == FILESEND_OK) {
        SendNext();
        return;
    }
    // The rest of the list waits for the peer's next request.
    std::unique_ptr<CFileSender> old;
    {
        std::lock_guard<std::mutex> g(m_fwdMu);
        // Clearing the sender lets OnFileList start again, since it calls SendNext only while
        // m_pSender is null.
        old.swap(m_pSender);
    }
}

// ---- receiving side: custom faces ----

CCustomfaceRecv::CCustomfaceRecv(uint64_t uPeer, CCustomfaceRecvSink* pSink, ILongCnnPort* pPort)
    : m_uPeer(uPeer), m_pSink(pSink), m_pPort(pPort) {}

CCustomfaceRecv::~CCustomfaceRecv() {
    ctimer_kill(this, 0);
    if (m_dwSessionId) m_pPort->SetSessionSink(m_uPeer, m_dwSessionId, nullptr);
    // Elements still queued are released without a report to the sink.
    for (Item& it : m_list) it.pMsg->UnlockRelease();
}

// Queues one picture element and works on it at once if nothing else is in progress. pElem has to
// be a picture element, as RecvPic has checked. A refused name is queued too, with an empty path,
// so that it fails in its turn and still gets its report.
void CCustomfaceRecv::Add(ZRMSG::tagMsgPacket* pMsg, tag_msg_elem* pElem) {
    Item it;
    it.pMsg = pMsg;
    it.pElem = pElem;
    it.name = NameOf(static_cast<tag_msg_elem_basepic*>(pElem)->strPath);
    if (!OnlinePicPath(it.name, it.path)) it.path.clear();
    // Taken before Next, which may complete this very element and release the message before Add
    // returns.
    pMsg->AddRefRdLock();
    m_list.push_back(std::move(it));
    Next();
}

// Handles the front element in order of cost: refuse a bad name, accept a file already on disk,
// reuse a connected session, or open a new one. Next and Complete call each other until an element
// has to wait for the peer or the list is empty. An empty list starts the idle timer, which closes
// the session after 600000 ms, or ten minutes.
void CCustomfaceRecv::Next() {
    if (m_list.empty()) {
        ctimer_set(kIdleCloseMs, this, TIMER_ID_IDLE_CLOSELONGCNN, true);
        return;
    }
    ctimer_kill(this, TIMER_ID_IDLE_CLOSELONGCNN);
    // One element at a time: the front one is still in transfer, and Complete calls Next again
    // when it ends.
    if (m_bWorking) return;
    const Item& it = m_list.front();
    if (it.path.empty()) {
        IMLog(1, kRecvModule, "refused picture name <%s>", U8(it.name).c_str());
        Complete(false);
        return;
    }
    // A file already at the path counts as success without asking the peer.
    if (IsFileExist(it.path.c_str())) {
        IMLog(2, kRecvModule, "File Exist [%s]", it.path.c_str());
        Complete(true);
        return;
    }
    tagLongCnnSession* s = nullptr;
    if (m_dwSessionId && m_pPort->FindSession(m_uPeer, m_dwSessionId, &s) && s &&
        s->dwState == LONGCNN_STATE_CONNECTED) {
        IMLog(2, kRecvModule, "reUse LongConnection....");
        if (StartRecv()) {
            m_bWorking = true;
            IMLog(3, kRecvModule, "Set m_bWorking = true");
        } else {
            Complete(false);
        }
        return;
    }
    // A session that exists but is not connected is given up, and the element gets a fresh one.
    if (m_dwSessionId) m_pPort->RemoveSession(m_uPeer, m_dwSessionId);
    m_dwSessionId = 0;
    uint32_t sid = 0;
    bool ok = m_pPort->NewSession(m_uPeer, sid);
    if (ok) {
        m_dwSessionId = sid;
        if (m_pPort->FindSession(m_uPeer, sid, &s) && s) {
            // COnlinePicSendCenter registers for requests under this same key, which is how the
            // request finds the serving side at the peer.
            s->bufFeatureKey = OnlinePicKey(kCustomFaceKeyByte);
            s->dwServiceNo = kCustomFaceService;
        }
        m_pPort->SetSessionSink(m_uPeer, sid, this);
        tag_st_buf data;
        data.Assign(" ", 1);
        ok = m_pPort->RequestHandShake(m_uPeer, sid, data);
    }
    IMLog(2, kRecvModule, "ToUin[%u] Start,Create new LongCnn SessionId[%u] bRet[%d]", unsigned(m_uPeer), sid, int(ok));
    if (!ok) {
        m_dwSessionId = 0;
        // Drops this element only; Complete goes on to the next one, which tries a new session for
        // itself.
        Complete(false);
        return;
    }
    ctimer_set(kWaitAcceptMs, this, TIMER_ID_WAIT_ACCEPT, true);
    m_bWorking = true;
    IMLog(3, kRecvModule, "Set m_bWorking = true");
}

// Asks for the front element over a connected session, with a new receiver for each file. On false
// nothing is completed here: the caller has to call Complete(false). On true the wait for
// OnFileRequest is running.
bool CCustomfaceRecv::StartRecv() {
    tagLongCnnSession* s = nullptr;
    if (m_list.empty() || !m_pPort->FindSession(m_uPeer, m_dwSessionId, &s) || !s) return false;
    std::unique_ptr<CFileReceiver> recv(new CWeakFinal<CFileReceiver>(m_pPort));
    recv->BindSessionSink(false);
    recv->Init(this, s->wPeerLongCnnVer, s->wPeerClientVer, m_uPeer, 0, m_dwSessionId);
    const bool current = s->wPeerClientVer >= kFileListCurrentVersion;
    std::unique_ptr<CFileReceiver> old;
    {
        std::lock_guard<std::mutex> g(m_fwdMu);
        old = std::move(m_pRecv);
        // The receiver is installed before the list is sent, so the peer's answer finds it in
        // OnRecv.
        m_pRecv = std::move(recv);
    }
    old.reset();
    const Item& it = m_list.front();
    CByteBuffer list;
    if (!EncodeFileList(it.name, current, list)) {
        IMLog(1, kRecvModule, current ? "Request File List SendMsg Fail" : "Request Old File List SendMsg Fail ");
        return false;
    }
    IMLog(2, kRecvModule, current ? "FileList FileName:<%s>" : "FileList Old FileName:<%s>", U8(it.name).c_str());
    tagLongCnnSendParam param;
    param.wCmd = kFileListPacket;
    param.cReliable = 1;
    param.cCopies = 3;
    param.cInterval = 2;
    param.cRetries = 5;
    if (!m_pPort->SendData(m_uPeer, m_dwSessionId, param, list.GetData(), list.GetLength())) {
        IMLog(1, kRecvModule, current ? "Request File List SendMsg Fail" : "Request Old File List SendMsg Fail ");
        return false;
    }
    IMLog(2, kRecvModule, "Request File List Success");
    ctimer_set(kWaitRequestMs, this, TIMER_ID_WAIT_FILE_REQUEST, true);
    return true;
}

void CCustomfaceRecv::OnSessionEvent(uint64_t uPeer, uint32_t dwSessionId, uint32_t dwEvent, const tag_st_buf&) {
    LogEvent(kRecvModule, uPeer, dwSessionId, dwEvent);
    // An event of an earlier session must not end the element now being worked on.
    if (dwSessionId != m_dwSessionId) return;
    switch (dwEvent) {
        case LONGCNN_EVENT_CONNECTED:
            // Connected: the wait for the peer's acceptance is over; the
            // transfer has its own timers from here on.
            ctimer_kill(this, TIMER_ID_WAIT_ACCEPT);
            if (m_bWorking && !StartRecv()) Complete(false);
            break;
        case LONGCNN_EVENT_REFUSED:
        case LONGCNN_EVENT_CANCELLED:
        case LONGCNN_EVENT_FAILED:
            // Cleared before Complete, because Complete runs Next, which would otherwise look up
            // the dead session for the following element.
            m_dwSessionId = 0;
            if (m_bWorking) Complete(false);
            break;
        default: break;
    }
}

void CCustomfaceRecv::OnRecv(uint64_t uPeer, uint32_t dwSessionId, const tagLongCnnRecvInfo& info,
                             const uint8_t* pData, uint32_t dwLen) {
    std::lock_guard<std::mutex> g(m_fwdMu);
    if (m_pRecv) m_pRecv->OnRecv(uPeer, dwSessionId, info, pData, dwLen);
}

void CCustomfaceRecv::OnChannelEvent(uint64_t uPeer, uint32_t dwSessionId) {
    std::lock_guard<std::mutex> g(m_fwdMu);
    if (m_pRecv) m_pRecv->OnChannelEvent(uPeer, dwSessionId);
}

void CCustomfaceRecv::OnFileRequest(uint64_t, uint32_t, IFileReceiver* pRecv, const tag_st_stru16& name, uint32_t,
                                    uint32_t, uint32_t, uint32_t, uint32_t) {
    // Reports from an older receiver, or ones that come after the element was completed, would
    // otherwise act on whichever element is now at the front.
    if (pRecv != m_pRecv.get() || !m_bWorking || m_list.empty()) return;
    // The file goes where the element asked for it, whatever name the peer announces.
    IMLog(3, kRecvModule, "OnFileRequest <%s> into <%s>", U8(name).c_str(), m_list.front().path.c_str());
    ctimer_kill(this, TIMER_ID_WAIT_FILE_REQUEST);
    // Two limits run side by side: 300 s for the whole file and 38 s between signs of progress.
    // OnRecvProgress renews just the second, so a file that advances every 30 s still ends in
    // failure at 300 s.
    ctimer_set(kTransferMs, this, TIMER_ID_TRANSFERTIMEOUT, true);
    ctimer_set(kRecvPacketMs, this, TIMER_ID_RECVPKTIMEOUT, true);
    if (!m_pRecv->Accept(m_list.front().path)) Complete(false);
}

void CCustomfaceRecv::OnRecvProgress(uint64_t, uint32_t, IFileReceiver* pRecv, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    if (pRecv != m_pRecv.get() || !m_bWorking) return;
    ctimer_kill(this, TIMER_ID_RECVPKTIMEOUT);
    ctimer_set(kRecvPacketMs, this, TIMER_ID_RECVPKTIMEOUT, true);
}

void CCustomfaceRecv::OnRecvComplete(uint64_t, uint32_t, IFileReceiver* pRecv, uint32_t dwResult) {
    if (pRecv != m_pRecv.get() || !m_bWorking) return;
    Complete(dwResult == FILERECV_OK);
}

// Stops the timers of the current element. The idle timer is left out because Next starts and
// stops it.
void CCustomfaceRecv::KillTimers() {
    ctimer_kill(this, TIMER_ID_TRANSFERTIMEOUT);
    ctimer_kill(this, TIMER_ID_RECVPKTIMEOUT);
    ctimer_kill(this, TIMER_ID_WAIT_ACCEPT);
    ctimer_kill(this, TIMER_ID_WAIT_FILE_REQUEST);
}

// Ends the front element, whatever the outcome, and moves on to the next. It is also the way out
// for elements that never started, so m_bWorking may already be false.
void CCustomfaceRecv::Complete(bool bSuccess) {
    KillTimers();
    m_bWorking = false;
    IMLog(3, kRecvModule, "Set m_bWorking = false");
    if (m_list.empty()) return;
    Item it = m_list.front();
    // The element leaves the list before the sink is told, so a sink that adds another picture
    // from its callback finds a consistent list. The message reference is held until the sink
    // returns.
    m_list.pop_front();
    if (m_pSink) m_pSink->OnComplete(m_uPeer, 0, it.pMsg, it.pElem, bSuccess);
    it.pMsg->UnlockRelease();
    Next();
}

void CCustomfaceRecv::OnTimer(uint32_t dwTimerId) {
    // Indexed by timer id from 1 to 4, hence the unused slot 0; the idle timer, id 5, is handled
    // before the lookup.
    static const char* const texts[] = {nullptr, "OnTimer TIMER_ID_WAIT_ACCEPT....",
                                        "OnTimer TIMER_ID_WAIT_FILE_REQUEST....", "OnTimer TIMER_ID_TRANSFERTIMEOUT....",
                                        "OnTimer TIMER_ID_RECVPKTIMEOUT...."};
    if (dwTimerId == TIMER_ID_IDLE_CLOSELONGCNN) {
        IMLog(2, kRecvModule, "OnTimer TIMER_ID_IDLE_CLOSELONGCNN....");
        if (m_dwSessionId) m_pPort->RemoveSession(m_uPeer, m_dwSessionId);
        m_dwSessionId = 0;
        return;
    }
    if (dwTimerId < 1 || dwTimerId > 4) return;
    IMLog(1, kRecvModule, "%s", texts[dwTimerId]);
    {
        std::unique_ptr<CFileReceiver> old;
        {
            std::lock_guard<std::mutex> g(m_fwdMu);
            // With the receiver gone, late packets are dropped in OnRecv and late reports no
            // longer match m_pRecv.
            old.swap(m_pRecv);
        }
    }
    // A timeout gives up the whole session, not just the file; Complete then lets the next element
    // open a new one.
    if (m_dwSessionId) m_pPort->CancelHandShake(m_uPeer, m_dwSessionId);
    m_dwSessionId = 0;
    Complete(false);
}

// ---- receiving side: pushed pictures ----

CPictureRecv::CPictureRecv(uint64_t uPeer, CPictureRecvSink* pSink, ILongCnnPort* pPort)
    : m_uPeer(uPeer), m_pSink(pSink), m_pPort(pPort) {}

CPictureRecv::~CPictureRecv() {
    ctimer_kill(this, 0);
    m_pRecv.reset();
    // The current element and the waiting ones each own a message reference; they are released
    // here without a report.
    if (m_current.pMsg) m_current.pMsg->UnlockRelease();
    for (Item& it : m_waiting) it.pMsg->UnlockRelease();
}

// Reports an element once: it is emptied before the sink is called, and a second call sees the
// null pMsg and returns. The copy keeps the reference until the sink is done.
void CPictureRecv::Report(Item& it, bool bSuccess) {
    if (!it.pMsg) return;
    Item done = it;
    it = Item();
    if (m_pSink) m_pSink->OnComplete(m_uPeer, 0, done.pMsg, done.pElem, bSuccess);
    done.pMsg->UnlockRelease();
}

void CPictureRecv::CompleteCurrent(bool bSuccess) { Report(m_current, bSuccess); }

// Moves the first waiting element with this path into m_current, and its message reference moves
// along without a new count. m_current must be empty beforehand, or its own reference would be
// lost; both callers see to that.
bool CPictureRecv::TakeWaiting(const std::string& path) {
    auto it = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Item& w) { return w.path == path; });
    if (it == m_waiting.end()) return false;
    m_current = *it;
    // The clock restarts, so time spent waiting for the push does not count against the transfer.
    m_current.since = os::GetTime();
    m_waiting.erase(it);
    return true;
}

// Handles a peer's offer to push a picture. The name is checked first, and a request that fails
// the checks returns before any state changes. A usable one replaces the previous session and
// receiver, and an element still in progress is reported as failed.
void CPictureRecv::OnBeLongCnnRequest(uint32_t dwSessionId, tag_pt_pc_longcnn* pRequest) {
    if (!pRequest) return;
    const std::string data(reinterpret_cast<const char*>(pRequest->bufData.pData), pRequest->bufData.dwLen);
    const size_t a = data.find('\x1f');
    const size_t b = a == std::string::npos ? a : data.find('\x1f', a + 1);
    // The name lies between the first two 0x1F bytes and needs at least 40 characters. With the
    // marks at 1 and 42 it has 42 - 1 - 1 = 40 and passes; with the second at 41 it has 39 and is
    // refused.
    if (b == std::string::npos || b - a - 1 < 40) return;
    tag_st_str b48;
    if (!GuidNameToBase48Name(tag_st_str(data.substr(a + 1, b - a - 1).c_str()), b48)) return;
    IMLog(2, kPicModule, "GetRequestPicName <%s>", b48.c_str());
    std::string path;
    if (!OnlinePicPath(tag_st_stru16(b48.c_str(), -1), path)) return;
    if (m_dwSessionId && m_dwSessionId != dwSessionId) m_pPort->RemoveSession(m_uPeer, m_dwSessionId);
    m_pRecv.reset();
    CompleteCurrent(false);
    m_dwSessionId = dwSessionId;
    tagLongCnnSession* s = nullptr;
    uint16_t transferVer = 0, clientVer = 0;
    if (m_pPort->FindSession(m_uPeer, dwSessionId, &s) && s) {
        s->dwServiceNo = kPushedPicService;
        transferVer = s->wPeerLongCnnVer;
        clientVer = s->wPeerClientVer;
    }
    m_pRecv.reset(new CWeakFinal<CFileReceiverOriginalTcp>(m_pPort));
    m_pRecv->Init(this, transferVer, clientVer, m_uPeer, 0, dwSessionId);
    // The push and the message that shows the picture can arrive in either order. If the element
    // is already waiting the handshake is accepted now; otherwise the path is remembered and Add
    // accepts once the element comes.
    if (TakeWaiting(path)) {
        IMLog(2, kPicModule, "AcceptHandShake Pic <%s>", path.c_str());
        m_pPort->AcceptHandShake(m_uPeer, dwSessionId);
    } else {
        m_strPending = path;
    }
}

void CPictureRecv::Add(ZRMSG::tagMsgPacket* pMsg, tag_msg_elem* pElem) {
    Item it;
    it.pMsg = pMsg;
    it.pElem = pElem;
    if (!OnlinePicPath(NameOf(static_cast<tag_msg_elem_basepic*>(pElem)->strPath), it.path)) it.path.clear();
    it.since = os::GetTime();
    pMsg->AddRefRdLock();
    // The push came first and its session is still waiting for this element. An empty path is
    // excluded, so a refused name cannot match an m_strPending that is empty as well.
    if (!it.path.empty() && it.path == m_strPending && !m_current.pMsg) {
        m_strPending.clear();
        m_current = it;
        m_pPort->AcceptHandShake(m_uPeer, m_dwSessionId);
        return;
    }
    // An element with a refused name waits here too; its empty path matches no push, so OnTimer
    // finally reports it as failed.
    m_waiting.push_back(it);
    ctimer_set(kTimerMs, this, kTimerId, false);
}

// Decides which element receives the announced file. One session may bring several files: a usable
// name that differs from the current path fails the current element and looks for a waiting one.
// If the name is not usable, the current element is kept and the file goes to its path. With no
// element at all the file is not accepted.
void CPictureRecv::OnFileRequest(uint64_t, uint32_t, IFileReceiver* pRecv, const tag_st_stru16& name, uint32_t,
                                 uint32_t, uint32_t, uint32_t, uint32_t) {
    if (pRecv != m_pRecv.get()) return;
    std::string path;
    const bool named = OnlinePicPath(name, path);
    if (named && m_current.pMsg && m_current.path != path) CompleteCurrent(false);
    if (named && !m_current.pMsg) TakeWaiting(path);
    if (m_current.pMsg && !m_current.path.empty()) {
        m_pRecv->Accept(m_current.path);
        return;
    }
    IMLog(1, kPicModule, "OnFileRequest FindMatchPreparePicMsg fail ??? <%s>", U8(name).c_str());
}

void CPictureRecv::OnRecvProgress(uint64_t, uint32_t, IFileReceiver* pRecv, uint64_t, uint64_t, uint64_t, uint64_t) {
    // A transfer that moves is not timed out.
    if (pRecv == m_pRecv.get() && m_current.pMsg) m_current.since = os::GetTime();
}

void CPictureRecv::OnRecvComplete(uint64_t, uint32_t, IFileReceiver* pRecv, uint32_t dwResult) {
    if (pRecv != m_pRecv.get()) return;
    CompleteCurrent(dwResult == FILERECV_OK);
}

// Fails elements that have waited more than 60 s, checked at each tick. One added at second 100
// shows exactly 60 at second 160 and is kept; at second 220 it shows 120 and is failed.
void CPictureRecv::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId != kTimerId) return;
    const int64_t now = os::GetTime();
    if (m_current.pMsg && now - m_current.since > kMaxWaitSeconds) {
        IMLog(1, kPicModule, "OnTimerOut File<%s>", m_current.path.c_str());
        CompleteCurrent(false);
    }
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (now - it->since > kMaxWaitSeconds) {
            IMLog(1, kPicModule, "OnTimerOut File<%s>", it->path.c_str());
            // Copied out and erased first; the copy carries the message reference, which Report
            // releases.
            Item w = *it;
            it = m_waiting.erase(it);
            Report(w, false);
        } else {
            ++it;
        }
    }
    // Stopped once nothing is left to watch; Add starts it again with the next waiting element.
    if (m_waiting.empty() && !m_current.pMsg) ctimer_kill(this, kTimerId);
}

// ---- centres ----

COnlinePicSendCenter::COnlinePicSendCenter(ILongCnnPort* pPort) : m_pPort(pPort ? pPort : GetLongCnnPort()) {
    // From here on, session requests that carry this key arrive at OnBeLongCnnRequest.
    m_pPort->RegisterBeRequestSink(OnlinePicKey(kCustomFaceKeyByte), this);
    COnlinePicSendCenter* none = nullptr;
    g_sendCenter.compare_exchange_strong(none, this);
}

COnlinePicSendCenter::~COnlinePicSendCenter() {
    COnlinePicSendCenter* self = this;
    // Takes effect only if this centre is the one stored. Another centre that already exists does
    // not move up into the empty place.
    g_sendCenter.compare_exchange_strong(self, nullptr);
    m_pPort->UnregisterBeRequestSink(this);
}

// Creates the peer's object on first use and keeps it as long as the centre, so offers outlast
// single sessions and the returned pointer stays valid until the centre is destroyed.
CCustomfaceSend* COnlinePicSendCenter::Peer(uint64_t uPeer) {
    auto& p = m_peers[uPeer];
    if (!p) p.reset(new CWeakFinal<CCustomfaceSend>(uPeer, m_pPort));
    return p.get();
}

// Registers the picture names of an outgoing message under its receiver, so a request for them
// from any other peer is refused. It has to run before the peer's request arrives, since
// OnFileList serves nothing that is not offered.
void COnlinePicSendCenter::OfferMsg(ZRMSG::tagMsgPacket* pPacket) {
    if (!pPacket || pPacket->dwKind != 0) return;
    for (tag_msg_elem* e : pPacket->arElems) {
        if (e->dwKind != MSG_ELEM_PIC) continue;
        const tag_st_stru16 name = NameOf(static_cast<tag_msg_elem_pic*>(e)->strPath);
        if (name.IsEmpty() || !IsSafeFileNameU16(name.pStr, name.dwLen)) continue;
        Peer(pPacket->uReceiverUin)->Offer(std::u16string(name.pStr, name.dwLen));
    }
}

void COnlinePicSendCenter::OnBeLongCnnRequest(const tag_st_buf&, uint64_t uPeer, uint32_t dwSessionId,
                                              tag_pt_pc_longcnn*, uint8_t& cAccepted) {
    Peer(uPeer)->OnBeLongCnnRequest(dwSessionId);
    cAccepted = 1;
}

void OfferOnlinePics(ZRMSG::tagMsgPacket* pPacket) {
    // Does nothing while no centre is stored, so callers need not check for one.
    if (COnlinePicSendCenter* c = g_sendCenter.load()) c->OfferMsg(pPacket);
}

COnlinePicRecvCenter::COnlinePicRecvCenter(ILongCnnPort* pPort) : m_pPort(pPort ? pPort : GetLongCnnPort()) {
    // The key differs from the send centre's, which keeps pushed pictures apart from requests for
    // custom faces.
    m_pPort->RegisterBeRequestSink(OnlinePicKey(kPushedPicKeyByte), this);
}

COnlinePicRecvCenter::~COnlinePicRecvCenter() {
    m_pPort->UnregisterBeRequestSink(this);
    // The per-peer objects call this centre: they go while it is whole.
    m_faces.clear();
    m_pictures.clear();
}

CCustomfaceRecv* COnlinePicRecvCenter::Customface(uint64_t uPeer) {
    auto& p = m_faces[uPeer];
    if (!p) p.reset(new CWeakFinal<CCustomfaceRecv>(uPeer, this, m_pPort));
    return p.get();
}

CPictureRecv* COnlinePicRecvCenter::Picture(uint64_t uPeer) {
    auto& p = m_pictures[uPeer];
    if (!p) p.reset(new CWeakFinal<CPictureRecv>(uPeer, this, m_pPort));
    return p.get();
}

// True means the element was queued, not that the picture has arrived. The result comes through
// OnComplete, possibly before this call returns, for instance when the file is already on disk.
// dwPicType 1 waits for the peer's push; other types are requested from the peer.
bool COnlinePicRecvCenter::RecvPic(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    if (!pPacket || !pElem || pElem->dwKind != MSG_ELEM_PIC) return false;
    const uint64_t peer = PeerOf(pPacket);
    if (static_cast<tag_msg_elem_pic*>(pElem)->dwPicType == 1)
        Picture(peer)->Add(pPacket, pElem);
    else
        Customface(peer)->Add(pPacket, pElem);
    return true;
}

// The lookup at most creates the peer's object; a queued or running transfer continues and still
// reports its result.
bool COnlinePicRecvCenter::CancelRecvPic(ZRMSG::tagMsgPacket* pPacket, tag_msg_elem* pElem) {
    if (!pPacket || !pElem) return true;
    const uint64_t peer = PeerOf(pPacket);
    if (pElem->dwKind == MSG_ELEM_PIC && static_cast<tag_msg_elem_pic*>(pElem)->dwPicType == 1)
        Picture(peer);
    else
        Customface(peer);
    return true;
}

// Both kinds of per-peer receiver report here. Without a notifier the result is dropped.
void COnlinePicRecvCenter::OnComplete(uint64_t, uint32_t, ZRMSG::tagMsgPacket* pMsg, tag_msg_elem* pElem,
                                      bool bSuccess) {
    if (IIMNotify* n = GetIMNotify()) n->OnTransferComplete(pMsg, pElem, bSuccess ? 1 : 0);
}

void COnlinePicRecvCenter::OnBeLongCnnRequest(const tag_st_buf&, uint64_t uPeer, uint32_t dwSessionId,
                                              tag_pt_pc_longcnn* pRequest, uint8_t& cAccepted) {
    Picture(uPeer)->OnBeLongCnnRequest(dwSessionId, pRequest);
    cAccepted = 1;
}

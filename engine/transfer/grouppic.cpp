/*
 * Moves group pictures to and from the group-file servers, at most two at a time per centre. A
 * centre queues an element with its packet, waits for tickets and gives each picture a transfer
 * object with its own thread. Incoming frames drive that transfer from request through hash
 * exchange to data blocks, and End posts its result to the centre. The centre then stops the
 * thread, reports the picture and starts the next. The send centre also sends the message after
 * its last picture; the receive centre can pass a finished connection to the next download.
 */
#include "engine/transfer/grouppic.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/md5.h"
#include "engine/base/textconv.h"
#include "engine/base/utils.h"
#include "engine/core/imnotify.h"
#include "engine/transfer/recvfile.h"
#include "platform/os/clock.h"

namespace {

// Shortest gap between two progress reports; the first, a forced one and the one at full size
// ignore it.
constexpr uint32_t kReportMs = 500;

// Guards g_servers. Readers get a copy, so the lock is held just for the copy and a later
// SetGroupFileServers does not disturb a transfer that has already picked.
std::mutex g_serversLock;
std::vector<GroupFileServer> g_servers = {
    {"gfs0.camvale.net", 443}, {"gfs1.camvale.net", 443}, {"gfs2.camvale.net", 443},
    {"gfs3.camvale.net", 443}, {"gfs4.camvale.net", 443},
};

// Negative descriptors are ignored, so the Start methods can call this without asking whether they
// were given a connection.
void CloseFd(int fd) {
    if (fd >= 0) ::close(fd);
}

std::string Utf8Leaf(const tag_st_stru16& path) { return PicFileLeaf(tag_st_str(path)).c_str(); }

// 16 bytes MD5 of the file's head and 16 bytes MD5 of its name as UTF-16LE.
void MakeHash(const uint8_t md5[16], const tag_st_stru16& path, uint8_t out[32]) {
    std::memcpy(out, md5, 16);
    tag_st_stru16 leaf;
    GetFileNameFromPathW(path, leaf);
    std::string le;
    // Each UTF-16 unit is written low byte first whatever the machine's own byte order: 0x4E2D
    // becomes 2D 4E, and 'A' becomes 41 00. The digest depends on this order.
    for (uint32_t i = 0; i < leaf.dwLen; ++i) {
        le.push_back(char(leaf.pStr[i] & 0xFF));
        le.push_back(char(leaf.pStr[i] >> 8));
    }
    MD5Digest(out + 16, le.data(), uint32_t(le.size()));
}

}  // namespace

// Replaces the server list; an empty list is ignored and the current one stays. A short list is
// filled up with its last entry, so {x, y} becomes {x, y, y, y, y}, because PickGroupFileServers
// indexes up to 4 without a range check.
void SetGroupFileServers(const std::vector<GroupFileServer>& servers) {
    if (servers.empty()) return;
    std::lock_guard<std::mutex> g(g_serversLock);
    g_servers = servers;
    while (g_servers.size() < 5) g_servers.push_back(g_servers.back());
}

std::vector<GroupFileServer> GetGroupFileServers() {
    std::lock_guard<std::mutex> g(g_serversLock);
    return g_servers;
}

// Returns two servers to try in order. Each test draws a new random number, so with even draws the
// pairs (0,2), (3,4) and (2,3) come up in 16, 12 and 9 cases of 64, and the preset (4,1) in the
// other 27.
std::vector<GroupFileServer> PickGroupFileServers() {
    const std::vector<GroupFileServer> s = GetGroupFileServers();
    int a = 4, b = 1;
    if (GetRandom() % 4 == 0) {
        a = 0, b = 2;
    } else if (GetRandom() % 4 == 1) {
        a = 3, b = 4;
    } else if (GetRandom() % 4 == 2) {
        a = 2, b = 3;
    }
    return {s[size_t(a)], s[size_t(b)]};
}

// ---- the transfers' common part ----

CGroupPicTransfer::CGroupPicTransfer(const char* module, const char* threadName, uint64_t u64Serial)
    : CZRTCPThread(threadName), m_module(module), m_u64Serial(u64Serial) {}

// The file is still open here when the transfer was deleted before End ran, as on a cancel. The
// release pairs with the reference taken in Begin.
CGroupPicTransfer::~CGroupPicTransfer() {
    if (m_fp) std::fclose(m_fp);
    if (m_pPacket) m_pPacket->UnlockRelease();
}

// Lends the two pointers without adding a reference; the packet stays held by this transfer until
// its destructor.
void CGroupPicTransfer::GetElement(tag_msg_elem*& pElem, ZRMSG::tagMsgPacket*& pPacket) const {
    pElem = m_pElem;
    pPacket = m_pPacket;
}

// Takes the next server off the list and asks for a connection to it. An empty list ends the
// transfer with GROUPPIC_NO_SERVER, so callers can simply call this again after each failure.
bool CGroupPicTransfer::ConnectNext() {
    if (m_servers.empty()) {
        End(GROUPPIC_NO_SERVER);
        return false;
    }
    const GroupFileServer s = m_servers.front();
    m_servers.erase(m_servers.begin());
    CloseSocket();
    m_strHost = s.host.c_str();
    // The address is kept in network order as inet_pton writes it. It stays 0 when the entry is a
    // host name and not a dotted address.
    m_dwIP = 0;
    uint32_t ip = 0;
    if (::inet_pton(AF_INET, s.host.c_str(), &ip) == 1) m_dwIP = ip;
    m_wPort = s.wPort;
    m_bConnectRequested = true;
    return true;
}

// Appends what arrived to m_in and hands each complete frame to OnFrame. TCP may split or join
// frames, so an incomplete rest stays for the next call: with 42 bytes buffered and a length field
// of 30, one frame is handled and 12 bytes remain. Returns whether the transfer is still active.
bool CGroupPicTransfer::ReadFrames(uint32_t dwPending) {
    char buf[16384];
    uint32_t want = std::min<uint32_t>(dwPending, sizeof buf);
    ssize_t n = ::recv(GetSocket(), buf, want, 0);
    // Nothing was read, through an error or the peer's close. Nothing is decided here; the
    // transfer keeps its present state.
    if (n <= 0) return m_bActive.load();
    m_in.append(buf, size_t(n));
    // Five bytes are enough to reach the length field at offsets 3 and 4.
    while (m_bActive.load() && m_in.size() >= 5) {
        const auto* p = reinterpret_cast<const uint8_t*>(m_in.data());
        const uint32_t len = uint32_t(p[3]) << 8 | p[4];
        // The smallest accepted frame is 23 bytes: the 21 of the head, one body byte and the end
        // marker. Checking the length before waiting for the rest keeps a bad value from making
        // the loop wait for bytes that may not come.
        if (len < kGroupFileHeadLen + 2 || len > kGroupFileMaxFrame) {
            IMLog(1, m_module, "dwCookie[%u] ERROR DecodeRelayServerPacket Fail", m_dwCookie);
            End(GROUPPIC_DECODE);
            return false;
        }
        if (m_in.size() < len) break;
        GroupFileFrame f;
        if (!m_codec.DecodeFrame(p, len, f)) {
            IMLog(1, m_module, "dwCookie[%u] ERROR DecodeRelayServerPacket Fail", m_dwCookie);
            End(GROUPPIC_DECODE);
            return false;
        }
        // The frame is copied out before m_in is cut, because the erase moves the bytes
        // DecodeFrame pointed at. pBody is then set to the same place in the copy, which lives
        // until OnFrame returns.
        std::string frame = m_in.substr(0, len);
        m_in.erase(0, len);
        f.pBody = reinterpret_cast<const uint8_t*>(frame.data()) + kGroupFileHeadLen;
        OnFrame(f);
        if (GetSocket() < 0) break;  // redirected or ended
    }
    return m_bActive.load();
}

// Queues the frame behind any unsent bytes and sends what the socket takes. True means the
// connection is still there, not that everything is out: a rest in m_out goes with a later Flush.
bool CGroupPicTransfer::SendFrame(uint16_t wCmd, const std::string& body) {
    std::string frame;
    if (!m_codec.EncodeFrame(wCmd, body.data(), uint32_t(body.size()), frame)) return false;
    m_out += frame;
    Flush();
    return GetSocket() >= 0;
}

bool CGroupPicTransfer::Flush() {
    while (!m_out.empty() && GetSocket() >= 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it the
        // process would get SIGPIPE. On an error or a full socket buffer the rest stays in m_out.
        ssize_t n = ::send(GetSocket(), m_out.data(), m_out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        m_out.erase(0, size_t(n));
    }
    return m_out.empty();
}

// Unpacks a data frame for both directions, and ends the transfer itself on a malformed one, so
// callers only return.
bool CGroupPicTransfer::DataOf(const GroupFileFrame& f, uint32_t& dwFileId, const uint8_t*& payload, uint32_t& n) {
    if (CGroupFileCodec::DecodeData(f.pBody, f.dwBodyLen, dwFileId, payload, n)) return true;
    End(GROUPPIC_DECODE);
    return false;
}

void CGroupPicTransfer::Progress(uint32_t dwDone, bool bForce) {
    const uint32_t now = os::GetTickCount();
    // The unsigned difference stays right when the tick counter wraps around.
    if (!bForce && m_bReported && now - m_dwLastReport < kReportMs && dwDone < m_dwFileSize) return;
    m_bReported = true;
    m_dwLastReport = now;
    const uint32_t elapsed = now - m_dwStartTick;
    // Average bytes per second since m_dwStartTick: 300,000 bytes in 1,500 ms give 200,000. The
    // product is taken in 64 bits because it would overflow 32 bits from about 4.3 MB on. With no
    // time elapsed the byte count itself is reported, which avoids dividing by zero.
    const uint32_t rate = elapsed ? uint32_t(uint64_t(dwDone) * 1000 / elapsed) : dwDone;
    if (m_pPoster) m_pPoster->PostProgress(m_dwFileSize, dwDone, 0, rate);
}

// Ends the transfer once: the exchange lets the first caller through, and later calls, such as a
// close that follows a success, change nothing. The file is closed before OnEnd because the
// receiver renames or deletes it there.
void CGroupPicTransfer::End(uint32_t dwResult) {
    if (!m_bActive.exchange(false)) return;
    if (m_fp) {
        std::fclose(m_fp);
        m_fp = nullptr;
    }
    m_dwResult = dwResult;
    OnEnd(dwResult);
    // m_dwResult is read again because OnEnd may have changed it, as the receiver does when the
    // finished file can't be put in place. Posting comes last, so the element is filled in before
    // the centre learns of the result.
    if (m_pPoster) m_pPoster->PostResult(m_dwResult.load());
}

// Common start of both directions. Without a poster no result could be reported, so the given
// socket is closed and the start refused. On success the socket still belongs to the calling
// Start, which has to attach or close it.
bool CGroupPicTransfer::Begin(tag_msg_elem_grouppic* pElem, ZRMSG::tagMsgPacket* pPacket,
                              std::unique_ptr<CPicThreadPoster> poster, uint32_t dwCookie, int nSocket) {
    if (!poster) {
        CloseFd(nSocket);
        return false;
    }
    m_pPoster = std::move(poster);
    m_dwCookie = dwCookie;
    m_pElem = pElem;
    m_pPacket = pPacket;
    if (m_pPacket) m_pPacket->AddRefRdLock();
    // End does nothing until this is set, so it must come before the checks in Start that report
    // their failures through End.
    m_bActive = true;
    return true;
}

// ---- upload ----

CGroupPicSender::~CGroupPicSender() { CZRTCPThread::Stop(); }

// Checks the input, measures and digests the file, prepares the codec, then attaches the given
// socket or asks for a new connection, and starts the thread last. Failures after Begin go through
// End, so the centre gets a result message for them too.
void CGroupPicSender::Start(tag_msg_elem_grouppic* pElem, ZRMSG::tagMsgPacket* pPacket, const tag_st_buf& key,
                            const tag_st_buf& ticket, std::unique_ptr<CPicThreadPoster> poster, uint32_t dwCookie,
                            int nSocket) {
    if (!Begin(pElem, pPacket, std::move(poster), dwCookie, nSocket)) return;
    if (!pElem || !pPacket || key.IsEmpty() || ticket.IsEmpty() || pElem->strPath.IsEmpty()) {
        CloseFd(nSocket);
        End(GROUPPIC_MISSING);
        return;
    }
    const tag_st_str path(pElem->strPath);
    m_fp = FOpenUTF8(path.c_str(), "rb");
    const int64_t size = m_fp ? GetFileSize(m_fp) : 0;
    // The protocol carries the size as 32 bits, so an empty file or one above 4,294,967,295 bytes
    // is refused.
    if (!m_fp || size <= 0 || size > int64_t(0xFFFFFFFFu) || !GetFileMD5(m_fp, m_md5)) {
        IMLog(1, m_module, "dwCookie[%u] open file [%s] fail", m_dwCookie, path.c_str());
        CloseFd(nSocket);
        End(GROUPPIC_FILE);
        return;
    }
    m_dwFileSize = uint32_t(size);
    m_name = Utf8Leaf(pElem->strPath);
    // Key 2 is left empty: it belongs to a downloader, and an upload works with key 1 alone.
    if (!m_codec.Init(uint32_t(pPacket->uSenderUin), pElem->dwPicType, pPacket->dwExtra, key, tag_st_buf(), ticket)) {
        CloseFd(nSocket);
        End(GROUPPIC_MISSING);
        return;
    }
    // Kept for OnEnd, which puts it into the element once the upload has succeeded.
    m_key = key;
    SetTimeOut(kNoDataMs, kConnectMs);
    SetInterest(true, true);
    if (!AttachSocket(nSocket)) {
        CloseFd(nSocket);
        m_servers = PickGroupFileServers();
        ConnectNext();
    }
    // The qualified name is needed because this class's own Start hides the thread's.
    if (!CThreadModel::Start()) End(GROUPPIC_SEND_FAIL);
}

// Sends the post request on a new connection, or goes on to the next server when connecting
// failed. It runs again after a redirect, so the request is built anew for each connection.
void CGroupPicSender::OnThreadConnect(bool bSuccess) {
    IMLog(2, m_module, "Connect [%s] bSuc[%d],Send Post Request", m_strHost.c_str(), int(bSuccess));
    if (!bSuccess) {
        ConnectNext();
        return;
    }
    // One answering server settles the choice. If a redirect from it then fails to connect, the
    // empty list makes ConnectNext end the upload.
    m_servers.clear();
    // Bytes left from an earlier connection would put the frames of this one out of step in either
    // direction.
    m_in.clear();
    m_out.clear();
    SetTimeOut(kNoDataMs, kConnectMs);
    std::string body;
    if (!m_codec.EncodePostFile(m_dwFileSize, m_md5, body) || !SendFrame(GROUPFILE_CMD_POSTFILE, body)) {
        IMLog(1, m_module, "dwCookie[%u] ERROR Send Request To SendPic Fail m_wAppType[%d]", m_dwCookie,
              int(m_codec.AppType()));
        End(GROUPPIC_SEND_FAIL);
        return;
    }
    m_state = 1;
    IMLog(2, m_module, "dwCookie[%u] Send Request To SendPic m_wAppType[%d]", m_dwCookie, int(m_codec.AppType()));
}

// Unsent bytes go first; only when m_out is empty may the next data frame of the current block
// follow.
void CGroupPicSender::OnThreadSend() {
    if (!Flush() || !m_bActive.load()) return;
    if (m_state == 3) SendPiece();
}

void CGroupPicSender::OnThreadRecv(uint32_t dwPending) {
    if (!ReadFrames(dwPending)) CloseSocket();
}

void CGroupPicSender::OnThreadTCPClose() { End(GROUPPIC_CLOSED); }

bool CGroupPicSender::OnThreadTCPNoRecvDataTimeOut() {
    IMLog(1, m_module, "OnThreadTCPNoRecvDataTimeOut dwCookie[%u]", m_dwCookie);
    End(GROUPPIC_SEND_FAIL);
    CloseSocket();
    return true;
}

// Cuts the block in m_buf into data frames of at most 1,024 bytes: 2,500 bytes go as 1,024, 1,024
// and 452. The loop stops when the socket takes only part of a frame, and OnThreadSend resumes it
// from m_bufAt.
void CGroupPicSender::SendPiece() {
    // One data frame at a time: the next only once the last is out.
    while (m_bActive.load() && m_out.empty() && m_bufAt < m_buf.size()) {
        const uint32_t n = uint32_t(std::min<size_t>(kGroupFileDataPiece, m_buf.size() - m_bufAt));
        std::string body;
        CGroupFileCodec::EncodeData(m_dwFileId, m_buf.data() + m_bufAt, n, body);
        if (!SendFrame(GROUPFILE_CMD_DATA, body)) return;
        // Counted even if part of the frame still waits in m_out; Flush sends that part, so the
        // piece must not be cut again.
        m_bufAt += n;
        m_dwSent += n;
        Progress(m_dwSent, m_dwSent >= m_dwFileSize);
    }
}

// States of an upload: 1 waits for the answer to the post request, 2 for the position the server
// wants to start from, 3 for the acknowledgement of each block.
void CGroupPicSender::OnFrame(const GroupFileFrame& f) {
    switch (f.wCmd) {
    case GROUPFILE_CMD_POSTFILE: {
        GroupFilePostReply r;
        if (m_state != 1 || !m_codec.DecodePostReply(f.pBody, f.dwBodyLen, r)) {
            End(GROUPPIC_DECODE);
            return;
        }
        IMLog(2, m_module, "dwCookie[%u] Recv re_postfile wRetCode[%u] strReason[%s] dwFileId[%u]", m_dwCookie,
              unsigned(r.wRetCode), "", r.dwFileId);
        if (r.wRetCode == 1) {
            // The reply holds the address in host order, while the connection code keeps it in
            // network order. The state stays 1, and the request is sent again once the new
            // connection is up.
            Redirect(htonl(r.dwRedirectIP), r.wRedirectPort);
            return;
        }
        if (r.wRetCode == 3) {
            End(GROUPPIC_POST_CODE3);
            return;
        }
        if (r.wRetCode != 0) {
            End(GROUPPIC_REFUSED);
            return;
        }
        // The id goes into every following data frame. Together with the address it is also what
        // OnEnd writes into the element for the receivers.
        m_dwFileId = r.dwFileId;
        m_dwServerIP = r.dwServerIP;
        m_wServerPort = r.wServerPort;
        m_dwStartTick = os::GetTickCount();
        GroupFileHash h;
        MakeHash(m_md5, m_pElem->strPath, h.hash);
        h.dwFileSize = m_dwFileSize;
        h.strName = m_name;
        std::string payload, body;
        CGroupFileCodec::EncodeHash(h, payload);
        // The hash travels as the payload of an ordinary data frame; the server tells it from file
        // data by its place in the exchange.
        CGroupFileCodec::EncodeData(m_dwFileId, payload.data(), uint32_t(payload.size()), body);
        if (!SendFrame(GROUPFILE_CMD_DATA, body)) {
            IMLog(1, m_module, "dwCookie[%u] SendFileHash Fail", m_dwCookie);
            End(GROUPPIC_SEND_FAIL);
            return;
        }
        IMLog(2, m_module, "dwCookie[%u] SendFileHash Success", m_dwCookie);
        m_state = 2;
        return;
    }
    case GROUPFILE_CMD_DATA: {
        uint32_t id = 0, n = 0;
        const uint8_t* payload = nullptr;
        if (!DataOf(f, id, payload, n)) return;
        if (m_state == 2) {
            // The answer to the hash is a big-endian u32, the number of bytes the server already
            // has: 00 00 04 00 means 1,024, so sending begins at that offset.
            if (n != 4) {
                IMLog(1, m_module, "dwCookie[%u] DecodeReSendData Fail,ERROR", m_dwCookie);
                End(GROUPPIC_DECODE);
                return;
            }
            const uint32_t pos = uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 | uint32_t(payload[2]) << 8 |
                                 payload[3];
            IMLog(2, m_module, "dwCookie[%u] Recv ReHash dwRecvLen[%u] dwFileId[%u]", m_dwCookie, pos, id);
            // The server already has the whole picture, so the upload succeeds without sending any
            // of it.
            if (pos >= m_dwFileSize) {
                IMLog(2, m_module, "dwCookie[%u] Success,ReHash dwRecvLen[%u] >= m_dwFileLen[%u]", m_dwCookie, pos,
                      m_dwFileSize);
                End(GROUPPIC_OK);
                return;
            }
            // The seek is needed for position 0 as well, since the file was read through for its
            // MD5 in Start.
            if (std::fseek(m_fp, long(pos), SEEK_SET) != 0) {
                End(GROUPPIC_FILE);
                return;
            }
            m_dwSent = pos;
            m_state = 3;
        } else if (m_state == 3) {
            // The byte 2 acknowledges a block. Other payloads are passed over without ending the
            // transfer.
            if (n < 1 || payload[0] != 2) {
                IMLog(2, m_module, "dwCookie[%u] ProcessReSendData cSign[%d] != [%d] ", m_dwCookie,
                      n ? int(payload[0]) : -1, 2);
                return;
            }
            // The last block has been acknowledged. Success waits for this answer and is not
            // declared when the last byte is sent.
            if (m_dwSent >= m_dwFileSize) {
                IMLog(2, m_module, "dwCookie[%u] Success,ReSendData dwRecvLen[%u] >= m_dwFileLen[%u]", m_dwCookie,
                      m_dwSent, m_dwFileSize);
                End(GROUPPIC_OK);
                return;
            }
            // The current block is not fully cut into frames yet; reading now would overwrite the
            // part still to be sent.
            if (m_bufAt < m_buf.size()) return;
        } else {
            return;
        }
        // The next piece of the file.
        m_buf.resize(kBufSize);
        const size_t got = std::fread(&m_buf[0], 1, kBufSize, m_fp);
        m_buf.resize(got);
        m_bufAt = 0;
        // The position is still below the size measured in Start, so no data here means a read
        // error or a file that has become shorter.
        if (got == 0) {
            IMLog(1, m_module, "dwCookie[%u] RecvReSendData Read File Fail,ERROR", m_dwCookie);
            End(GROUPPIC_FILE);
            return;
        }
        SendPiece();
        return;
    }
    case GROUPFILE_CMD_CLOSE:
        IMLog(2, m_module, "dwCookie[%u] Recv Server Close Cmd", m_dwCookie);
        End(GROUPPIC_CLOSED);
        return;
    // A notice is only logged, even an unreadable one; the upload goes on.
    case GROUPFILE_CMD_NOTICE: {
        uint16_t code = 0;
        if (!m_codec.DecodeNotice(f.pBody, f.dwBodyLen, code))
            IMLog(1, m_module, "dwCookie[%u] ERROR DecodeReGetCurrent Fail", m_dwCookie);
        else if (code)
            IMLog(2, m_module, "dwCookie[%u] ReGetCurrent wRetCode[%u]", m_dwCookie, unsigned(code));
        return;
    }
    default:
        return;
    }
}

// Writes the outcome into the element before the result is posted. On failure the address and key
// are cleared, so an element reused from an earlier try does not offer a stale location.
void CGroupPicSender::OnEnd(uint32_t dwResult) {
    if (m_pElem) {
        if (dwResult == GROUPPIC_OK) {
            m_pElem->dwValue = m_dwFileId;
            m_pElem->dwValue2 = m_dwServerIP;
            m_pElem->dwValue3 = m_wServerPort;
            // The receivers need it to ask for the file; only an uploaded picture carries it.
            m_pElem->bufKey = m_key;
        } else {
            m_pElem->dwValue2 = 0;
            m_pElem->dwValue3 = 0;
            m_pElem->bufKey.Clear();
        }
        m_pElem->dwUploaded = dwResult == GROUPPIC_OK ? 1 : 0;
    }
    CloseSocket();
}

// ---- download ----

CGroupPicReceiver::~CGroupPicReceiver() {
    CZRTCPThread::Stop();
    if (m_fp) {
        std::fclose(m_fp);
        m_fp = nullptr;
    }
    if (!m_tmp.empty()) DeleteFileUTF8(m_tmp.c_str());
    CloseFd(m_nKept);
}

// Needs SetSelfUin beforehand, as the codec is set up with m_dwSelfUin. The element must bring the
// uploader's key, the file id and the server's address; the short-circuit order keeps the null
// pointers out of the later tests and of Init.
void CGroupPicReceiver::Start(tag_msg_elem_grouppic* pElem, ZRMSG::tagMsgPacket* pPacket, const tag_st_buf& key,
                              const tag_st_buf& ticket, std::unique_ptr<CPicThreadPoster> poster, uint32_t dwCookie,
                              int nSocket) {
    if (!Begin(pElem, pPacket, std::move(poster), dwCookie, nSocket)) return;
    if (!pElem || !pPacket || pElem->bufKey.IsEmpty() || pElem->dwValue == 0 || pElem->dwValue2 == 0 ||
        pElem->dwValue3 == 0 || pElem->strPath.IsEmpty() || key.IsEmpty() || ticket.IsEmpty() ||
        !m_codec.Init(m_dwSelfUin, pElem->dwPicType, pPacket->dwExtra, pElem->bufKey, key,
                      ticket)) {
        CloseFd(nSocket);
        End(GROUPPIC_MISSING);
        return;
    }
    m_path = tag_st_str(pElem->strPath).c_str();
    SetTimeOut(kNoDataMs, kConnectMs);
    SetInterest(true, false);
    if (AttachSocket(nSocket)) {
        IMLog(2, m_module, "dwCookie[%u] Reuse TCP Socket", m_dwCookie);
        // Remembered in host order, the order of dwValue2, so that the centre can compare the two
        // when it looks for a connection to reuse.
        m_dwConnIP = ntohl(m_dwIP);
        m_wConnPort = m_wPort;
    } else {
        CloseFd(nSocket);
        // Two general servers are tried first and the one named in the element last. Its address
        // is turned into text because ConnectNext takes its entries in that form.
        m_servers = PickGroupFileServers();
        char ip[INET_ADDRSTRLEN] = {};
        const uint32_t n = htonl(pElem->dwValue2);
        ::inet_ntop(AF_INET, &n, ip, sizeof ip);
        m_servers.push_back({ip, uint16_t(pElem->dwValue3)});
        ConnectNext();
    }
    if (!CThreadModel::Start()) End(GROUPPIC_SEND_FAIL);
}

// Hands over the connection kept by OnEnd, or -1; the caller must close it, and a second call gets
// -1. Call it once the thread has stopped, as the centre does, because the members are not locked.
int CGroupPicReceiver::GetSocket(uint32_t& dwServerIP, uint16_t& wServerPort) {
    int s = m_nKept;
    m_nKept = -1;
    dwServerIP = m_dwConnIP;
    wServerPort = m_wConnPort;
    return s;
}

void CGroupPicReceiver::OnThreadConnect(bool bSuccess) {
    IMLog(2, m_module, "Connect [%s] bSuc[%d],Send Get Request", m_strHost.c_str(), int(bSuccess));
    if (!bSuccess) {
        ConnectNext();
        return;
    }
    // Without a redirect the remaining servers stay listed, so that a server which connects but
    // does not answer can be replaced in the timeout handler. After a redirect only the named
    // server may serve the file.
    if (m_bRedirected) m_servers.clear();
    m_dwConnIP = ntohl(m_dwIP);
    m_wConnPort = m_wPort;
    m_in.clear();
    m_out.clear();
    SetTimeOut(kNoDataMs, kConnectMs);
    std::string body;
    if (!m_codec.EncodeGetFile(m_pElem->dwValue, m_pElem->dwValue2, uint16_t(m_pElem->dwValue3),
                               Utf8Leaf(m_pElem->strPath), body) ||
        !SendFrame(GROUPFILE_CMD_GETFILE, body)) {
        IMLog(1, m_module, "dwCookie[%u] ERROR Send Request To GetPic Fail m_wAppType[%d]", m_dwCookie,
              int(m_pElem->dwPicType));
        End(GROUPPIC_SEND_FAIL);
        return;
    }
    m_state = 1;
    IMLog(2, m_module, "dwCookie[%u] Send Request To GetPic m_wAppType[%d]", m_dwCookie, int(m_pElem->dwPicType));
}

void CGroupPicReceiver::OnThreadSend() { Flush(); }

void CGroupPicReceiver::OnThreadRecv(uint32_t dwPending) {
    // An ended transfer has closed its socket or taken it for the next one.
    ReadFrames(dwPending);
}

void CGroupPicReceiver::OnThreadTCPClose() { End(GROUPPIC_CLOSED); }

bool CGroupPicReceiver::OnThreadTCPNoRecvDataTimeOut() {
    IMLog(1, m_module, "OnThreadTCPNoRecvDataTimeOut dwCookie[%u]", m_dwCookie);
    // Another server can take over only while the get request is unanswered. From state 2 on the
    // temporary file exists and belongs to this exchange, so a timeout ends the download.
    if (!m_bRedirected && !m_servers.empty() && m_state <= 1) {
        ConnectNext();
        return true;
    }
    End(GROUPPIC_SEND_FAIL);
    CloseSocket();
    return true;
}

// Writes out the gathered bytes. The buffer is emptied on failure too; both callers then end the
// transfer, so nothing is written after a gap.
bool CGroupPicReceiver::WriteHeld() {
    if (m_held.empty()) return true;
    const bool ok = std::fwrite(m_held.data(), 1, m_held.size(), m_fp) == m_held.size();
    m_held.clear();
    return ok;
}

// States of a download: 1 waits for the answer to the get request, 2 for the file hash, 3 for file
// data.
void CGroupPicReceiver::OnFrame(const GroupFileFrame& f) {
    switch (f.wCmd) {
    case GROUPFILE_CMD_GETFILE: {
        GroupFileGetReply r;
        if (m_state != 1 || !m_codec.DecodeGetReply(f.pBody, f.dwBodyLen, r)) {
            IMLog(1, m_module, "dwCookie[%u] DecodeReGetFile Fail,ERROR", m_dwCookie);
            End(GROUPPIC_DECODE);
            return;
        }
        IMLog(2, m_module, "dwCookie[%u] Recv re_getfile wRetCode[%u] dwFileId[%u]", m_dwCookie, unsigned(r.wRetCode),
              r.dwFileId);
        // Here code 4 is the redirect, while the answer to an upload uses 1. The state stays 1 for
        // the repeated request.
        if (r.wRetCode == 4) {
            m_bRedirected = true;
            Redirect(htonl(r.dwRedirectIP), r.wRedirectPort);
            return;
        }
        if (r.wRetCode != 0) {
            End(GROUPPIC_REFUSED);
            return;
        }
        m_dwStartTick = os::GetTickCount();
        MakePicFolders(tag_st_str(m_path.c_str()));
        // A temporary file of this download's own: another download of the
        // same picture at once writes its own.
        m_tmp = MakeReceiveTempFile(m_path, ".gtmp");
        // Opened for reading as well as writing, because the MD5 is taken through the same handle
        // at the end.
        m_fp = m_tmp.empty() ? nullptr : FOpenUTF8(m_tmp.c_str(), "w+b");
        if (!m_fp) {
            IMLog(1, m_module, "dwCookie[%u] CreateTmpFile To Recv [%s] fail", m_dwCookie, m_tmp.c_str());
            End(GROUPPIC_FILE);
            return;
        }
        m_state = 2;
        return;
    }
    case GROUPFILE_CMD_DATA: {
        uint32_t id = 0, n = 0;
        const uint8_t* payload = nullptr;
        if (!DataOf(f, id, payload, n)) return;
        if (m_state == 2) {
            // A size of 0 is refused: no data would ever come to complete such a download.
            if (!CGroupFileCodec::DecodeHash(payload, n, m_hash) || m_hash.dwFileSize == 0) {
                IMLog(1, m_module, "dwCookie[%u] DecodeReGetHash Fail,ERROR", m_dwCookie);
                End(GROUPPIC_DECODE);
                return;
            }
            IMLog(2, m_module, "dwCookie[%u] Recv GetHash ", m_dwCookie);
            m_dwFileSize = m_hash.dwFileSize;
            std::string echo, body;
            echo.append(4, '\0');  // resume from 0: the temporary file was cut
            CGroupFileCodec::EncodeData(m_pElem->dwValue, echo.data(), 4, body);
            if (!SendFrame(GROUPFILE_CMD_DATA, body)) {
                IMLog(1, m_module, "dwCookie[%u] SendHashEcho Fail,ERROR", m_dwCookie);
                End(GROUPPIC_NO_SERVER);
                return;
            }
            IMLog(2, m_module, "dwCookie[%u] SendHashEcho Success,resume pos[%u]", m_dwCookie, 0u);
            m_state = 3;
            return;
        }
        if (m_state != 3) return;
        // m_dwGot never exceeds the size, so the subtraction can't wrap. With 3,000 bytes
        // announced and 2,048 received, a piece of 952 is taken and one of 953 ends the download.
        if (n > m_dwFileSize - m_dwGot) {
            End(GROUPPIC_FILE);
            return;
        }
        // Pieces are gathered in memory and written when the next one would not fit, which saves a
        // disk write per frame.
        if (m_held.size() + n > kBufSize && !WriteHeld()) {
            IMLog(1, m_module, "dwCookie[%u] Write File Fail,ERROR", m_dwCookie);
            End(GROUPPIC_FILE);
            return;
        }
        m_held.append(reinterpret_cast<const char*>(payload), n);
        m_dwGot += n;
        Progress(m_dwGot, m_dwGot >= m_dwFileSize);
        // The byte 2 asks for more: the sender above reads its next block only after getting it.
        // It goes out at each multiple of kBufSize and at the end of the file, where the uploader
        // needs it to finish.
        if (m_dwGot >= m_dwFileSize || (m_dwGot % kBufSize) == 0) {
            const char two = 2;
            std::string body;
            CGroupFileCodec::EncodeData(m_pElem->dwValue, &two, 1, body);
            if (!SendFrame(GROUPFILE_CMD_DATA, body)) IMLog(3, m_module, "dwCookie[%u] SendDataEcho Fail", m_dwCookie);
        }
        if (m_dwGot < m_dwFileSize) return;
        // The flush has to come between the last write and the digest, since C forbids reading
        // straight after writing on the same stream.
        if (!WriteHeld() || std::fflush(m_fp) != 0) {
            IMLog(1, m_module, "dwCookie[%u] Write File Fail,ERROR", m_dwCookie);
            End(GROUPPIC_FILE);
            return;
        }
        // The file is used only when it is the one the server announced.
        uint8_t md5[16];
        // Only the first 16 bytes of the announced hash are compared, those of the content; the
        // rest covers the name.
        if (!GetFileMD5(m_fp, md5) || std::memcmp(md5, m_hash.hash, 16) != 0) {
            IMLog(1, m_module, "dwCookie[%u] Get File digest does not match", m_dwCookie);
            End(GROUPPIC_FILE);
            return;
        }
        End(GROUPPIC_OK);
        return;
    }
    case GROUPFILE_CMD_CLOSE:
        IMLog(2, m_module, "dwCookie[%u] Recv Server Close Cmd", m_dwCookie);
        End(GROUPPIC_CLOSED);
        return;
    default:
        return;
    }
}

// Puts a verified file in place or removes the temporary one, then decides about the connection.
// That decision looks at m_dwResult, not dwResult, so a failed rename closes it too. Unsent bytes
// also rule out reuse, because the next transfer would start in the middle of a frame.
void CGroupPicReceiver::OnEnd(uint32_t dwResult) {
    if (dwResult == GROUPPIC_OK && !m_tmp.empty()) {
        // A picture already at that path stays: this one takes a free name
        // beside it, and the element names where it is.
        if (!PlaceReceivedFile(m_tmp, m_path, m_resultPath, &m_bExisted)) {
            IMLog(1, m_module, "dwCookie[%u] Get File Success,but rename fail", m_dwCookie);
            DeleteFileUTF8(m_tmp.c_str());
            m_dwResult = GROUPPIC_FILE;
        } else if (m_bExisted && m_pElem) {
            m_pElem->strPath = tag_st_stru16(m_resultPath.c_str(), -1);
        }
        // Cleared so that the destructor does not delete a file that has been moved or already
        // removed.
        m_tmp.clear();
    } else if (!m_tmp.empty()) {
        DeleteFileUTF8(m_tmp.c_str());
        m_tmp.clear();
    }
    // A connection that served a whole download may serve the next one.
    if (m_dwResult.load() == GROUPPIC_OK && m_out.empty())
        m_nKept = TakeSocket();
    else
        CloseSocket();
}

// ---- centres ----

namespace {

// One queued picture. Whoever takes an entry out of the lists for good must release its packet;
// pElem has no count of its own.
struct GroupPicEntry {
    tag_msg_elem_grouppic* pElem;
    ZRMSG::tagMsgPacket* pPacket;  // one reference
};

template <class T>
struct GroupPicRun {
    // Owned by the centre and deleted by it, on a result or on a cancel.
    T* pTransfer;
    GroupPicEntry entry;
};

// What both centres share: the queue, the running transfers, the tickets.
template <class T>
class CGroupPicCentreBase : public CMsgProcSafe, public CUpdateSignatureSink {
public:
    explicit CGroupPicCentreBase(IPicTransferEnv* pEnv, const char* module) : m_pEnv(pEnv), m_module(module) {}
    // An answer arriving later would call a destroyed sink. The env is used here, so it has to
    // outlive the centre.
    ~CGroupPicCentreBase() override { m_pEnv->CancelUpdateSignature(this); }

    // True means queued, not started. Only group picture elements are taken, which is what makes
    // the downcast valid. Queued runs before Pump because Pump can lead to Done, and the send
    // centre's count must exist by then.
    bool Queue(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
        if (!pElem || !pPacket || pElem->dwKind != MSG_ELEM_GROUPPIC) return false;
        pPacket->AddRefRdLock();
        m_queue.push_back({static_cast<tag_msg_elem_grouppic*>(pElem), pPacket});
        Queued(m_queue.back());
        Pump();
        return true;
    }

    // Removes a picture whether it is running or waiting, reports it as failed and lets the next
    // one start. The entry is copied before the erase, and its packet is released only after Done
    // has used it.
    bool Cancel(tag_msg_elem* pElem, ZRMSG::tagMsgPacket* pPacket) {
        if (!pPacket) return false;
        bool found = false;
        for (auto it = m_running.begin(); it != m_running.end(); ++it) {
            if (it->entry.pElem != pElem) continue;
            GroupPicRun<T> run = *it;
            m_running.erase(it);
            // A result this transfer has already posted does no harm: its serial is no longer in
            // m_running, so OnMsg finds nothing to do.
            delete run.pTransfer;  // stops its thread
            Done(run.entry, false);
            run.entry.pPacket->UnlockRelease();
            found = true;
            break;
        }
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (it->pElem != pElem || it->pPacket != pPacket) continue;
            GroupPicEntry e = *it;
            m_queue.erase(it);
            Done(e, false);
            e.pPacket->UnlockRelease();
            found = true;
            break;
        }
        Pump();
        return found;
    }

    // Drops everything without reporting any picture and without starting new ones. The derived
    // destructors call it themselves, because in the base destructor the Cleared override would no
    // longer be reached.
    void CancelAll() {
        for (GroupPicRun<T>& r : m_running) {
            delete r.pTransfer;
            r.entry.pPacket->UnlockRelease();
        }
        m_running.clear();
        for (GroupPicEntry& e : m_queue) e.pPacket->UnlockRelease();
        m_queue.clear();
        Cleared();
    }

    void OnUpdateSignature(bool bSuccess) override {
        m_bUpdating = false;
        // Success without usable tickets counts as failure. Pump would otherwise find none and ask
        // again, possibly without end.
        if (bSuccess && HaveTickets()) {
            Pump();
            return;
        }
        IMLog(1, m_module, "OnUpdateSignature fail??? force all cache send msg fail");
        while (!m_queue.empty()) {
            // Taken off the queue before Done, so the notification does not see an entry that is
            // about to go.
            GroupPicEntry e = m_queue.front();
            m_queue.pop_front();
            Done(e, false);
            e.pPacket->UnlockRelease();
        }
        Pump();
    }

    // Finds the transfer by serial, so late messages of a deleted one match nothing. For progress,
    // data points to a payload that holds the serial; for a result, data is the serial itself and
    // wValue the outcome.
    void OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t wValue) override {
        for (auto it = m_running.begin(); it != m_running.end(); ++it) {
            if (it->pTransfer->Serial() != uint64_t(dwMsg == PIC_MSG_PROGRESS
                                                        ? static_cast<CPicProgress*>(reinterpret_cast<CMsgPayload*>(data))->u64Serial
                                                        : uint64_t(data)))
                continue;
            if (dwMsg == PIC_MSG_PROGRESS) {
                auto* p = static_cast<CPicProgress*>(reinterpret_cast<CMsgPayload*>(data));
                if (IIMNotify* n = m_pEnv->Notify())
                    n->OnTransferProgress(it->entry.pPacket, it->entry.pElem, p->dwTotal, p->dwDone, 0, p->dwSpeed);
                return;
            }
            if (dwMsg != PIC_MSG_RESULT) return;
            GroupPicRun<T> run = *it;
            // Removed first, so its slot is free when Pump runs below. Finished comes before Pump
            // as well, so the next download can get this one's connection.
            m_running.erase(it);
            const bool ok = wValue == GROUPPIC_OK;
            // The thread is done with the transfer before anything is taken from it.
            run.pTransfer->Stop();
            Finished(run.pTransfer, ok);
            delete run.pTransfer;
            Done(run.entry, ok);
            run.entry.pPacket->UnlockRelease();
            Pump();
            return;
        }
    }

    size_t QueuedCount() const { return m_queue.size(); }
    size_t RunningCount() const { return m_running.size(); }

protected:
    virtual void Queued(const GroupPicEntry&) {}
    virtual void Cleared() {}
    virtual void Finished(T*, bool) {}
    // One picture is done: reported once.
    virtual void Done(const GroupPicEntry& e, bool ok) {
        if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferComplete(e.pPacket, e.pElem, ok ? 1 : 0);
    }
    // The connection handed to the next transfer, or -1.
    virtual int ConnectionFor(const GroupPicEntry&) { return -1; }
    virtual void NoTransferStarts() {}

    bool HaveTickets() {
        tag_st_buf t, k;
        return m_pEnv->GetCachedTicket(t, 4) && m_pEnv->GetTicket4Key(k);
    }

    // Starts queued pictures until two are running. Tickets are fetched anew for each; when they
    // are missing the queue stays as it is, and OnUpdateSignature comes back here.
    void Pump() {
        while (!m_queue.empty() && m_running.size() < 2) {
            tag_st_buf ticket, key;
            if (!m_pEnv->GetCachedTicket(ticket, 4) || !m_pEnv->GetTicket4Key(key)) {
                NoTransferStarts();
                // One ticket request at a time is enough for the whole queue. The flag is set
                // before the call, so an answer given within the call can clear it.
                if (m_bUpdating) return;
                IMLog(2, m_module, "%s,To Get RelayKey first", m_pumpName);
                m_bUpdating = true;
                m_pEnv->UpdateSignature(this);
                return;
            }
            GroupPicEntry e = m_queue.front();
            m_queue.pop_front();
            auto* t = new T(NextPicTransferSerial());
            // Listed before Start, so a transfer that fails at once is found by its serial when
            // the result arrives. The start notification also comes before any progress.
            m_running.push_back({t, e});
            if (IIMNotify* n = m_pEnv->Notify()) n->OnTransferStart(e.pPacket, e.pElem);
            Prepare(t);
            // From here the socket belongs to the transfer, whose Start attaches or closes it.
            const int sock = ConnectionFor(e);
            t->Start(e.pElem, e.pPacket, key, ticket, std::make_unique<CPicThreadPoster>(GetSafeProc(), t->Serial()),
                     ++m_dwCookie, sock);
        }
        // With both slots taken nothing can start soon, so an idle kept connection is given up.
        if (m_running.size() >= 2) NoTransferStarts();
    }
    virtual void Prepare(T*) {}

    IPicTransferEnv* m_pEnv;
    const char* m_module;
    const char* m_pumpName = "StartSendPic";
    std::list<GroupPicEntry> m_queue;
    std::list<GroupPicRun<T>> m_running;
    uint32_t m_dwCookie = 0;
    bool m_bUpdating = false;
};

}  // namespace

class CGroupPicSendCenter::CCore : public CGroupPicCentreBase<CGroupPicSender> {
public:
    explicit CCore(IPicTransferEnv* pEnv) : CGroupPicCentreBase(pEnv, "GroupPicSendCenter") {}
    ~CCore() override { CancelAll(); }

protected:
    // Pictures of one message still to finish, and whether any of them failed.
    struct Pending {
        int nLeft = 0;
        bool bFailed = false;
    };
    // All pictures of a message should be queued before the first is reported done; otherwise the
    // count reaches 0 early and the message is settled without the rest.
    void Queued(const GroupPicEntry& e) override { ++m_pending[e.pPacket].nLeft; }
    void Cleared() override { m_pending.clear(); }
    // The message goes once, after its last picture, when all of them are up.
    void Done(const GroupPicEntry& e, bool ok) override {
        IIMNotify* n = m_pEnv->Notify();
        if (n) n->OnTransferComplete(e.pPacket, e.pElem, ok ? 1 : 0);
        auto it = m_pending.find(e.pPacket);
        if (it == m_pending.end()) return;
        // With three pictures ending ok, failed, ok, nLeft goes 2, 1, 0 and bFailed stays set, so
        // the message is reported as failed and not sent. A cancelled picture counts as failed
        // too.
        it->second.bFailed = it->second.bFailed || !ok;
        if (--it->second.nLeft > 0) return;
        const bool all = !it->second.bFailed;
        // Erased before sending, so the same packet can be queued again with a fresh count. The
        // packet itself is still alive, as the caller releases it after Done.
        m_pending.erase(it);
        if (!all || !m_pEnv->SendMsgPacket(e.pPacket)) {
            if (n) n->OnSendMsgResult(e.pPacket, 0);
        }
    }

private:
    std::map<ZRMSG::tagMsgPacket*, Pending> m_pending;
};

// Keeps at most one idle connection between downloads, with its server's address. m_nKept is owned
// here until ConnectionFor hands it to a transfer or DropKept closes it.
class CGroupPicRecvCenter::CCore : public CGroupPicCentreBase<CGroupPicReceiver> {
public:
    explicit CCore(IPicTransferEnv* pEnv) : CGroupPicCentreBase(pEnv, "GroupPicRecvCenter") {
        m_pumpName = "StartRecvPic";
    }
    ~CCore() override {
        CancelAll();
        DropKept();
    }
    bool HoldsConnection() const { return m_nKept >= 0; }

protected:
    void Prepare(CGroupPicReceiver* t) override { t->SetSelfUin(uint32_t(m_pEnv->SelfUin())); }
    // Reuses the kept connection only when the element names the same address and port. For any
    // other server it is closed, not saved for a later match.
    int ConnectionFor(const GroupPicEntry& e) override {
        if (m_nKept < 0) return -1;
        if (e.pElem->dwValue2 == m_dwKeptIP && e.pElem->dwValue3 == m_wKeptPort) {
            int s = m_nKept;
            m_nKept = -1;
            return s;
        }
        DropKept();
        return -1;
    }
    void Finished(CGroupPicReceiver* t, bool ok) override {
        if (!ok) return;
        // The older connection is closed first, since the next line overwrites its descriptor.
        DropKept();
        m_nKept = t->GetSocket(m_dwKeptIP, m_wKeptPort);
    }
    void NoTransferStarts() override { DropKept(); }
    void Cleared() override { DropKept(); }

private:
    void DropKept() {
        if (m_nKept >= 0) ::close(m_nKept);
        m_nKept = -1;
    }
    int m_nKept = -1;
    uint32_t m_dwKeptIP = 0;
    uint16_t m_wKeptPort = 0;
};

// The default constructor uses the engine's environment; the other takes a given one, which is not
// owned.
CGroupPicSendCenter::CGroupPicSendCenter() : CGroupPicSendCenter(GetEnginePicTransferEnv()) {}
CGroupPicSendCenter::CGroupPicSendCenter(IPicTransferEnv* pEnv) : m_pCore(new CWeakFinal<CCore>(pEnv)) {}
// Deleted as the CWeakFinal type it was created with. CCore's destructor then cancels what is
// left, without notifications.
CGroupPicSendCenter::~CGroupPicSendCenter() { delete static_cast<CWeakFinal<CCore>*>(m_pCore); }
bool CGroupPicSendCenter::SendPic(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) { return m_pCore->Queue(e, p); }
bool CGroupPicSendCenter::CancelSendPic(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) { return m_pCore->Cancel(e, p); }
void CGroupPicSendCenter::CancelAll() { m_pCore->CancelAll(); }
size_t CGroupPicSendCenter::QueuedCount() const { return m_pCore->QueuedCount(); }
size_t CGroupPicSendCenter::RunningCount() const { return m_pCore->RunningCount(); }

CGroupPicRecvCenter::CGroupPicRecvCenter() : CGroupPicRecvCenter(GetEnginePicTransferEnv()) {}
CGroupPicRecvCenter::CGroupPicRecvCenter(IPicTransferEnv* pEnv) : m_pCore(new CWeakFinal<CCore>(pEnv)) {}
CGroupPicRecvCenter::~CGroupPicRecvCenter() { delete static_cast<CWeakFinal<CCore>*>(m_pCore); }
bool CGroupPicRecvCenter::RecvPic(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) { return m_pCore->Queue(e, p); }
bool CGroupPicRecvCenter::CancelRecvPic(tag_msg_elem* e, ZRMSG::tagMsgPacket* p) { return m_pCore->Cancel(e, p); }
void CGroupPicRecvCenter::CancelAll() { m_pCore->CancelAll(); }
size_t CGroupPicRecvCenter::QueuedCount() const { return m_pCore->QueuedCount(); }
size_t CGroupPicRecvCenter::RunningCount() const { return m_pCore->RunningCount(); }
bool CGroupPicRecvCenter::HoldsConnection() const { return m_pCore->HoldsConnection(); }

/*
 * Drives an upload and a download as state machines whose steps run in connection callbacks on the
 * transfer's thread. Both sides send through PushOut, at most one piece per call, and collect
 * incoming bytes in m_recv until a full head is there. The sender loops from SendBlock through
 * PushOut to HandleAnswer, where the server's offset picks the next block. The receiver passes
 * CheckHead once, then repeats WriteHeld until Finish. Results go out through Complete, which lets
 * only the first one through, so a method that has called it returns at once. Start fills the
 * fields before the thread runs, since nothing here locks them.
 */
#include "engine/transfer/offlinehttp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/md5.h"
#include "engine/base/utils.h"
#include "engine/core/identity.h"
#include "engine/transfer/httpresponse.h"
#include "engine/transfer/recvfile.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kSendModule = "OfflineSender";
constexpr const char* kRecvModule = "OfflineReceiver";
constexpr uint32_t kSendProgressMs = 200;
constexpr uint32_t kRecvProgressMs = 500;
// A server's block size is taken up to this; smaller blocks only mean more
// answers, since every answer names the offset the server wants next.
constexpr uint32_t kMaxBlock = 4u << 20;

// A full socket buffer and a failed send both give 0, so a caller that adds the result to its
// position stays where it was. MSG_DONTWAIT keeps the transfer's thread from blocking, and
// MSG_NOSIGNAL keeps a connection closed by the peer from raising SIGPIPE, which by default ends
// the process.
ssize_t SendSome(int fd, const void* p, size_t n) {
    ssize_t r;
    do {
        r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? r : 0;
}

// Appends up to n received bytes to buf; false when the peer has gone.
bool RecvInto(int fd, std::vector<uint8_t>& buf, uint32_t n) {
    size_t at = buf.size();
    // The buffer grows for the read and is cut back to what came, so its size stays the count of
    // received bytes even when recv fails.
    buf.resize(at + n);
    ssize_t got;
    do {
        got = ::recv(fd, buf.data() + at, n, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    buf.resize(at + (got > 0 ? size_t(got) : 0));
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// The head at the start of the bytes (up to and with the blank line), or empty.
std::string HeadOf(const std::vector<uint8_t>& buf) {
    static const uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    auto it = std::search(buf.begin(), buf.end(), kEnd, kEnd + 4);
    if (it == buf.end()) return {};
    return std::string(buf.begin(), it + 4);
}

// False both for a missing header and for one whose value is not a number; callers treat the two
// alike.
bool HeaderNumber(const std::string& head, const char* name, uint32_t& out) {
    std::string v;
    return http::FindHeader(head, name, v, true) && http::ParseU32(v, out);
}

std::string Hex(const tag_st_buf& b) { return http::HexUpper(b.pData, b.dwLen); }

// Holds the safe face of a sink with a reference, dropping the one held.
template <class S>
void KeepSink(S*& held, S* pSink) {
    // The new reference is taken before the old one is released, so passing the sink already held
    // cannot drop its last reference in between. A null sink just lets go of the held one.
    S* safe = pSink ? pSink->GetSafeSink() : nullptr;
    if (safe) safe->AddRef();
    if (held) held->Release();
    held = safe;
}

}  // namespace

// ---- progress ----

void COfflineProgress::Begin(uint32_t dwBase) {
    // The base is the offset this run started from. Speed subtracts it, so bytes moved by an
    // earlier run do not make this one look faster.
    m_dwBase = dwBase;
    m_startSec = os::GetTime();
}

bool COfflineProgress::Due(uint32_t dwDone, uint32_t dwTotal, uint32_t dwIntervalMs) {
    uint32_t now = os::GetTickCount();
    // The unsigned difference survives the tick counter's wrap: from 0xFFFFFF00 to 0x64 it gives
    // 356 ms. The first report and one at the total pass whatever the interval. A true result also
    // restarts the interval, so ask only when a report will follow.
    if (dwDone < dwTotal && m_bReported && uint32_t(now - m_dwLastTick) < dwIntervalMs) return false;
    m_bReported = true;
    m_dwLastTick = now;
    return true;
}

uint32_t COfflineProgress::Speed(uint32_t dwDone) const {
    uint32_t moved = dwDone > m_dwBase ? dwDone - m_dwBase : 0;
    int64_t elapsed = os::GetTime() - m_startSec;
    // With base 1000, 5000 done and 2 seconds gone this gives 2000 bytes a second. Within the
    // first second the elapsed time is 0, and the bytes moved are returned as they are instead of
    // dividing by zero.
    return elapsed > 0 ? uint32_t(moved / uint64_t(elapsed)) : moved;
}

// ---- the sinks' safe faces ----

class COfflineSenderSinkSafe::COfflineSenderSinkWrap final
    : public CWeakWrap<COfflineSenderSink, COfflineSenderSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    // The wrapper is its own safe face, so handing it to KeepSink does not wrap it a second time.
    COfflineSenderSink* GetSafeSink() override { return this; }
    void OnComplete(uint32_t dwCode) override {
        Forward([&](COfflineSenderSinkSafe& o) { o.OnComplete(dwCode); });
    }
    void OnProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) override {
        Forward([&](COfflineSenderSinkSafe& o) { o.OnProgress(dwTotal, dwDone, dwStart, dwSpeed); });
    }
};

COfflineSenderSinkSafe::COfflineSenderSinkSafe() : m_pWrap(new COfflineSenderSinkWrap(this, WeakCell())) {}

// Released rather than deleted, because a transfer may still hold its own reference to the wrapper
// after the owner is gone.
COfflineSenderSinkSafe::~COfflineSenderSinkSafe() { m_pWrap->Release(); }

COfflineSenderSink* COfflineSenderSinkSafe::GetSafeSink() { return m_pWrap; }

class COfflineReceiverSinkSafe::COfflineReceiverSinkWrap final
    : public CWeakWrap<COfflineReceiverSink, COfflineReceiverSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    COfflineReceiverSink* GetSafeSink() override { return this; }
    void OnComplete(uint32_t dwCode, const tag_st_str& tmpPath) override {
        Forward([&](COfflineReceiverSinkSafe& o) { o.OnComplete(dwCode, tmpPath); });
    }
    void OnProgress(uint32_t dwTotal, uint32_t dwDone, uint32_t dwStart, uint32_t dwSpeed) override {
        Forward([&](COfflineReceiverSinkSafe& o) { o.OnProgress(dwTotal, dwDone, dwStart, dwSpeed); });
    }
};

COfflineReceiverSinkSafe::COfflineReceiverSinkSafe() : m_pWrap(new COfflineReceiverSinkWrap(this, WeakCell())) {}

COfflineReceiverSinkSafe::~COfflineReceiverSinkSafe() { m_pWrap->Release(); }

COfflineReceiverSink* COfflineReceiverSinkSafe::GetSafeSink() { return m_pWrap; }

// ---- sender ----

COfflineSender::~COfflineSender() {
    // The thread is stopped before the file and the sink are let go, since its callbacks use both.
    // After a completion both are already null and the lines below do nothing.
    Stop();
    if (m_fp) std::fclose(m_fp);
    KeepSink<COfflineSenderSink>(m_pSink, nullptr);
}

bool COfflineSender::Start(FILE* fp, const OfflineSendRequestInfo& info, COfflineSenderSink* pSink) {
    if (!fp || !pSink) return false;
    m_fp = fp;
    m_info = info;
    KeepSink(m_pSink, pSink);
    m_dwIP = info.dwServerIP;
    m_wPort = info.wServerPort;
    SetTimeOut(kNoDataMs, kConnectMs);
    SetInterest(true, true);
    m_progress.Begin(0);
    if (!CThreadModel::Start()) {
        // The file is forgotten, not closed: when the thread does not start, it still belongs to
        // the caller.
        m_fp = nullptr;
        KeepSink<COfflineSenderSink>(m_pSink, nullptr);
        return false;
    }
    return true;
}

void COfflineSender::OnThreadConnect(bool bSuccess) {
    IMLog(2, kSendModule, "OnThreadConnect bSuc[%d]", int(bSuccess));
    if (!bSuccess) {
        Complete(OFFLINE_CONNECT_FAIL);
        return;
    }
    SendBlock();
}

void COfflineSender::SendBlock() {
    m_state = 2;
    // A finished upload ends in HandleAnswer, so arriving here with no bytes left is an error. A
    // file of size 0 ends here too, before anything is sent. The check also keeps the subtraction
    // of the offset below from wrapping.
    if (m_info.dwOffset >= m_info.dwFileSize) {
        IMLog(1, kSendModule, "Nothing left to send dwFileOffset[%u]", m_info.dwOffset);
        Complete(OFFLINE_SERVER_ERROR);
        return;
    }
    // The first block has its own size, and dwBlockSize counts only after an accepted answer. With
    // 1000 and 4096 and a file of 6000 bytes, a server that asks for each next byte in turn gets
    // 1000 at 0, 4096 at 1000 and the last 904 at 5096.
    uint32_t len = m_info.bBlockSizeKnown ? m_info.dwBlockSize : m_info.dwFirstBlockSize;
    if (len == 0) {
        // A block of nothing would be asked for again and again.
        IMLog(1, kSendModule, "ServerErr block size 0");
        Complete(OFFLINE_SERVER_ERROR);
        return;
    }
    len = std::min({len, kMaxBlock, m_info.dwFileSize - m_info.dwOffset});
    m_block.resize(len);
    // The block is read whole before its head is built, because the head carries the block's MD5.
    // A short read, as from a file that shrank meanwhile, ends the upload instead of sending fewer
    // bytes than Content-Length says.
    if (std::fseek(m_fp, long(m_info.dwOffset), SEEK_SET) != 0 || std::fread(m_block.data(), 1, len, m_fp) != len) {
        IMLog(1, kSendModule, "Read file fail dwFileOffset[%u] dwLen[%u]", m_info.dwOffset, len);
        Complete(OFFLINE_READ_FAIL);
        return;
    }
    uint8_t md5[16];
    MD5Digest(md5, m_block.data(), len);
    char head[1024];
    std::snprintf(head, sizeof head,
                  "POST /?ver=%u&ukey=%s&filekey=%s&filesize=%u&bmd5=%s HTTP/1.1\r\nUser-Agent: YloClient\r\n"
                  "Host: %s\r\nConnection: Keep-Alive\r\nContent-Length: %u\r\nRange: bytes=%u-\r\n\r\n",
                  GetClientVersion(), Hex(m_info.bufUKey).c_str(), Hex(m_info.bufFileKey).c_str(), m_info.dwFileSize,
                  http::HexUpper(md5, 16).c_str(), IPv4ToDotted(m_info.dwServerIP).c_str(), len, m_info.dwOffset);
    m_head = head;
    m_sent = 0;
    // Kept apart from dwOffset, which HandleAnswer overwrites, so that an answer can be measured
    // against the start of the block it belongs to.
    m_dwBlockStart = m_info.dwOffset;
    IMLog(2, kSendModule, "Send Http Post Request dwFileSize[%u] dwContentLen[%u] dwFileOffset[%u]", m_info.dwFileSize,
          len, m_info.dwOffset);
    SetInterest(true, true);
    PushOut();
}

void COfflineSender::PushOut() {
    // The socket may be writable when there is nothing to send: while waiting for an answer, or
    // after Complete has set the state to 0.
    if (m_state != 2 && m_state != 3) return;
    size_t total = m_head.size() + m_block.size();
    if (m_sent < total) {
        const uint8_t* p;
        size_t n;
        // One counter runs over the head and then the block. With a head of 300 bytes, m_sent 300
        // is the block's byte 0 and m_sent 1299 its byte 999. A single call never crosses from one
        // to the other, so a new block needs at least two calls.
        if (m_sent < m_head.size()) {
            p = reinterpret_cast<const uint8_t*>(m_head.data()) + m_sent;
            n = m_head.size() - m_sent;
        } else {
            p = m_block.data() + (m_sent - m_head.size());
            n = total - m_sent;
        }
        m_sent += size_t(SendSome(GetSocket(), p, std::min<size_t>(n, kSendPiece)));
    }
    Progress(false);
    if (m_sent < m_head.size()) return;
    if (m_sent < total) {
        m_state = 3;
        return;
    }
    // The state changes before an early answer is looked at, because HandleAnswer may start the
    // next block, which sets the state back to 2. Only reading is of interest until then.
    m_state = 4;
    SetInterest(true, false);
    // An answer that came while the block was going out.
    std::string head = HeadOf(m_recv);
    if (!head.empty()) HandleAnswer(head);
}

void COfflineSender::OnThreadSend() { PushOut(); }

void COfflineSender::OnThreadRecv(uint32_t dwPending) {
    if (m_bDone) return;
    // Checked before reading, so the held bytes never exceed 20479: with 20000 held, 479 more are
    // taken and 480 end the upload with OFFLINE_TOO_LONG.
    if (m_recv.size() + dwPending > kRecvBufSize - 1) {
        IMLog(1, kSendModule, "RecvLen too Long uRecvSize[%u] + uBufLen[%u] > MAX_RECV_BUF_SIZE[%d]", dwPending,
              unsigned(m_recv.size()), int(kRecvBufSize));
        Complete(OFFLINE_TOO_LONG);
        return;
    }
    RecvInto(GetSocket(), m_recv, dwPending);
    // Bytes that arrive while the block is still going out stay in m_recv, and PushOut looks at
    // them once the last piece is sent.
    if (m_state != 4) return;
    std::string head = HeadOf(m_recv);
    if (!head.empty()) HandleAnswer(head);
}

// The checks run from the status line to User-ReturnCode to Range, and each failure completes and
// returns. The made-up codes tell them apart: 111 for a bad status, 222 for a missing or
// unreadable return code, 333 for a Range that is missing, unreadable or does not advance.
void COfflineSender::HandleAnswer(const std::string& head) {
    IMLog(3, kSendModule, "Recv Response\r\n[\r\n%s]", head.c_str());
    uint32_t status = 0;
    if (!http::ParseStatusLine(head, status) || status != 200) {
        if (status == 404) {
            m_dwServerCode = 404;
            IMLog(1, kSendModule, "ServerRefuse strResponce=%s", head.c_str());
            Complete(OFFLINE_SERVER_REFUSED);
        } else {
            m_dwServerCode = 111;
            IMLog(1, kSendModule, "ServerErr strResponce=%s", head.c_str());
            Complete(OFFLINE_SERVER_ERROR);
        }
        return;
    }
    uint32_t userCode = 0;
    if (!HeaderNumber(head, "User-ReturnCode", userCode)) {
        m_dwServerCode = 222;
        IMLog(1, kSendModule, "ServerErr strResponce=%s", head.c_str());
        Complete(OFFLINE_SERVER_ERROR);
        return;
    }
    if (userCode != 0) {
        m_dwServerCode = userCode;
        IMLog(1, kSendModule, "ServerErr User-ReturnCode strResponce=%s", head.c_str());
        Complete(OFFLINE_SERVER_REFUSED);
        return;
    }
    uint32_t range = 0;
    if (!HeaderNumber(head, "Range", range)) {
        m_dwServerCode = 333;
        IMLog(1, kSendModule, "ServerErr Range strResponce=%s", head.c_str());
        Complete(OFFLINE_SERVER_ERROR);
        return;
    }
    if (range > m_info.dwFileSize) {
        IMLog(1, kSendModule, "ServerErr dwRange[%u] > m_RequestInfo.dwFileSize[%u]strResponce=%s", range,
              m_info.dwFileSize, head.c_str());
        Complete(OFFLINE_SERVER_ERROR);
        return;
    }
    // The server may take only part of a block: for one sent from 5000 to 5999, an answer of 5500
    // is accepted and the next block starts there, while 5000 or less ends the upload.
    if (range <= m_dwBlockStart && range < m_info.dwFileSize) {
        // An offset that does not move on would have the same block sent for ever.
        m_dwServerCode = 333;
        IMLog(1, kSendModule, "ServerErr dwRange[%u] does not advance from [%u]", range, m_dwBlockStart);
        Complete(OFFLINE_SERVER_ERROR);
        return;
    }
    bool first = m_bFirstAnswer;
    m_bFirstAnswer = false;
    if (first) {
        // Only the first answer can reveal an earlier upload. After 1000 bytes sent from 0, an
        // answer of 1000 is ordinary progress, but 500000 means the server already held the rest,
        // and that becomes the base for the speed. The sum cannot overflow, as a block never
        // reaches past the file's end.
        bool resumed = range > m_dwBlockStart + uint32_t(m_block.size());
        if (resumed) IMLog(2, kSendModule, "上传时发现断点续传");
        m_progress.Begin(resumed ? range : 0);
    }
    m_info.dwOffset = range;
    m_info.bBlockSizeKnown = true;
    // Emptied before the next block starts, or the PushOut that finishes that block would find
    // this answer again and take it for the new one.
    m_recv.clear();
    if (range == m_info.dwFileSize) {
        // The last report goes out before Complete, which drops the sink.
        Progress(true);
        Complete(OFFLINE_OK);
        return;
    }
    SendBlock();
}

void COfflineSender::Progress(bool bForce) {
    if (!m_pSink) return;
    // Progress counts what the server has confirmed, not what was pushed into the socket. Reports
    // made while a block is going out therefore repeat the same offset.
    uint32_t done = m_info.dwOffset;
    if (!m_progress.Due(done, m_info.dwFileSize, kSendProgressMs) && !bForce) return;
    m_pSink->OnProgress(m_info.dwFileSize, done, m_progress.Base(), m_progress.Speed(done));
}

// A close that follows the result changes nothing, because Complete has already marked the sender
// as done.
void COfflineSender::OnThreadTCPClose() {
    IMLog(1, kSendModule, "OnThreadTCPClose");
    Complete(OFFLINE_CLOSED);
}

bool COfflineSender::OnThreadTCPNoRecvDataTimeOut() {
    IMLog(1, kSendModule, "OnThreadTCPNoRecvDataTimeOut");
    Complete(OFFLINE_NO_DATA);
    return true;
}

void COfflineSender::Complete(uint32_t dwCode) {
    if (m_bDone) return;
    // Marked first, so nothing the steps below set off can complete a second time. The file is
    // closed before the sink hears of it, and the sink is taken out of the member before the call,
    // so no progress can follow the result. The reference is released only after OnComplete
    // returns, which keeps the face alive during the call.
    m_bDone = true;
    m_state = 0;
    if (m_fp) {
        std::fclose(m_fp);
        m_fp = nullptr;
    }
    CloseSocket();
    COfflineSenderSink* sink = m_pSink;
    m_pSink = nullptr;
    if (!sink) return;
    sink->OnComplete(dwCode);
    sink->Release();
}

// ---- receiver ----

COfflineReceiver::~COfflineReceiver() {
    Stop();
    if (m_fp) std::fclose(m_fp);
    if (!m_tmpPath.empty()) DeleteFileUTF8(m_tmpPath.c_str());
    KeepSink<COfflineReceiverSink>(m_pSink, nullptr);
}

// A temporary file that fails the checks completes right here, so OnComplete runs on the caller's
// thread before Start returns true. False comes only from a thread that did not start; no
// OnComplete is sent then, and the sink stays held until the destructor.
bool COfflineReceiver::Start(const OfflineRecvRequestInfo& info, COfflineReceiverSink* pSink,
                             const tag_st_str& tmpPath) {
    KeepSink(m_pSink, pSink);
    m_info = info;
    m_tmpPath = tmpPath.c_str();
    // Append mode keeps the bytes of an earlier attempt, creates a missing file, allows the
    // reading that the MD5 needs, and puts each write at the file's end.
    m_fp = m_tmpPath.empty() ? nullptr : FOpenUTF8(m_tmpPath.c_str(), "a+b");
    if (!m_fp) {
        IMLog(1, kRecvModule, "Open tmp file fail [%s]", m_tmpPath.c_str());
        Complete(OFFLINE_TEMP_FILE);
        return true;
    }
    int64_t have = GetFileSize(m_fp);
    // Offsets are 32 bits wide, so a longer file cannot be resumed. A file exactly as long as the
    // known size is allowed: the request then asks for the range at its end, and nothing remains
    // to be written.
    if (have > int64_t(0xFFFFFFFFu) || (m_info.bFileSizeKnown && have > int64_t(m_info.dwFileSize))) {
        IMLog(1, kRecvModule, "Tmp file [%s] longer than the file", m_tmpPath.c_str());
        std::fclose(m_fp);
        m_fp = nullptr;
        Complete(OFFLINE_TEMP_FILE);
        return true;
    }
    m_dwOffset = uint32_t(have);
    // Taken before connecting, so the time for the connection counts against the deadline.
    m_dwStartTick = os::GetTickCount();
    m_dwIP = info.dwServerIP;
    m_wPort = info.wServerPort;
    SetTimeOut(kNoDataMs, kConnectMs);
    SetInterest(true, true);
    m_state = 1;
    return CThreadModel::Start();
}

void COfflineReceiver::OnThreadConnect(bool bSuccess) {
    if (!bSuccess) {
        IMLog(1, kRecvModule, "OnThreadConnect bSuc[%d]", 0);
        Complete(OFFLINE_CONNECT_FAIL);
        return;
    }
    m_progress.Begin(m_dwOffset);
    char request[1024];
    std::snprintf(request, sizeof request,
                  "GET /?ver=%u&rkey=%s HTTP/1.1\r\nUser-Agent: YloClient\r\nHost: %s\r\nConnection: Keep-Alive\r\n"
                  "Content-Length: %u\r\nRange: bytes=%u-\r\n\r\n",
                  GetClientVersion(), Hex(m_info.bufRKey).c_str(), IPv4ToDotted(m_info.dwServerIP).c_str(), 0u,
                  m_dwOffset);
    m_request = request;
    m_sent = 0;
    // The search starts at 4, behind the space after GET, and so stops at the space before
    // HTTP/1.1. Only that request line is logged, and it goes through RedactUrl because it carries
    // the rkey.
    IMLog(3, kRecvModule, "下载离线图片请求包头：%s", http::RedactUrl(m_request.substr(0, m_request.find(' ', 4))).c_str());
    m_state = 2;
    PushOut();
}

void COfflineReceiver::PushOut() {
    if (m_state != 2) return;
    if (m_sent < m_request.size())
        m_sent += size_t(SendSome(GetSocket(), m_request.data() + m_sent,
                                  std::min<size_t>(m_request.size() - m_sent, kSendPiece)));
    if (m_sent < m_request.size()) return;
    m_state = 3;
    SetInterest(true, false);
    // An answer that came while the request was going out.
    if (!m_recv.empty()) HandleBuffered();
}

void COfflineReceiver::OnThreadSend() { PushOut(); }

void COfflineReceiver::OnThreadRecv(uint32_t dwPending) {
    if (m_bDone) return;
    // Looked at whenever bytes arrive, which catches a server that sends too slowly; one that
    // sends nothing is left to the no-data timeout. The difference holds across a wrap of the tick
    // counter.
    if (uint32_t(os::GetTickCount() - m_dwStartTick) > m_info.dwDeadlineMs) {
        IMLog(1, kRecvModule, "Download not done within [%u] ms", m_info.dwDeadlineMs);
        Complete(OFFLINE_CLOSED);
        return;
    }
    if (m_recv.capacity() < kRecvBufSize) m_recv.reserve(kRecvBufSize);
    uint32_t room = kRecvBufSize - uint32_t(m_recv.size());
    // No more is read than fits, and the rest waits in the socket for the next call. A full buffer
    // skips the read, since a recv of 0 bytes would look like a closed connection.
    if (room > 0 && !RecvInto(GetSocket(), m_recv, std::min(dwPending, room))) return;
    HandleBuffered();
}

void COfflineReceiver::HandleBuffered() {
    if (m_state == 4) {
        WriteHeld(false);
        return;
    }
    if (m_state != 3) return;
    std::string head = HeadOf(m_recv);
    // An incomplete head is waited for until more than 10240 bytes are held. A complete one is
    // judged by its own length, so 30000 bytes that begin with a head of 300 pass, and 29700 bytes
    // of body remain.
    if (head.empty() || head.size() > kMaxHead + 4) {
        if (m_recv.size() > kMaxHead || head.size() > kMaxHead + 4) {
            IMLog(1, kRecvModule, "Recv Http Head Len too Long [%u] > MAX_RECV_BUF_SIZE[%d]", unsigned(m_recv.size()),
                  int(kMaxHead));
            Complete(OFFLINE_TOO_LONG);
        }
        return;
    }
    m_recv.erase(m_recv.begin(), m_recv.begin() + ptrdiff_t(head.size()));
    uint32_t code = CheckHead(head);
    if (code != 0) {
        Complete(code);
        return;
    }
    m_state = 4;
    WriteHeld(false);
}

// More than a check: it may adopt the server's total as the file size and cut the temporary file
// back. On 0 the offset equals the server's start, is not past the file size, and the file is
// positioned there.
uint32_t COfflineReceiver::CheckHead(const std::string& head) {
    uint32_t status = 0;
    if (!http::ParseStatusLine(head, status) || (status != 200 && status != 206)) {
        IMLog(1, kRecvModule, "ServerErr strResponce=%s", head.c_str());
        return status == 404 ? OFFLINE_SERVER_REFUSED : OFFLINE_SERVER_ERROR;
    }
    uint32_t userCode = 0;
    if (!HeaderNumber(head, "User-ReturnCode", userCode)) {
        IMLog(1, kRecvModule, "ServerErr strResponce=%s", head.c_str());
        return OFFLINE_SERVER_ERROR;
    }
    if (userCode != 0) {
        m_dwServerCode = userCode;
        IMLog(1, kRecvModule, "ServerErr User-ReturnCode strResponce=%s", head.c_str());
        return OFFLINE_SERVER_REFUSED;
    }
    // "bytes START-END/TOTAL" (END and TOTAL as the server gives them).
    std::string range;
    if (!http::FindHeader(head, "Content-Range", range, true) || http::Lower(range).compare(0, 5, "bytes") != 0) {
        IMLog(1, kRecvModule, "ServerErr Range strResponce=%s", head.c_str());
        return OFFLINE_SERVER_ERROR;
    }
    // For "bytes 500-999/1000" the text becomes "500-999/1000", with the dash at 3 and the slash
    // at 7, giving a start of 500 and a total of 1000. The end is not read; the file size decides
    // where the body stops.
    std::string rangeText = http::Trim(range.substr(5));
    size_t dash = rangeText.find('-'), slash = rangeText.find('/');
    uint32_t start = 0, total = 0;
    if (dash == std::string::npos || !http::ParseU32(rangeText.substr(0, dash), start)) {
        IMLog(1, kRecvModule, "ServerErr Range strRange=%s", range.c_str());
        return OFFLINE_SERVER_ERROR;
    }
    // A total that is absent or not a number, such as "*", is accepted only when the size is
    // already known.
    bool haveTotal = slash != std::string::npos && slash > dash && http::ParseU32(rangeText.substr(slash + 1), total);
    if (!m_info.bFileSizeKnown) {
        if (!haveTotal) {
            IMLog(1, kRecvModule, "ServerErr Range strRange=%s", range.c_str());
            return OFFLINE_SERVER_ERROR;
        }
        if (total > m_info.dwMaxFileSize) {
            IMLog(1, kRecvModule, "ServerErr size [%u] > bound [%u]", total, m_info.dwMaxFileSize);
            return OFFLINE_SERVER_ERROR;
        }
        m_info.dwFileSize = total;
        m_info.bFileSizeKnown = true;
    } else if (haveTotal && total != m_info.dwFileSize) {
        IMLog(1, kRecvModule, "ServerErr size [%u] is not the file's [%u]", total, m_info.dwFileSize);
        return OFFLINE_SERVER_ERROR;
    }
    // A start equal to the size is valid and leaves nothing to fetch. Anything beyond is refused
    // here, which keeps the subtraction in the next check from wrapping.
    if (start > m_info.dwFileSize) {
        IMLog(1, kRecvModule, "ServerErr dwRange[%u] > m_RequestInfo.dwFileSize[%u] strResponce=%s", start,
              m_info.dwFileSize, head.c_str());
        return OFFLINE_SERVER_ERROR;
    }
    uint32_t announced = 0;
    if (HeaderNumber(head, "Content-Length", announced) && announced > m_info.dwFileSize - start) {
        // More than the file's rest is refused before any of it is read.
        IMLog(1, kRecvModule, "ServerErr Content-Length[%u] > the file's rest [%u]", announced,
              m_info.dwFileSize - start);
        return OFFLINE_SERVER_ERROR;
    }
    if (start > m_dwOffset) {
        // Bytes between what the file holds and the start would be missing.
        IMLog(1, kRecvModule, "ServerErr dwRange[%u] beyond the file's [%u]", start, m_dwOffset);
        return OFFLINE_SERVER_ERROR;
    }
    // A server may start earlier than asked. If the file holds 800 bytes and the body starts at
    // 500, the file is cut to 500; without that, append mode would put the repeated 300 bytes
    // after the old ones.
    if (start < m_dwOffset) {
        IMLog(3, kRecvModule, "to set file length[%d]", int(start));
        if (!TruncateFile(m_fp, start)) return OFFLINE_TEMP_FILE;
        m_dwOffset = start;
    }
    if (std::fseek(m_fp, long(m_dwOffset), SEEK_SET) != 0) return OFFLINE_TEMP_FILE;
    return 0;
}

void COfflineReceiver::WriteHeld(bool bForce) {
    uint32_t rest = m_info.dwFileSize - m_dwOffset;
    // Bytes are gathered until the buffer is full or holds all that is missing, which keeps the
    // writes few. A rest of 250000 is written as 102400, 102400 and 45200. With nothing missing
    // the code goes on, so an already complete file still reaches Finish.
    if (rest > 0 && m_recv.size() < kRecvBufSize && m_recv.size() < rest) {
        Progress(false);
        return;
    }
    // Bytes past the file's end are not written, and the clear below drops them.
    uint32_t n = std::min<uint32_t>(uint32_t(m_recv.size()), rest);
    if (n > 0 && std::fwrite(m_recv.data(), 1, n, m_fp) != n) {
        IMLog(1, kRecvModule, "Write file fail [%u]", n);
        Complete(OFFLINE_WRITE_FAIL);
        return;
    }
    m_dwOffset += n;
    m_recv.clear();
    Progress(bForce);
    if (m_dwOffset >= m_info.dwFileSize) Finish();
}

void COfflineReceiver::Finish() {
    uint8_t md5[16];
    // Flushed first, so that the digest and the length are taken from all the bytes and not from a
    // file whose tail still sits in the stdio buffer.
    bool ok = std::fflush(m_fp) == 0;
    GetFileMD5(m_fp, md5);
    // The check comes before the move: a file at the final path is never
    // replaced by, or lost to, a download that does not match.
    if (m_info.bufMD5.dwLen == 16 && std::memcmp(md5, m_info.bufMD5.pData, 16) != 0) {
        IMLog(1, kRecvModule, "MD5 NO MATCH [%s]", m_tmpPath.c_str());
        std::fclose(m_fp);
        m_fp = nullptr;
        DeleteFileUTF8(m_tmpPath.c_str());
        Complete(OFFLINE_MD5_MISMATCH);
        return;
    }
    // Without a digest from the server the length is what is checked: the
    // file holds exactly the size, nothing more.
    const int64_t length = GetFileSize(m_fp);
    if (length != int64_t(m_info.dwFileSize)) {
        IMLog(1, kRecvModule, "Tmp file [%s] holds [%lld] bytes, not [%u]", m_tmpPath.c_str(), (long long)length,
              m_info.dwFileSize);
        ok = false;
    }
    // fclose stands on the left so that it runs even after an earlier failure. Its own result
    // counts too, since a last write error may show only on closing.
    ok = std::fclose(m_fp) == 0 && ok;
    m_fp = nullptr;
    // The final path is never replaced: a file of that name keeps it and
    // this one takes a free name beside it.
    if (!ok || !PlaceReceivedFile(m_tmpPath, m_info.strFinalPath.c_str(), m_resultPath, &m_bExisted)) {
        DeleteFileUTF8(m_tmpPath.c_str());
        IMLog(1, kRecvModule, "Error: Rename m_strFileName[%s] to strChangeName[%s] failed", m_tmpPath.c_str(),
              m_info.strFinalPath.c_str());
        IMLog(1, kRecvModule, "ReNameFile m_strFinalFileName[%s] failed", m_info.strFinalPath.c_str());
        Complete(OFFLINE_TEMP_FILE);
        return;
    }
    Complete(OFFLINE_OK);
}

void COfflineReceiver::Progress(bool bForce) {
    // The done flag is needed besides the sink, because this class keeps its sink after
    // completing.
    if (!m_pSink || m_bDone) return;
    if (!m_progress.Due(m_dwOffset, m_info.dwFileSize, kRecvProgressMs) && !bForce) return;
    m_pSink->OnProgress(m_info.dwFileSize, m_dwOffset, m_progress.Base(), m_progress.Speed(m_dwOffset));
}

void COfflineReceiver::OnThreadTCPClose() {
    IMLog(1, kRecvModule, "OnTCPClose");
    Complete(OFFLINE_CLOSED);
}

// A silent server gives the same result as a closed connection here, whereas the sender reports
// OFFLINE_NO_DATA for it.
bool COfflineReceiver::OnThreadTCPNoRecvDataTimeOut() {
    IMLog(1, kRecvModule, "Thread Wait Server Response time out");
    Complete(OFFLINE_CLOSED);
    return true;
}

void COfflineReceiver::Complete(uint32_t dwCode) {
    if (m_bDone) return;
    m_bDone = true;
    // Stored before the sink is called, so Result already answers from within OnComplete. A file
    // still open at this point stays open until the destructor, which also removes it and gives
    // back the sink's reference.
    m_dwResult = dwCode;
    CloseSocket();
    if (m_pSink) m_pSink->OnComplete(dwCode, tag_st_str(m_tmpPath.c_str()));
}

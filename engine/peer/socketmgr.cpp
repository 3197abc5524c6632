/*
 * Keeps a map from socket handle to sink and event mask, and on a Select call turns it into a poll
 * list, waits briefly and calls the sinks of ready sockets, reads first and writes second.
 * Callbacks may change the map's masks and sinks during the pass, so both dispatch loops go by the
 * live entries, not by the list. Closing is put off: CloseLater posts message 100, whose handler
 * drops the entry and closes the handle, and a message that dies unhandled leaves its handle on a
 * list that the next Select empties.
 */
#include "engine/peer/socketmgr.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"

namespace {

constexpr const char* kModule = "MiniLongCnn:SocketMgr";

enum : uint8_t { kInRead = 1, kInWrite = 2 };

}  // namespace

CZRSocketMgr* GetSocketMgr() {
    // Created on the first call and not deleted here, so the pointer stays valid for callers that
    // run during process exit.
    static CZRSocketMgr* mgr = new CZRSocketMgr;
    return mgr;
}

// The handle of message 100. Handled, the manager has removed its entry and
// closed it; dropped unhandled (queue full, or the thread ended with it
// waiting), the handle goes to the manager's own list for its next pass.
class CZRSocketMgr::CloseHandlePayload final : public CMsgPayload {
public:
    CloseHandlePayload(CZRSocketMgr* pMgr, int hSocket) : m_pMgr(pMgr), m_hSocket(hSocket) {}
    ~CloseHandlePayload() override {
        if (m_hSocket != -1) m_pMgr->m_deferredClose.push_back(m_hSocket);
    }
    // Passes ownership to the caller: with m_hSocket at -1 the destructor has nothing to defer, so
    // the handle is closed once.
    int Take() {
        int h = m_hSocket;
        m_hSocket = -1;
        return h;
    }

private:
    CZRSocketMgr* m_pMgr;
    int m_hSocket;
};

void CZRSocketMgr::OnMsg(uint32_t dwMsg, uintptr_t data, uint16_t) {
    IM_THREAD_ONLY(kLongCnn);
    if (dwMsg != kMsgCloseHandle) return;
    int h = PayloadOf<CloseHandlePayload>(data)->Take();
    // The entry goes before the close, because the system may hand the same number to a new socket
    // at once and AttachHandle would refuse it while the old entry stood.
    Remove(uint32_t(h));
    ::close(h);
}

void CZRSocketMgr::Remove(uint32_t handle) { m_entries.erase(handle); }

bool CZRSocketMgr::AttachHandle(int hSocket, CZRAsyncSocket* pSink, uint32_t dwMask) {
    IM_THREAD_ONLY(kLongCnn);
    if (hSocket == -1 || !pSink) return false;
    uint32_t h = uint32_t(hSocket);
    // A handle has one entry until it is closed, even after its sink is cleared; a second attach
    // fails and leaves the first entry as it was.
    if (m_entries.count(h)) {
        IMLog(1, kModule, "AttachHandle Error");
        return false;
    }
    m_entries[h] = {pSink, dwMask};
    if (h > m_dwMaxHandle) m_dwMaxHandle = h;
    return true;
}

bool CZRSocketMgr::SetEvent(int hSocket, uint32_t dwBits) {
    IM_THREAD_ONLY(kLongCnn);
    if (hSocket == -1) return false;
    auto it = m_entries.find(uint32_t(hSocket));
    if (it == m_entries.end()) {
        IMLog(1, kModule, "SetEvent Error");
        return false;
    }
    it->second.dwMask |= dwBits;
    return true;
}

bool CZRSocketMgr::ClearEvent(int hSocket, uint32_t dwBits) {
    IM_THREAD_ONLY(kLongCnn);
    if (hSocket == -1) return false;
    auto it = m_entries.find(uint32_t(hSocket));
    if (it == m_entries.end()) {
        IMLog(1, kModule, "ClearEvent Error");
        return false;
    }
    // The entry survives an empty mask; BuildFdSets then leaves it out of the poll list until
    // SetEvent adds a bit.
    it->second.dwMask &= ~dwBits;
    return true;
}

bool CZRSocketMgr::ClearSink(int hSocket) {
    IM_THREAD_ONLY(kLongCnn);
    if (hSocket == -1) return false;
    auto it = m_entries.find(uint32_t(hSocket));
    if (it == m_entries.end()) {
        IMLog(1, kModule, "ClearSink Error");
        return false;
    }
    // Only the sink goes. The entry keeps the number taken until the handle is closed, and a null
    // sink stops both polling and callbacks.
    it->second.pSink = nullptr;
    return true;
}

void CZRSocketMgr::CloseLater(int hSocket) {
    IM_THREAD_ONLY(kLongCnn);
    if (hSocket == -1) return;
    // Refused, the payload puts the handle on the deferred list at once.
    CMiniLongCnnMsgQueue::Instance()->PostOwned(kMsgCloseHandle, std::make_unique<CloseHandlePayload>(this, hSocket),
                                                0, this);
}

void CZRSocketMgr::CloseDeferred() {
    std::vector<int> handles;
    handles.swap(m_deferredClose);
    for (int h : handles) {
        Remove(uint32_t(h));
        ::close(h);
    }
}

uint32_t CZRSocketMgr::GetMask(int hSocket) const {
    auto it = m_entries.find(uint32_t(hSocket));
    // Zero stands both for an unknown handle and for an entry with no events; HasHandle tells them
    // apart.
    return it == m_entries.end() ? 0 : it->second.dwMask;
}

void CZRSocketMgr::BuildFdSets(std::vector<pollfd>& fds, std::vector<uint32_t>& handles,
                               std::vector<uint8_t>& sets) {
    // One push to each vector per watched socket keeps them parallel, so Select can use the same
    // index in all three when they start empty.
    size_t nRead = 0, nWrite = 0;
    m_dwMaxHandle = 0;
    for (const auto& [h, e] : m_entries) {
        if (!e.pSink) continue;
        short events = 0;
        uint8_t in = 0;
        // The map runs in ascending handle order, so when 70 sockets want reading, the 64 lowest
        // get POLLIN. The write limit is counted separately, and a socket past one limit can still
        // be watched for the other.
        if ((e.dwMask & (FD_READ | FD_ACCEPT | FD_CLOSE)) && nRead < kMaxPerSet) {
            events |= POLLIN;
            in |= kInRead;
            ++nRead;
        }
        if ((e.dwMask & (FD_WRITE | FD_CONNECT)) && nWrite < kMaxPerSet) {
            events |= POLLOUT;
            in |= kInWrite;
            ++nWrite;
        }
        if (!in) continue;
        fds.push_back({int(h), events, 0});
        handles.push_back(h);
        sets.push_back(in);
        if (h > m_dwMaxHandle) m_dwMaxHandle = h;
    }
}

void CZRSocketMgr::AddPollFds(std::vector<pollfd>& fds) {
    IM_THREAD_ONLY(kLongCnn);
    std::vector<uint32_t> handles;
    std::vector<uint8_t> sets;
    BuildFdSets(fds, handles, sets);
}

bool CZRSocketMgr::Select() {
    IM_THREAD_ONLY(kLongCnn);
    // Done before the list is built, so a handle closed here is not polled in this pass, and
    // before the empty check, so it happens with no entries too.
    if (!m_deferredClose.empty()) CloseDeferred();
    if (m_entries.empty()) return false;
    std::vector<pollfd> fds;
    std::vector<uint32_t> handles;
    std::vector<uint8_t> sets;
    BuildFdSets(fds, handles, sets);
    if (fds.empty()) return false;
    int r = ::poll(fds.data(), nfds_t(fds.size()), kSelectTimeoutMs);
    if (r == 0) return false;
    if (r < 0) {
        char* text = LastSocketErrorText();
        IMLog(1, kModule, "select error: %s", text ? text : "");
        std::free(text);
        return false;
    }
    // What select would report: readable covers end of stream and errors;
    // writable covers a finished or failed connect.
    std::vector<uint8_t> ready(fds.size(), 0);
    for (size_t i = 0; i < fds.size(); ++i) {
        short rev = fds[i].revents;
        // poll reports POLLHUP and POLLERR without being asked, so the set bits decide which side
        // hears of them.
        if ((sets[i] & kInRead) && (rev & (POLLIN | POLLHUP | POLLERR))) ready[i] |= kInRead;
        if ((sets[i] & kInWrite) && (rev & (POLLOUT | POLLHUP | POLLERR))) ready[i] |= kInWrite;
    }
    // Read dispatch. Entries are looked up again: an earlier callback may have
    // cleared a sink or changed a mask (entries are only removed by message 100).
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!(ready[i] & kInRead)) continue;
        auto it = m_entries.find(handles[i]);
        if (it == m_entries.end() || !it->second.pSink) continue;
        uint32_t mask = it->second.dwMask;
        if (mask & FD_ACCEPT) continue;
        // Not connected yet: the outcome of the connect is the write side's.
        if (mask & FD_CONNECT) continue;
        if (!(mask & FD_READ)) continue;
        int pending = 0;
        if (::ioctl(int(handles[i]), FIONREAD, &pending) != 0) pending = 0;
        // Readable with nothing pending means end of stream or an error. With a mask of 0x21
        // (FD_READ and FD_CLOSE), 0 bytes give OnClose and 120 bytes give OnRecv(120, 0); without
        // FD_CLOSE, 0 bytes still give OnRecv.
        if (pending == 0 && (mask & FD_CLOSE))
            it->second.pSink->OnClose();
        else
            it->second.pSink->OnRecv(uint32_t(pending), 0);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!(ready[i] & kInWrite)) continue;
        auto it = m_entries.find(handles[i]);
        if (it == m_entries.end() || !it->second.pSink) continue;
        uint32_t mask = it->second.dwMask;
        if (mask & FD_CONNECT) {
            // Cleared before the callback, so the outcome is told once and any bits the sink sets
            // in OnConnect are kept.
            it->second.dwMask &= ~FD_CONNECT;
            // A non-blocking connect's outcome.
            int err = 0;
            socklen_t len = sizeof err;
            // A failed query counts as a failed connect; the sink gets 0 only for success.
            if (::getsockopt(int(handles[i]), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            it->second.pSink->OnConnect(err);
        } else if (mask & FD_WRITE) {
            it->second.pSink->OnSend();
        }
    }
    return true;
}

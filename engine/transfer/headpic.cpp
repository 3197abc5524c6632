/*
 * Keeps stored head pictures current by fetching those whose file no longer matches the hash in
 * the user record. PullHeadPic either starts a pull on a free slot or parks the uin in a waiting
 * set; StartPull checks the file, fills the request headers and starts the download.
 * OnDownloadComplete then retries, stores or discards the result and lets PullNext put the slot
 * back to work. A slot's context ties these steps together: it marks the slot as taken and carries
 * the uin, the try count and the hash asked for.
 */
#include "engine/transfer/headpic.h"

#include <cstdio>
#include <string>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/contacts/imagetf.h"
#include "engine/core/imnotify.h"
#include "engine/transfer/mediaenv.h"

namespace {

constexpr const char* kModule = "HeadPic";

std::string U8(const tag_st_stru16& s) { return s.IsEmpty() ? std::string() : std::string(tag_st_str(s).c_str()); }

tag_st_stru16 U16(const std::string& s) { return tag_st_stru16(s.c_str(), -1); }

// The head folder exists before a download writes into it.
void MakeHeadFolder(IMediaTransferEnv* env) {
    tag_st_str base;
    if (!env->GlobalPath(base)) return;
    std::string image = std::string(base.c_str()) + "/image";
    CreateDirUTF8(image.c_str());
    CreateDirUTF8((image + "/head").c_str());
}

}  // namespace

CHeadPicPullCenter::CHeadPicPullCenter(IMediaTransferEnv* pEnv)
    : m_pEnv(pEnv ? pEnv : GetEngineMediaTransferEnv()) {}

CHeadPicPullCenter::~CHeadPicPullCenter() {
    // The client goes before the context, so no completion can come in for a slot whose context is
    // already released.
    for (auto& slot : m_slots) {
        slot->http.reset();
        DropContext(*slot);
    }
    m_downloading.clear();
    m_waitHigh.clear();
    m_waitLow.clear();
}

bool CHeadPicPullCenter::CheckFileHash(const tag_st_stru16& path, const tag_st_stru16& expected) {
    return CheckHeadPicFileHash(path, expected);
}

void CHeadPicPullCenter::PullHeadPic(uint64_t uUin, uint8_t cPriority) {
    const uint32_t uin = uint32_t(uUin);
    if (m_downloading.count(uin)) {
        IMLog(3, kModule, "Uin[%u] is downloading,unneed to pull again....", uin);
        return;
    }
    // A free slot is taken directly only while nobody waits; otherwise a newcomer would overtake
    // the queue.
    if (m_waitHigh.empty() && m_waitLow.empty()) {
        if (Slot* slot = FreeSlot()) {
            // A pull that ends at once (picture current, no address) leaves
            // the downloader free; nothing waits behind it.
            StartPull(*slot, uin, false);
            return;
        }
    }
    // A uin sits in one waiting set at most and the latest request decides which: asked with 0 and
    // then with 1 it moves up, the other way round it moves down.
    if (cPriority) {
        m_waitHigh.insert(uin);
        m_waitLow.erase(uin);
    } else {
        m_waitLow.insert(uin);
        m_waitHigh.erase(uin);
    }
}

CHeadPicPullCenter::Slot* CHeadPicPullCenter::FreeSlot() {
    // Both tests are needed: the client stops running before its completion is handled, and the
    // context keeps the slot taken until that handling is done.
    for (auto& slot : m_slots)
        if (!slot->http->IsRunning() && !slot->pContext) return slot.get();
    if (m_slots.size() >= kMaxDownloads) return nullptr;
    IZRHttpDownload* http = m_pEnv->NewHttpClient();
    if (!http) return nullptr;
    auto slot = std::make_unique<Slot>();
    slot->http.reset(http);
    m_slots.push_back(std::move(slot));
    return m_slots.back().get();
}

CHeadPicPullCenter::Slot* CHeadPicPullCenter::SlotOf(IZRHttpDownload* pDownload) {
    for (auto& slot : m_slots)
        if (slot->http.get() == pDownload) return slot.get();
    return nullptr;
}

void CHeadPicPullCenter::DropContext(Slot& slot) {
    if (slot.pContext) slot.pContext->UnlockRelease();
    slot.pContext = nullptr;
}

void CHeadPicPullCenter::NotifyCurrent(uint32_t dwUin) {
    if (IIMNotify* n = m_pEnv->Notify()) n->OnHeadInfoChange(std::vector<uint64_t>{dwUin});
}

tag_st_stru16 CHeadPicPullCenter::WithPort(const tag_st_stru16& url) const {
    if (!m_wServerPort) return url;
    std::string u = U8(url);
    size_t scheme = u.find("://");
    if (scheme == std::string::npos) return url;
    size_t hostAt = scheme + 3;
    size_t end = u.find_first_of("/?#", hostAt);
    std::string authority = u.substr(hostAt, end == std::string::npos ? std::string::npos : end - hostAt);
    if (authority.empty() || authority.find(':') != std::string::npos) return url;
    u.insert(hostAt + authority.size(), std::string(":").append(std::to_string(m_wServerPort)));
    return U16(u);
}

// True only when a download is under way. False also covers a picture that is already current, and
// leaves the slot without a context so the caller can use it for another uin.
bool CHeadPicPullCenter::StartPull(Slot& slot, uint32_t dwUin, bool bRetry) {
    tag_user_info* user = m_pEnv->CopyUserInfo(dwUin);
    if (!user) {
        if (bRetry) DropContext(slot);
        return false;
    }
    struct Release {
        tag_user_info* p;
        ~Release() { p->UnlockRelease(); }
    } release{user};

    if (CheckFileHash(user->strHPATH, user->strHHASH)) {
        IMLog(3, kModule, "Uin[%u] head pic is exist...", dwUin);
        if (bRetry) DropContext(slot);
        NotifyCurrent(dwUin);
        return false;
    }
    const tag_st_stru16* url = &user->strHURL1;
    if (bRetry) {
        // Only the completion of a failed first try asks for the second
        // address; a later pull of the same uin is a new pull.
        if (!slot.pContext || slot.pContext->dwUin != dwUin || slot.pContext->dwTryCount > 1) {
            IMLog(2, kModule, "all url try....,to fail.....");
            DropContext(slot);
            return false;
        }
        // Goes from 1 to 2, so a second failure finds 2 and OnDownloadComplete gives up.
        ++slot.pContext->dwTryCount;
        url = &user->strHURL2;
    } else {
        DropContext(slot);
        headinfo* ctx = headinfo::CreateInstance();
        ctx->dwTryCount = 1;
        ctx->dwUin = dwUin;
        // Copied now, because the finished file is checked against the hash that was requested,
        // even if the user record changes meanwhile.
        ctx->strHash = user->strHHASH;
        slot.pContext = ctx;
    }
    if (user->strHSIGN.IsEmpty() || user->strHHASH.IsEmpty() || url->IsEmpty()) {
        IMLog(2, kModule, "Uin[%u] sign len[%u] or hash len[%u],to fail.....", dwUin, unsigned(user->strHSIGN.dwLen),
              unsigned(user->strHHASH.dwLen));
        DropContext(slot);
        return false;
    }
    IZRHttpDownload& http = *slot.http;
    http.ClearHeaders();
    http.AddHeaderLine(U16("X-VERSION:1"));
    http.AddHeaderLine(U16("X-SRCUSERTYPE:1"));
    http.SetHeaderNumber(U16("X-SRCUIN"), uint32_t(m_pEnv->SelfUin()));
    http.SetHeaderNumber(U16("X-DSTUIN"), dwUin);
    http.AddHeaderLine(U16("X-DSTUSERTYPE:1"));
    http.SetHeaderNumber(U16("X-IMAGETYPE"), user->cHITYE);
    http.SetHeader(U16("X-SIGNSTRING"), user->strHSIGN);
    http.SetHeader(U16("X-FILEHASH"), user->strHHASH);
    http.SetSink(this);

    MakeHeadFolder(m_pEnv);
    char name[32];
    // A uin has at most 10 digits, so with the 8 characters of the suffix and the terminator 19 of
    // the 32 bytes are used.
    std::snprintf(name, sizeof name, "%u.bmp.tmp", dwUin);
    tag_st_stru16 target;
    if (!m_pEnv->HeadPicPath(U16(name), target)) {
        DropContext(slot);
        return false;
    }
    // Never appended to: a part left by an earlier try is written over.
    http.SetRequestLimits(kMaxPictureBytes, kPullDeadlineMs);
    bool started = http.Download(WithPort(*url), target, nullptr, false);
    if (!started) {
        DropContext(slot);
        return false;
    }
    m_downloading.insert(dwUin);
    return true;
}

void CHeadPicPullCenter::PullNext(Slot& slot) {
    // Goes on past uins that end at once: they bring no completion, so stopping at the first would
    // leave the rest waiting.
    while (!m_waitHigh.empty() || !m_waitLow.empty()) {
        std::set<uint32_t>& from = m_waitHigh.empty() ? m_waitLow : m_waitHigh;
        uint32_t uin = *from.begin();
        from.erase(from.begin());
        if (StartPull(slot, uin, false)) return;
    }
}

void CHeadPicPullCenter::OnDownloadComplete(IZRHttpDownload* pDownload, uint32_t dwErrorCode) {
    Slot* slot = SlotOf(pDownload);
    if (!slot || !slot->pContext) return;
    headinfo* ctx = slot->pContext;
    const uint32_t uin = ctx->dwUin;
    // Taken out first, so that a retry can enter the uin again.
    m_downloading.erase(uin);
    tag_st_stru16 path;
    pDownload->GetDownloadFilePath(path);
    std::string file = U8(path);
    IMLog(3, kModule, "Http OnDownloadComplete [%u] dwErrCode[%u] <%s>", uin, dwErrorCode, file.c_str());

    if (dwErrorCode != 0) {
        if (!file.empty()) DeleteFileUTF8(file.c_str());
        if (ctx->dwTryCount == 1 && StartPull(*slot, uin, true)) return;
        DropContext(*slot);
        PullNext(*slot);
        return;
    }
    // The stored picture is replaced only by a file that matches its hash.
    if (CheckFileHash(path, ctx->strHash) && file.size() > 4) {
        // Cuts the four characters of ".tmp": 123.bmp.tmp, 11 long, becomes 123.bmp. The length
        // test above keeps the subtraction from wrapping.
        std::string final = file.substr(0, file.size() - 4);
        if (MoveFileUTF8(file.c_str(), final.c_str()) == 0) {
            IMLog(4, kModule, "Modify Pic to %s", final.c_str());
            NotifyCurrent(uin);
        } else {
            IMLog(1, kModule, "[%u] head pic could not be stored", uin);
            DeleteFileUTF8(file.c_str());
        }
    } else {
        IMLog(1, kModule, "[%u] download success,but hash match fail!!", uin);
        if (!file.empty()) DeleteFileUTF8(file.c_str());
    }
    // The context is held until here, so a pull asked for from within the notification cannot take
    // this slot.
    DropContext(*slot);
    PullNext(*slot);
}

CHeadPicPullCenter* GetHeadPicPullCenter() {
    static CHeadPicPullCenter* center = new CHeadPicPullCenter;
    return center;
}

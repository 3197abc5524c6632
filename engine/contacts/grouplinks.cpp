// The group engine's links to the engine's own components.
#include "engine/contacts/buddyengine.h"
#include "engine/contacts/groupengine.h"
#include "engine/contacts/msgcenter.h"
#include "engine/contacts/recentcomm.h"
#include "engine/contacts/remark.h"
#include "engine/contacts/selfinfo.h"
#include "engine/signin/extcmd.h"

namespace {

// Holds no state of its own. Each call fetches its component through that component's getter when
// it is made, so building this object touches none of them and no pointer is kept between calls.
class CGroupEngineLinks : public IGroupEngineLinks {
public:
    IZRCSSender* Sender() override { return GetCSSender(); }
    void DeleteRecentGroup(uint64_t uGroup) override {
        // The cast keeps the low 32 bits of the uin, so 0x100000005 would be looked up as 5. The
        // kind argument marks the number as a group's.
        GetRecentCommMgr()->DeleteRecent(uint32_t(uGroup), RECENT_KIND_GROUP);
    }
    void UpdateOneRemark(uint64_t uGroup) override { GetRemark()->UpdateOneRemark(uGroup); }
    void UpdateDetailInfo(uint64_t uUin) override { GetBuddyEngine()->UpdateDetailInfo(uUin); }
    bool IsTmpOnline(uint64_t uUin) override { return GetBuddyEngine()->IsTmpOnline(uUin); }
    void ClearTmpOnline(uint64_t uUin) override { GetBuddyEngine()->ClearTmpOnline(uUin); }
    bool UpdateSignature(CUpdateSignatureSink* pSink) override {
        return GetSelfInfoEngine()->UpdateSignature(pSink);
    }
    void CancelUpdateSignature(CUpdateSignatureSink* pSink) override {
        GetSelfInfoEngine()->CancelUpdateSignature(pSink);
    }
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) override {
        return GetExtCmdHelper()->GetCachedTicket(out, dwType);
    }
    bool RegisterSysMsgSink(uint16_t wSubCmd, IServerSysMsgSink* pSink) override {
        return GetMsgCenter()->RegisterSysMsgSink(wSubCmd, pSink);
    }
};

}  // namespace

IGroupEngineLinks* DefaultGroupEngineLinks() {
    // Made on the first call and never deleted, so the pointer handed out stays valid even while
    // static objects are being destroyed at exit.
    static auto* links = new CGroupEngineLinks();
    return links;
}

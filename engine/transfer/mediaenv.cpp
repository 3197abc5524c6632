/*
 * Gives the media transfers the engine's real services by passing each call to the component that
 * provides it. The environment holds no state of its own, so one shared object serves all callers.
 * Only the copying of a user record and the delivery of a message take more than one step.
 */
#include "engine/transfer/mediaenv.h"

#include "engine/contacts/ascenter.h"
#include "engine/contacts/buddyengine.h"
#include "engine/contacts/msgcenter.h"
#include "engine/contacts/selfinfo.h"
#include "engine/core/components.h"
#include "engine/core/identity.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/extcmd.h"
#include "engine/storage/infocenter.h"
#include "engine/transfer/httpdownload.h"

namespace {

class CEngineMediaTransferEnv : public IMediaTransferEnv {
public:
    IZRCSSender* Sender() override { return GetCSSender(); }
    IIMNotify* Notify() override { return GetIMNotify(); }
    uint64_t SelfUin() override { return GetSelfUin(); }
    // The record is cloned before UnlockRelease, because the stored one must not be read after
    // that call. The caller gets a record apart from the store's, and null when the user is not
    // stored.
    tag_user_info* CopyUserInfo(uint64_t uUin) override {
        tag_user_info* stored = GetInfoCenter()->GetUserInfo(uUin);
        if (!stored) return nullptr;
        tag_user_info* copy = stored->Clone();
        stored->UnlockRelease();
        return copy;
    }
    IZRHttpDownload* NewHttpClient() override { return CreateHttpDownload(); }
    bool GetCachedTicket(tag_st_buf& out, uint32_t dwType) override {
        return GetExtCmdHelper()->GetCachedTicket(out, dwType);
    }
    bool UpdateSignature(CUpdateSignatureSink* pSink) override { return GetSelfInfoEngine()->UpdateSignature(pSink); }
    void CancelUpdateSignature(CUpdateSignatureSink* pSink) override {
        GetSelfInfoEngine()->CancelUpdateSignature(pSink);
    }
    bool RegisterSysMsgSink(uint16_t wSubCmd, IServerSysMsgSink* pSink) override {
        return GetMsgCenter()->RegisterSysMsgSink(wSubCmd, pSink);
    }
    // The assistant centre has to come first, since its answer in ignored decides whether the
    // shell hears of the message at all.
    void Deliver(ZRMSG::tagMsgPacket* pPacket) override {
        bool ignored = false;
        GetAssistantCenter()->asBuddyMsgCome(pPacket, true, 0, 0, tag_st_buf(), ignored, false);
        if (ignored) return;
        if (IIMNotify* n = GetIMNotify()) n->OnMsgCome(pPacket);
    }
    void PullHeadPics(const std::vector<uint64_t>& uins) override { GetBuddyEngine()->PullHeadPics(uins); }
    bool GlobalPath(tag_st_str& out) override { return GetGlobalPathStr(out); }
    bool HeadPicPath(const tag_st_stru16& name, tag_st_stru16& out) override { return GetHeadPicPath(name, out); }
};

}  // namespace

// The object is created once and not deleted, so it can still be used while other statics are
// destroyed at exit.
IMediaTransferEnv* GetEngineMediaTransferEnv() {
    static CEngineMediaTransferEnv* env = new CEngineMediaTransferEnv;
    return env;
}

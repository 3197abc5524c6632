/*
 * Forwards the engine object's group requests to the group engine, passing arguments through
 * unchanged and adding a fixed last argument in two of them. The part holds no state: G() looks
 * the engine up at each call, so CIMEngine's constructor can build the part well before
 * StartGroups() is called from Initialize().
 */
#include "engine/api/groupparts.h"

#include "engine/contacts/groupengine.h"

namespace {

class CGroupsPart : public IIMEngineGroups {
public:
    bool SetGroupMemCard(tag_group_mem_info* pInfo) override { return G()->SetGroupMemCard(pInfo); }
    bool SetGroupMsgMask(const GroupFlagMap& masks) override { return G()->SetGroupMsgMask(masks); }
    bool SetGroupMsgConfigOfPC(uint64_t uGroup, uint64_t u64Value, uint8_t cConfig) override {
        return G()->SetGroupMsgConfigOfPC(uGroup, u64Value, cConfig);
    }
    bool SetGroupMsgSave(const GroupFlagMap& saves) override { return G()->SetGroupMsgSave(saves); }
    // The face offers no second parameter, so 0 goes along with each request.
    bool UpdateAGroupInfo(uint64_t uGroup) override { return G()->UpdateAGroupInfo(uGroup, 0); }
    bool UpdateGroupMemDetailCard(uint64_t uGroup, uint64_t uMember) override {
        return G()->UpdateGroupMemDetailCard(uGroup, uMember);
    }
    bool FindGroup(uint64_t uCode) override { return G()->FindGroup(uCode); }
    bool DirectJoinGroup(uint64_t uGroup, uint64_t u64Value) override { return G()->DirectJoinGroup(uGroup, u64Value); }
    bool RequestJoinGroup(uint64_t uGroup, const tag_st_buf& blob, const tag_st_stru16& text) override {
        return G()->RequestJoinGroup(uGroup, blob, text);
    }
    bool AcceptInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_buf& blob) override {
        return G()->AcceptInvite(uGroup, uInviter, blob);
    }
    bool DenyInvite(uint64_t uGroup, uint64_t uInviter, const tag_st_stru16& text, const tag_st_buf& blob) override {
        return G()->DenyInvite(uGroup, uInviter, text, blob);
    }
    bool AdmInviteUser(uint64_t uGroup, const UinList& uins) override { return G()->AdmInviteUser(uGroup, uins); }
    bool AdmAcceptJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_buf& blob) override {
        return G()->AdmAcceptJoinRequest(uGroup, uRequester, blob);
    }
    bool AdmDenyJoinRequest(uint64_t uGroup, uint64_t uRequester, const tag_st_stru16& text,
                            const tag_st_buf& blob) override {
        return G()->AdmDenyJoinRequest(uGroup, uRequester, text, blob);
    }
    // The true is fixed here; callers of the face cannot choose it.
    bool GetAGroupCommunityUrl(uint64_t uGroup) override { return G()->GetAGroupCommunityUrl(uGroup, true); }

private:
    // Keep this a lookup. A pointer taken in a constructor would make the group engine ahead of
    // the message centre it registers with.
    static CGroupEngine* G() { return GetGroupEngine(); }
};

}  // namespace

IIMEngineGroups* NewGroupsPart() { return new CGroupsPart; }

// Called for its effect alone; the pointer is dropped because G() asks for it again.
void StartGroups() { GetGroupEngine(); }

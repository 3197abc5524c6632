/*
 * Passes the engine's add-buddy requests on unchanged: finding, asking, accepting and refusing go
 * to the component behind GetAddBuddy, temporary-session lookups to the one behind GetTempSession.
 * Only the validate codes use an object held by the part itself, m_validate.
 */
#include "engine/api/addbuddyparts.h"

#include "engine/contacts/addbuddy.h"
#include "engine/contacts/tmpsession.h"
#include "engine/contacts/validatecode.h"

namespace {

class CAddBuddyPart : public IIMEngineAddBuddy {
public:
    bool FindUser(uint64_t uUin) override { return GetAddBuddy()->FindUser(uUin); }
    bool PrepareAddBuddy(uint64_t uUin) override { return GetAddBuddy()->PrepareAddBuddy(uUin); }
    bool RequestAddBuddy(addbuddy::tag_st_prepareaddbuddy_info* pInfo) override {
        return GetAddBuddy()->AddBuddy(pInfo);
    }
    bool AcceptAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) override {
        return GetAddBuddy()->AcceptAddBuddy(pInfo);
    }
    bool RefuseAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* pInfo) override {
        return GetAddBuddy()->RefuseAddBuddy(pInfo);
    }
    bool GetValidateCode(uint64_t uUin, uint32_t dwType, tag_st_obj* pAttach) override {
        // The null last argument names no receiver of its own, so the result goes to the notify
        // object.
        return m_validate.GetValidateCode(uUin, dwType, pAttach, nullptr);
    }
    bool CheckValidateCode(uint64_t uUin, uint32_t dwType, const tag_st_stru16& text, const tag_st_stru16& key,
                           tag_st_obj* pAttach) override {
        return m_validate.CheckValidateCode(uUin, dwType, text, key, pAttach, nullptr);
    }
    bool GetTempSessionType(uint64_t uUin, uint32_t& dwType) override {
        return GetTempSession()->GetTempSessionType(uUin, dwType);
    }

private:
    CWeakFinal<CValidateCode> m_validate;
};

}  // namespace

IIMEngineAddBuddy* NewAddBuddyPart() { return new CAddBuddyPart; }

void StartAddBuddy() {
    // The results are dropped: the calls are made for their effect, since asking for a component
    // makes it.
    GetTempSession();
    GetAddBuddy();
}

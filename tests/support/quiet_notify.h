#pragma once
// An engine notification receiver that takes the notifications every receiver
// must have and does nothing with them: test and benchmark receivers derive
// from it and override what they record.
#include "engine/core/imnotify.h"

namespace testsupport {

class QuietNotify : public IIMNotify {
public:
    bool OnLoginResult(uint32_t, const tag_st_stru16&) override { return true; }
    bool OnServerKickout(const tag_st_stru16&) override { return true; }
    bool OnNetworkBorken() override { return true; }
    bool OnGetBuddyListFail() override { return true; }
    bool OnReportCamraStatus(uint32_t, uint8_t, uint32_t) override { return true; }
};

}  // namespace testsupport

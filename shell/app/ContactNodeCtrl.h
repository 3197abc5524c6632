#pragma once
// CZRContactNodeCtrl: the row control of the contact and call-history lists.
// It shows a round head, the display name, a call-status icon and the call
// time, and turns clicks on the row into event 65836 with "YloNum" (the
// row's account) and "dwSubEventId" (2 call request, 1 context menu).
#include <cstdint>

#include "platform/baselib/zrtime.h"
#include "shell/app/HeadCtrls.h"
#include "shell/services/IContactNodeCtrl.h"

class CZRContactNodeCtrl : public CHVCustomControl<CZRContactNodeCtrl, IZRContactNodeCtrl> {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRContactNodeCtrl Object";
    static constexpr const char* kClassName = "CZRContactNodeCtrl";

    CZRContactNodeCtrl();

    HRESULT GetUin(uint64_t* out) override;
    HRESULT SetUin(uint64_t uin) override;
    HRESULT GetLineImage(CZRStringW*) override { return 1; }
    HRESULT SetLineImage(const char16_t* path) override;
    HRESULT SetNickNameText(const char16_t* text) override;
    HRESULT SetNickName(const char16_t* text) override;
    HRESULT GetHeadImage(CZRStringW*) override { return 1; }
    HRESULT SetHeadImage(const char16_t* path) override;
    HRESULT GetCallStatus(int32_t* out) override;
    HRESULT SetCallStatus(int32_t status) override;
    HRESULT GetCallTime(uint64_t* out) override;
    HRESULT SetCallTime(uint64_t seconds) override;
    HRESULT GetGray(BOOL* out) override;
    HRESULT SetGray(BOOL gray) override;

    ~CZRContactNodeCtrl() override;

    // The call time as the row shows it, seen at now (local calendar).
    static CZRStringW FormatCallTime(int64_t time, const CZRTime& now);
    bool Created() const { return m_bCreated; }
    IZRRoundHead* Head() const { return m_pHead.Get(); }

private:
    void PlaceName();
    // Clicks anywhere on the row (its children included).
    intptr_t OnRowMessage(ui::Element* target, ui::Message& m);

    uint64_t m_u64Uin = 0;
    int32_t m_nCallStatus = 0;
    uint64_t m_u64CallTime = 0;
    ui::Element* m_pLine = nullptr;
    ui::Element* m_pNick = nullptr;
    ui::Element* m_pStatusImage = nullptr;
    ui::Element* m_pCallTime = nullptr;
    zr::ComPtr<IZRRoundHead> m_pHead;
    ui::Ref<ui::MessageListener> m_rowMessages;
    bool m_bCreated = false;
};

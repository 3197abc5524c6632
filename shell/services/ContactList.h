#pragma once
// CZRListView: the list of accounts the main panel shows twice, as the
// contact list and as the call history. It keeps one entry per account,
// sorts them (newest call first, then present before absent, then by name)
// and fills one row control per visible row on demand. Row events (65836)
// are passed to the owner's handler. UI thread (its changing calls assert it).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/baselib/zrstring.h"
#include "platform/gfx/image.h"
#include "platform/ui/widgets.h"

struct CallHistoryItem {
    uint64_t uin = 0;
    CZRStringW headImage;
    CZRStringW nickName;
    CZRStringW text;
    int32_t presence = 20;
    int32_t callStatus = 0;
    uint64_t callTime = 0;
    int32_t hover = 0;
    int32_t selected = 0;
};

// 10, 30, 50, 60 and 70 count as present.
bool IsPresentStatus(int32_t status);
// True when a goes before b.
bool CompareHistoryItems(const CallHistoryItem* a, const CallHistoryItem* b);
// The initial a name sorts under ('#' for an empty name).
char16_t GetNameInitial(const std::u16string& name);

class CZRListView : public ui::ListView::DataSink {
public:
    static constexpr int kRowHeight = 62;
    static constexpr int kRowWidth = 222;
    static constexpr const char* kRowLayout = "platformlyml:Camvale.xml|ContactNodeCtrlFrame";
    static constexpr int32_t kHistoryListType = 20;

    CZRListView();
    ~CZRListView() override;
    CZRListView(const CZRListView&) = delete;
    CZRListView& operator=(const CZRListView&) = delete;

    // Builds the list inside a page (a "NoHistory" prompt first for list type 20).
    bool Attach(ui::Element* page, int32_t listType);
    void Detach();
    ui::ListView* view() const { return m_pView.get(); }

    bool AddItem(const CallHistoryItem& item);
    bool RemoveItem(uint64_t uin);
    void RemoveAll();
    CallHistoryItem* GetItem(size_t index);
    CallHistoryItem* FindItem(uint64_t uin);
    size_t GetCount() const { return m_items.size(); }
    void SetMaxCount(uint32_t n) { m_nMax = n ? n : 0xFFFFFFFFu; }
    uint32_t GetMaxCount() const { return m_nMax; }
    void Sort();
    bool RefreshItem(int index);
    int RefreshItemOf(uint64_t uin);
    void OnDataChanged(int kind, int index);
    // Every entry's presence (a network loss makes them all absent).
    void SetAllPresence(int32_t status);
    // Row index of an account (-1 when absent).
    int IndexOf(uint64_t uin) const;
    // Selected and hovered rows (-1: none).
    int GetSelectedIndex() const { return m_nSelected; }
    int GetHoverIndex() const { return m_nHover; }

    // Event 65836 of the rows, and Enter on a selected row.
    void SetRowEventHandler(std::function<void(ui::Data*)> fn) { m_onRowEvent = std::move(fn); }

    // ListView::DataSink
    int UserDataEvent(int kind, int row, int column, ui::Element* rowFrame) override;

private:
    void OnSelect(int row);
    void OnHover(int row);
    intptr_t OnViewMessage(ui::Element* target, ui::Message& m);

    std::vector<std::unique_ptr<CallHistoryItem>> m_items;
    uint32_t m_nMax = 0xFFFFFFFFu;
    int m_nSelected = -1, m_nHover = -1;
    bool m_bInside = false;
    ui::Ref<ui::Element> m_pPage;
    ui::Ref<ui::ListView> m_pView;
    ui::Ref<ui::Element> m_pNoHistory;
    ui::Ref<ui::EventListener> m_viewEvents, m_rowEvents;
    ui::Ref<ui::MessageListener> m_viewMessages;
    gfx::ImagePtr m_highlight;
    std::function<void(ui::Data*)> m_onRowEvent;
};

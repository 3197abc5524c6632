/*
 * Keeps call entries, one per uin, in m_items and shows them in a ListView that asks for its rows
 * through UserDataEvent. Hover and selection live twice, as the indices m_nHover and m_nSelected
 * and as flags on the entries, and the flags decide which rows get a highlight. Changes to the
 * entries reach the view through OnDataChanged, except that AddItem leaves the row count alone, so
 * a batch of adds needs a Sort afterwards. Mouse, key and row events come back through the
 * listeners made in Attach, and calls to act on an entry go on to the owner through m_onRowEvent.
 */
#include "shell/services/ContactList.h"

#include <algorithm>
#include <cwctype>

#include "platform/gfx/handles.h"
#include "platform/os/threadkind.h"
#include "platform/ui/layout.h"
#include "shell/bindings/UtilHV.h"
#include "shell/bindings/UtilPerf.h"
#include "shell/services/IContactNodeCtrl.h"
#include "shell/services/PinyinInitialTable.h"

namespace {

// The order of the values is a rank: CompareHistoryItems compares them as integers, so moving one
// reorders the list.
enum class NameClass { Latin, Cjk, Digit, Other };

// Looks at one UTF-16 unit only. ASCII digits are tested by range, and iswdigit is asked only from
// 0x80 up.
NameClass ClassOf(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return NameClass::Latin;
    if (c >= 0x4E00 && c <= 0x9FA6) return NameClass::Cjk;
    if (c < 0x80 ? (c >= u'0' && c <= u'9') : std::iswdigit(static_cast<wint_t>(c)) != 0) return NameClass::Digit;
    return NameClass::Other;
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The process sets no collation locale: whole names order by UTF-16 code unit.
int Collate(const std::u16string& a, const std::u16string& b) { return a.compare(b); }

}  // namespace

// Used both for the sort, where present entries go first, and for the gray look of a row, so the
// two agree. Any value not listed counts as not present.
bool IsPresentStatus(int32_t s) { return s == 10 || s == 30 || s == 50 || s == 60 || s == 70; }

// Only the first UTF-16 unit counts, and the surname table goes before the general lookup: a name
// starting with 曾 gives z. The table holds lower-case letters, so callers bring both sides to one
// case before comparing.
char16_t GetNameInitial(const std::u16string& name) {
    if (name.empty()) return u'#';
    // Surnames read otherwise than the character alone.
    static const struct {
        char16_t ch;
        char16_t initial;
    } kSurnames[] = {{u'曾', u'z'}, {u'解', u'x'}, {u'仇', u'q'}, {u'朴', u'p'},
                     {u'查', u'z'}, {u'能', u'n'}, {u'乐', u'y'}, {u'单', u's'}};
    for (auto& s : kSurnames)
        if (name[0] == s.ch) return s.initial;
    return GetPinyinInitial(name[0]);
}

bool CompareHistoryItems(const CallHistoryItem* a, const CallHistoryItem* b) {
    if (!a || !b) return true;
    // The larger call time goes first: 500 comes before 300, and both before an entry with 0.
    // Equal times, two zeros included, are decided by presence and then by name.
    if (a->callTime || b->callTime) {
        int64_t ta = static_cast<int64_t>(a->callTime), tb = static_cast<int64_t>(b->callTime);
        if (ta != tb) return ta > tb;
    }
    bool pa = IsPresentStatus(a->presence), pb = IsPresentStatus(b->presence);
    if (pa != pb) return pa;
    const std::u16string& na = a->nickName.Str();
    const std::u16string& nb = b->nickName.Str();
    char16_t ca = na.empty() ? 0 : na[0], cb = nb.empty() ? 0 : nb[0];
    // An empty name is classed as Other and so goes after names of the remaining classes.
    NameClass ka = na.empty() ? NameClass::Other : ClassOf(ca), kb = nb.empty() ? NameClass::Other : ClassOf(cb);
    auto mixable = [](NameClass k) { return k == NameClass::Latin || k == NameClass::Cjk; };
    if (ka != kb) {
        // Latin and CJK names are merged into one alphabet by initial, with the Latin name first
        // when the initials match. Other mixed pairs go by class rank: a name starting with 7
        // (Digit, 2) comes before one starting with an underscore (Other, 3).
        if (mixable(ka) && mixable(kb)) {
            char16_t ia = Upper(GetNameInitial(na)), ib = Upper(GetNameInitial(nb));
            if (ia != ib) return ia < ib;
            return ka == NameClass::Latin;
        }
        return static_cast<int>(ka) < static_cast<int>(kb);
    }
    switch (ka) {
    // Case is ignored for the first letter only: alice comes before Bob, but within one letter the
    // code units decide, so Ab comes before aa.
    case NameClass::Latin: {
        char16_t ua = Upper(ca), ub = Upper(cb);
        if (ua != ub) return ua < ub;
        return na.compare(nb) < 0;
    }
    // The initial outranks the code unit: 朴 (p) comes before 曾 (z), although 曾 has the smaller
    // code. Names with the same initial fall back to code units.
    case NameClass::Cjk: {
        char16_t ia = Lower(GetNameInitial(na)), ib = Lower(GetNameInitial(nb));
        if (ia != ib) return ia < ib;
        return Collate(na, nb) < 0;
    }
    default:
        return Collate(na, nb) < 0;
    }
}

CZRListView::CZRListView() = default;

CZRListView::~CZRListView() { Detach(); }

// Returns false for a null page or when a view is already attached, so a second Attach needs a
// Detach first. Entries added earlier are kept and shown at once, since the row count is taken
// from m_items.
bool CZRListView::Attach(ui::Element* page, int32_t listType) {
    IM_THREAD_ONLY(kUi);
    if (!page || m_pView) return false;
    m_pPage = page;
    // The placeholder is made only for an empty history list, and the view then starts hidden.
    // AddItem swaps the two when an entry arrives.
    if (m_items.empty() && listType == kHistoryListType) {
        m_pNoHistory = page->CreateChild("text", "NoHistory", "NoHistory");
        if (m_pNoHistory) m_pNoHistory->Show();
    }
    ui::Element* e = page->CreateChild("listview", "ContactListView");
    m_pView = dynamic_cast<ui::ListView*>(e);
    if (!m_pView) return false;
    m_pView->Show(!m_pNoHistory);
    m_pView->SetRowHeight(kRowHeight);
    if (ui::Element* bar = m_pView->ScrollBar()) bar->SetStyle("ContactListScrollbar");
    m_pView->SetRowLayout(kRowLayout, kRowWidth, "ContactList");
    m_pView->SetSink(this);
    m_pView->SetRowCount(static_cast<int>(m_items.size()));
    m_viewEvents = ui::MakeEventListener([this](uint32_t id, ui::Element*, ui::Data* d) {
        int32_t row = -1;
        if (d) d->GetI32("nItem", row);
        // An event naming no row (-1, or one past the entries) selects nothing;
        // a hover without a row only takes the old hover away.
        const bool valid = row >= 0 && static_cast<size_t>(row) < m_items.size();
        if (id == ui::EVT_LIST_HOVER) OnHover(valid ? row : -1);
        else if (!valid) return;
        else if (id == ui::EVT_LIST_SELECT) OnSelect(row);
        else if (row != m_nSelected) {
            // Only the two press events get here. The old selection is dropped at the press, and
            // the pressed row is left to the select event; bHandle travels back in the event's own
            // data.
            OnSelect(-1);
            if (d) d->SetBool("bHandle", true);
        }
    });
    for (uint32_t id : {ui::EVT_LIST_SELECT, ui::EVT_LIST_HOVER, ui::EVT_LIST_ITEMDOWN, ui::EVT_LIST_ITEMRDOWN})
        m_pView->AddEventListener(id, m_viewEvents);
    // One listener serves all rows, so the entry is found by the uin in the data and not by a row
    // index, which may have changed since the row was made. The owner is called even when the uin
    // is unknown.
    m_rowEvents = ui::MakeEventListener([this](uint32_t, ui::Element*, ui::Data* d) {
        uint64_t uin = 0;
        if (d && d->GetU64("YloNum", uin)) {
            int row = IndexOf(uin);
            if (row >= 0) OnDataChanged(5, row);
        }
        if (m_onRowEvent) m_onRowEvent(d);
    });
    m_viewMessages = ui::MakeMessageListener([this](ui::Element* t, ui::Message& m) { return OnViewMessage(t, m); });
    m_pView->AddMessageListener(m_viewMessages);
    m_highlight = gfx::ImageCache::Get(ui::ResolvePath("theme:MainPanel\\contact_highlight.hvt"));
    return true;
}

// The sink and the listeners hold a plain pointer to this object, so they come off the view before
// the pointers are dropped. The entries stay, and a later Attach shows them again. Calling it
// twice does no harm, as the second call finds no view.
void CZRListView::Detach() {
    IM_THREAD_ONLY(kUi);
    if (m_pView) {
        m_pView->SetSink(nullptr);
        if (m_viewEvents) m_pView->RemoveEventListener(m_viewEvents.get());
        if (m_viewMessages) m_pView->RemoveMessageListener(m_viewMessages.get());
    }
    m_pView = nullptr;
    m_pNoHistory = nullptr;
    m_pPage = nullptr;
}

int CZRListView::IndexOf(uint64_t uin) const {
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i]->uin == uin) return static_cast<int>(i);
    return -1;
}

// A known uin is overwritten in place and keeps its position. A new one is appended while there is
// room; in a full list it replaces the last entry: with m_nMax 3 and uins 1, 2, 3, adding 4 gives
// 1, 2, 4. After a Sort the last entry is the lowest ranked.
bool CZRListView::AddItem(const CallHistoryItem& item) {
    IM_THREAD_ONLY(kUi);
    CallHistoryItem* slot = FindItem(item.uin);
    if (!slot && m_items.size() < m_nMax) {
        m_items.push_back(std::make_unique<CallHistoryItem>());
        slot = m_items.back().get();
    } else if (!slot) {
        slot = m_items.back().get();
    }
    *slot = item;
    // The copy brings the caller's flags along; hover and selection belong to this list, so they
    // start cleared.
    slot->hover = slot->selected = 0;
    if (m_pNoHistory) m_pNoHistory->Hide();
    if (m_pView) m_pView->Show();
    return true;
}

bool CZRListView::RemoveItem(uint64_t uin) {
    IM_THREAD_ONLY(kUi);
    int i = IndexOf(uin);
    if (i < 0) return false;
    // The rows after it move up: selected and hover indices would name other
    // entries, so both go (with the flags they set).
    for (int k : {m_nHover, m_nSelected})
        if (k >= 0 && static_cast<size_t>(k) < m_items.size()) m_items[static_cast<size_t>(k)]->hover = m_items[static_cast<size_t>(k)]->selected = 0;
    m_nHover = m_nSelected = -1;
    // Must come after the flags are cleared, while the old indices still name the right entries.
    m_items.erase(m_items.begin() + i);
    if (m_pView) m_pView->ClearSelection();
    OnDataChanged(1, -1);
    return true;
}

void CZRListView::RemoveAll() {
    IM_THREAD_ONLY(kUi);
    m_items.clear();
    m_nSelected = m_nHover = -1;
    OnDataChanged(0, -1);
}

// A negative row cast to size_t becomes a huge index and yields null, which OnViewMessage relies
// on. The list keeps ownership of the entry.
CallHistoryItem* CZRListView::GetItem(size_t index) { return index < m_items.size() ? m_items[index].get() : nullptr; }

CallHistoryItem* CZRListView::FindItem(uint64_t uin) {
    int i = IndexOf(uin);
    return i < 0 ? nullptr : m_items[static_cast<size_t>(i)].get();
}

// Only the owning pointers move, so an entry's address stays valid across a sort while its index
// does not. Entries that compare equal keep their relative order.
void CZRListView::Sort() {
    IM_THREAD_ONLY(kUi);
    std::stable_sort(m_items.begin(), m_items.end(),
                     [](const auto& a, const auto& b) { return CompareHistoryItems(a.get(), b.get()); });
    OnDataChanged(3, -1);
}

bool CZRListView::RefreshItem(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return false;
    OnDataChanged(4, index);
    return true;
}

int CZRListView::RefreshItemOf(uint64_t uin) {
    int i = IndexOf(uin);
    if (i < 0) return -1;
    RefreshItem(i);
    return i;
}

// Presence is a sort key, but the order is left as it is until the next Sort.
void CZRListView::SetAllPresence(int32_t status) {
    IM_THREAD_ONLY(kUi);
    for (auto& it : m_items) it->presence = status;
    OnDataChanged(0, -1);
}

// Brings the view in step after a change: 0 for the whole list, 1 for a removed entry, 3 for a new
// order, 4 for new content in one row, anything else for a changed highlight. Only the last two
// use index. A case must leave by break, never return, or EndUpdate is skipped.
void CZRListView::OnDataChanged(int kind, int index) {
    if (!m_pView) return;
    m_pView->BeginUpdate();
    const int count = static_cast<int>(m_items.size());
    switch (kind) {
    case 0:
        m_pView->SetRowCount(count);
        for (int i = 0; i < count; ++i)
            if (m_items[static_cast<size_t>(i)]->selected) m_pView->SetSelected(i, true);
        break;
    case 1:
        m_nSelected = -1;
        // RemoveItem has set m_nHover to -1 by now, so the first entry still flagged as hovered
        // loses its flag.
        for (int i = 0; i < count; ++i)
            if (i != m_nHover && m_items[static_cast<size_t>(i)]->hover) {
                m_items[static_cast<size_t>(i)]->hover = 0;
                m_nHover = -1;
                break;
            }
        m_pView->SetRowCount(count);
        break;
    case 3:
        for (int i : {m_nHover, m_nSelected})
            if (i >= 0 && i < count) m_items[static_cast<size_t>(i)]->hover = m_items[static_cast<size_t>(i)]->selected = 0;
        m_nHover = m_nSelected = -1;
        m_pView->ClearSelection();
        m_pView->SetRowCount(count);
        break;
    case 4:
        m_pView->UpdateRow(index);
        m_pView->RedrawRow(index);
        break;
    default:
        if (m_nSelected >= 0) m_pView->SetSelected(m_nSelected, true);
        m_pView->RedrawRow(index);
        break;
    }
    m_pView->EndUpdate();
}

// Takes -1 for no hover. The selected row keeps its flags when the mouse leaves or enters it: with
// row 2 selected, moving from 4 to 2 clears and redraws 4, and for 2 only the index is stored.
void CZRListView::OnHover(int row) {
    const int count = static_cast<int>(m_items.size());
    if (m_nHover >= 0 && m_nHover < count) {
        auto& old = m_items[static_cast<size_t>(m_nHover)];
        if (m_nHover != m_nSelected) old->hover = old->selected = 0;
        OnDataChanged(5, m_nHover);
    }
    if (row == m_nSelected) {
        m_nHover = row;
        return;
    }
    if (row >= 0 && row < count) {
        m_items[static_cast<size_t>(row)]->hover = 1;
        m_items[static_cast<size_t>(row)]->selected = 0;
        OnDataChanged(5, row);
    }
    m_nHover = row;
}

// Row must be -1, which clears the selection, or a valid index: it is stored as given, and the
// Return key branch later indexes m_items with it.
void CZRListView::OnSelect(int row) {
    if (row == m_nSelected) return;
    const int count = static_cast<int>(m_items.size());
    if (m_nSelected >= 0 && m_nSelected < count) {
        m_items[static_cast<size_t>(m_nSelected)]->hover = m_items[static_cast<size_t>(m_nSelected)]->selected = 0;
        if (m_pView) m_pView->SetSelected(m_nSelected, false);
    }
    if (row >= 0 && row < count) {
        m_items[static_cast<size_t>(row)]->hover = m_items[static_cast<size_t>(row)]->selected = 1;
        if (m_pView) m_pView->SetSelected(row, true);
    }
    m_nSelected = row;
    if (m_pView) m_pView->Invalidate();
}

intptr_t CZRListView::OnViewMessage(ui::Element* target, ui::Message& m) {
    if (!m_pView) return 0;
    if (m.id == ui::MSG_CUSTOMDRAW && target == m_pView.get()) {
        int row = static_cast<int>(m.param);
        CallHistoryItem* it = GetItem(static_cast<size_t>(row));
        if (m.extra != 1 || !it || !(it->selected || it->hover)) return 0;
        // A selected entry carries the hover flag too, so selected is tested first: it draws with
        // 255, a merely hovered row with 150.
        if (gfx::Canvas* c = gfx::GetCanvas(m.canvas); c && m_highlight && !m_highlight->empty())
            c->DrawBitmap(m.rect(), m_highlight->first(), it->selected ? 255 : 150, gfx::DrawMode::NineGrid,
                          &m_highlight->grid);
        return 1;
    }
    // Return sends the owner the same kind of data as a row event, so one callback serves both.
    if (m.id == ui::MSG_KEYDOWN && m.param == ui::KEY_RETURN && m_nSelected >= 0) {
        ui::Ref<ui::Data> d = ui::Data::Create();
        d->SetU64("YloNum", m_items[static_cast<size_t>(m_nSelected)]->uin);
        d->SetU32("dwSubEventId", ROW_SUB_CALL);
        if (m_onRowEvent) m_onRowEvent(d.get());
        return 1;
    }
    if (m.id == ui::MSG_MOUSEENTER && target == m_pView.get()) m_bInside = true;
    if (m.id == ui::MSG_MOUSELEAVE && target == m_pView.get()) m_bInside = false;
    // Rows' children take the mouse: their presses select the row under them.
    if (target != m_pView.get()) {
        if (m.id == ui::MSG_MOUSEMOVE) {
            int row = m_pView->RowAt(m.y());
            if (row != m_nHover) OnHover(row);
        } else if (m.id == ui::MSG_LBUTTONDOWN || m.id == ui::MSG_RBUTTONDOWN) {
            int row = m_pView->RowAt(m.y());
            // A press below or between rows leaves the selection unchanged.
            if (row >= 0) OnSelect(row);
        }
    }
    return 0;
}

// Called by the view to create or fill a row. The row is checked against m_items because the
// view's own count can lag behind it. Other columns and kinds are accepted with 0 and nothing
// done.
int CZRListView::UserDataEvent(int kind, int row, int column, ui::Element* frame) {
    if (row < 0 || column < 0 || static_cast<size_t>(row) >= m_items.size() || !frame) return E_FAIL;
    if (column != 0) return 0;
    if (kind == ui::ListView::kCreateRow) {
        ui::Element* e = frame->CreateChild(kContactNodeClass, "ContactNodeCtrl");
        zr::ComPtr<IZRContactNodeCtrl> node = e ? Util::HV::Query<IZRContactNodeCtrl>(Util::HV::FaceOf(e).Get()) : nullptr;
        if (!node) return E_FAIL;
        node->GetUIElement()->AddEventListener(EVT_ROW, m_rowEvents);
        return 0;
    }
    if (kind == ui::ListView::kFillRow) {
        CPerfRecordScope perf(u"ContactList\\ListViewFrame", 402, 2, u"CZRListView::FillDataNodeCtrl",
                              CZRStringW(u"*.OnUserData_FillDataNodeCtrl"));
        // The name must match the one given to the child when the row was created, or the fill
        // fails.
        ui::Element* e = frame->FindChild("ContactNodeCtrl");
        zr::ComPtr<IZRContactNodeCtrl> node = e ? Util::HV::Query<IZRContactNodeCtrl>(Util::HV::FaceOf(e).Get()) : nullptr;
        if (!node) return E_FAIL;
        const CallHistoryItem& it = *m_items[static_cast<size_t>(row)];
        // All the fields are written on each fill, so a frame filled again for another entry keeps
        // none of the old values.
        node->SetUin(it.uin);
        node->SetHeadImage(it.headImage.c_str());
        node->SetNickName(it.nickName.c_str());
        node->SetCallStatus(it.callStatus);
        node->SetCallTime(it.callTime);
        node->SetGray(IsPresentStatus(it.presence) ? FALSE : TRUE);
        frame->Invalidate();
        return 0;
    }
    return 0;
}

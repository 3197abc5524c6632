// Custom objects over a framework host: one identity for the element chain,
// forwarding, the report and E_FAIL of a hostless object, messages and
// events routed through the object once it sits in a tree, and objects made
// by layouts.
#include <atomic>
#include <fstream>

#include "bind_testing.h"
#include "shell/bindings/HVCustom.h"
#include "shell/bindings/Util.h"
#include "shell/bindings/UtilMsgEvt.h"
#include "tests/support/platform.h"

namespace {

// Counts the living CZRTestCtrl objects. Tests compare it with a value taken earlier, so they do
// not depend on it starting at zero.
std::atomic<int> g_live{0};

// {5A0E2C44-91D3-4F7B-A2C8-0B6D3E1F7A01}
struct IZRTestCtrl : IHVControl {
    static constexpr zr::IID kIID{0x5A0E2C44, 0x91D3, 0x4F7B, {0xA2, 0xC8, 0x0B, 0x6D, 0x3E, 0x1F, 0x7A, 0x01}};
    virtual HRESULT Poke(int32_t* out) = 0;
};
// {5A0E2C44-91D3-4F7B-A2C8-0B6D3E1F7A02}
inline constexpr zr::CLSID CLSID_ZRTestCtrl{0x5A0E2C44, 0x91D3, 0x4F7B, {0xA2, 0xC8, 0x0B, 0x6D, 0x3E, 0x1F, 0x7A, 0x02}};

// The base supplies the host element, the forwarding and the interface lookup; this class adds one
// operation of its own and records what passes through the two overrides.
class CZRTestCtrl : public CHVCustomControl<CZRTestCtrl, IZRTestCtrl> {
public:
    CZRTestCtrl() { ++g_live; }
    ~CZRTestCtrl() override { --g_live; }
    HRESULT Poke(int32_t* out) override {
        *out = ++pokes;
        return S_OK;
    }
    HRESULT InitElement(ui::Data* attrs) override {
        // The base runs first so that the host is initialised, and its result is returned. attrs
        // may be null, which leaves flavour empty.
        HRESULT hr = CHVCustomControl::InitElement(attrs);
        if (attrs) flavour = attrs->Str("flavour");
        return hr;
    }
    // Takes key messages, hands the rest to the host.
    HRESULT HandleMessage(ui::Message* m, intptr_t* handled) override {
        // Setting handled to 1 keeps the message from the host. Other messages must go to the
        // base, or the host's own handling would be lost.
        if (m->id == ui::MSG_KEYDOWN) {
            ++keys;
            *handled = 1;
            return S_OK;
        }
        return CHVCustomControl::HandleMessage(m, handled);
    }
    int pokes = 0, keys = 0;
    std::string flavour;
};

// {5A0E2C44-91D3-4F7B-A2C8-0B6D3E1F7A03}
struct IZRTestWin : IHVStandardWin {
    static constexpr zr::IID kIID{0x5A0E2C44, 0x91D3, 0x4F7B, {0xA2, 0xC8, 0x0B, 0x6D, 0x3E, 0x1F, 0x7A, 0x03}};
};
// Adds nothing: it exists to test the window level of the base classes.
class CZRTestWin : public CHVCustomStandardWin<CZRTestWin, IZRTestWin> {};

struct Owner {
    int clicks = 0;
    HRESULT OnClick(ui::Data*) {
        ++clicks;
        return 0;
    }
};

class BindCustomTest : public bindtest::BindTest {
protected:
    // Both settings are global and would carry over into the next test, so they are reset even
    // when a test leaves early.
    void TearDown() override {
        Util::HV::FailHostCreationForTest(false);
        Util::HV::SetCustomObjectFactory(nullptr);
        BindTest::TearDown();
    }
    static zr::ComPtr<IZRTestCtrl> MakeCtrl() {
        IZRTestCtrl* p = nullptr;
        CZRTestCtrl* c = nullptr;
        if (Util::CreateInstance(&c)) p = c;
        zr::ComPtr<IZRTestCtrl> r;
        // Attach takes over the reference made by CreateInstance without adding one. If creation
        // failed p is still null, and the caller gets an empty pointer.
        r.Attach(p);
        return r;
    }
};

TEST_F(BindCustomTest, ElementChainAnswersOnePointer) {
    zr::ComPtr<IZRTestCtrl> c = MakeCtrl();
    ASSERT_TRUE(c);
    // Identity is compared as a raw address, so each interface of the element chain has to sit at
    // the same place in the object.
    void* own = c.Get();
    for (const zr::IID* iid : {&IZRTestCtrl::kIID, &IHVControl::kIID, &IHVFrame::kIID, &IHVElement::kIID,
                               &IDispatch::kIID, &zr::IID_IUnknown}) {
        void* p = nullptr;
        ASSERT_EQ(c->QueryInterface(*iid, &p), S_OK) << zr::GuidToString(*iid);
        EXPECT_EQ(p, own) << zr::GuidToString(*iid);
        // Balances the reference added by the successful query.
        c->Release();
    }
    for (const zr::IID* iid : {&IHVWin::kIID, &IHVPopupWin::kIID, &IHVWindowFace::kIID, &IHVListView::kIID}) {
        // A non-null start value proves that a failed query clears the pointer.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(c->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    // Faces are their own pointers but lead back to the same element.
    zr::ComPtr<IHVEventSource> src = Util::HV::Query<IHVEventSource>(c.Get());
    ASSERT_TRUE(src);
    // The face is a separate pointer, but asking it for the element returns the address the test
    // began with.
    EXPECT_EQ(Util::HV::Query<IHVElement>(src.Get()).Get(), own);
    EXPECT_TRUE(Util::HV::Query<IHVMessageSupporter>(c.Get()));
    EXPECT_TRUE(Util::HV::Query<IHVFrameMessage>(c.Get()));
    EXPECT_TRUE(Util::HV::Query<IProvideClassInfo>(c.Get()));
}

TEST_F(BindCustomTest, ForwardedOperationsReachTheHost) {
    zr::ComPtr<IZRTestCtrl> c = MakeCtrl();
    // A borrowed pointer, used only while c keeps the object alive.
    ui::Element* host = c->GetUIElement();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(c->SetText(u"héllo"), S_OK);
    EXPECT_EQ(host->TextUtf8(), "héllo");
    EXPECT_EQ(c->Show(FALSE), S_OK);
    EXPECT_FALSE(host->visible());
    EXPECT_EQ(c->SetSize(40, 30), S_OK);
    EXPECT_EQ(host->width(), 40);
    CZRStringW t;
    EXPECT_EQ(c->GetText(&t), S_OK);
    EXPECT_EQ(t, u"héllo");
    // Forwarding with a host present must raise no assertion, in contrast to the hostless case.
    EXPECT_EQ(Asserts().size(), 0u);
}

TEST_F(BindCustomTest, HostlessObjectFailsEveryForwardedCallAndReportsIt) {
    // Switched on just around the construction, so this object alone lacks a host.
    Util::HV::FailHostCreationForTest(true);
    zr::ComPtr<IZRTestCtrl> c = MakeCtrl();
    Util::HV::FailHostCreationForTest(false);
    ASSERT_TRUE(c);
    EXPECT_EQ(AssertsWith("FALSE (HVCustomElement:126)"), 1u);  // the construction
    // Drops the construction's report, so the counts below cover the forwarded calls alone.
    ClearRecords();
    ui::Ref<ui::Data> d = ui::Data::Create();
    ui::Message m;
    intptr_t handled = 0;
    // The braces run the calls in order while the array is filled, so each has been made and
    // reported before the loop checks the first.
    struct Case {
        const char* what;
        HRESULT hr;
        const char* where;
    } cases[] = {
        {"InitElement", c->InitElement(d.get()), "HVCustomElement:126"},
        {"SetText", c->SetText(u"x"), "HVCustomElement:126"},
        {"SetSize", c->SetSize(1, 1), "HVCustomFrame:99"},
        {"SetFocus", c->SetFocus(), "HVCustomControl:42"},
        {"AddMessageListener", Util::HV::Query<IHVMessageSupporter>(c.Get())->AddMessageListener(nullptr),
         "HVCustomFrame:102"},
        {"HandleMessage", Util::HV::Query<IHVFrameMessage>(c.Get())->HandleMessage(&m, &handled),
         "HVCustomFrame:110"},
        {"Advise", Util::HV::Query<IHVEventSource>(c.Get())->Advise(1, nullptr), "HVCustomControl:45"},
    };
    for (auto& k : cases) {
        EXPECT_EQ(k.hr, E_FAIL) << k.what;
        // InitElement and SetText report from the same place, HVCustomElement:126, so two lines
        // are expected there and one for each other place.
        EXPECT_EQ(AssertsWith(std::string("FALSE (") + k.where + ")"), k.where == std::string("HVCustomElement:126") ? 2u : 1u)
            << k.what;
    }
    EXPECT_EQ(c->GetUIElement(), nullptr);
    int32_t n = 0;
    EXPECT_EQ(c->Poke(&n), S_OK);  // its own operations still run
    EXPECT_EQ(n, 1);
}

TEST_F(BindCustomTest, InATreeTheObjectIsTheElementFoundAndGetsItsMessages) {
    ui::Ref<ui::Window> win(new ui::Window());
    zr::ComPtr<IHVElement> fwin = Util::HV::FaceOf(win.get());
    zr::ComPtr<IZRTestCtrl> c = MakeCtrl();
    // Valid because MakeCtrl creates no other class; it gives access to the counters that the
    // interface hides.
    auto* impl = static_cast<CZRTestCtrl*>(c.Get());
    ASSERT_EQ(Util::HV::Query<IHVFrame>(fwin.Get())->AddChild(c.Get(), -1), S_OK);
    // The name is set on the host, yet the search must return the custom object that owns it.
    c->GetUIElement()->SetName("Head");

    zr::ComPtr<IZRTestCtrl> found;
    ASSERT_TRUE(Util::HV::FindElementByName(fwin.Get(), u"Head", &found));
    EXPECT_EQ(found.Get(), c.Get());

    ui::Message key;
    key.id = ui::MSG_KEYDOWN;
    // The value returned is what HandleMessage put in handled, so 1 shows that the object saw the
    // message before the host.
    EXPECT_EQ(c->GetUIElement()->SendMessage(key), 1);
    EXPECT_EQ(impl->keys, 1);
    ui::Message paint;
    paint.id = ui::MSG_SHOW;  // not taken: the host's own handling runs
    c->GetUIElement()->SendMessage(paint);
    EXPECT_EQ(impl->keys, 1);

    // An event of the host reaches a handler registered with the object.
    Owner o;
    CHVEventListenerHelper<Owner> h(&o);
    // The listener is registered with the object while the click is fired on its host, so the
    // object must pass the registration on.
    ASSERT_TRUE(h.AddEventListener(c.Get(), ui::EVT_CLICK, &Owner::OnClick));
    c->GetUIElement()->FireEvent(ui::EVT_CLICK);
    EXPECT_EQ(o.clicks, 1);
    // Removes the listener while the element and its owner both still exist; only then is the
    // window destroyed.
    h.RemoveAll();
    win->Destroy();
}

TEST_F(BindCustomTest, WindowLevelForwardsWindowOperations) {
    zr::ComPtr<IZRTestWin> w;
    CZRTestWin* raw = nullptr;
    ASSERT_TRUE(Util::CreateInstance(&raw));
    // CreateInstance has already counted this reference, so it is attached and not assigned.
    w.Attach(raw);
    for (const zr::IID* iid : {&IHVStandardWin::kIID, &IHVPopupWin::kIID, &IHVWin::kIID, &IHVControl::kIID}) {
        void* p = nullptr;
        ASSERT_EQ(w->QueryInterface(*iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<void*>(w.Get()));
        w->Release();
    }
    EXPECT_TRUE(Util::HV::Query<IHVWindowFace>(w.Get()));
    // The host of a window-level object has to be a real window, as the title check below relies
    // on it.
    auto* uw = dynamic_cast<ui::Window*>(w->GetUIElement());
    ASSERT_NE(uw, nullptr);
    EXPECT_EQ(w->SetTitle(u"Box"), S_OK);
    EXPECT_EQ(uw->title(), u"Box");
    EXPECT_EQ(w->ShowWindow(SW_SHOW), S_OK);
    BOOL shown = FALSE;
    EXPECT_EQ(w->IsWindowVisible(&shown), S_OK);
    EXPECT_TRUE(shown);
    EXPECT_EQ(w->CloseWindow(), S_OK);
}

TEST_F(BindCustomTest, LayoutMakesRegisteredObjectsAndKeepsThemWhileInTheTree) {
    testsupport::TempDir dir;
    dir.Write("layouts/T.xml",
              "<layout><window id=\"W\" size=\"200,100\">"
              "<object class=\"ZRTestCtrl\" name=\"Obj\" flavour=\"mint\"/></window></layout>");
    ui::UseSkinFolder(dir.path());
    // The layout's class name leads to this CLSID, and the factory below turns the CLSID into an
    // object.
    Util::HV::RegisterCustomClass("ZRTestCtrl", CLSID_ZRTestCtrl);
    Util::HV::SetCustomObjectFactory([](const zr::CLSID& clsid, const zr::IID& iid, void** out) {
        if (clsid != CLSID_ZRTestCtrl) return false;
        zr::ComPtr<IZRTestCtrl> c = MakeCtrl();
        // QueryInterface adds the reference handed to the caller, and c gives up its own on
        // return, so the caller ends up as the sole owner.
        return c && SUCCEEDED(c->QueryInterface(iid, out));
    });
    // Taken before the layout is made, so the checks measure just the objects it creates.
    const int before = g_live.load();
    {
        zr::ComPtr<IHVPopupWin> w;
        ASSERT_EQ(Util::HV::CreateHVElementByLymlForCore(u"platformlyml:T.xml|W", &w, nullptr), S_OK);
        zr::ComPtr<IZRTestCtrl> obj;
        ASSERT_TRUE(Util::HV::FindElementByName(w.Get(), u"Obj", &obj));
        EXPECT_EQ(static_cast<CZRTestCtrl*>(obj.Get())->flavour, "mint");
        EXPECT_EQ(g_live.load(), before + 1);
        // Gives up the test's reference; the object surviving this shows that the tree holds one
        // of its own.
        obj.Reset();
        EXPECT_EQ(g_live.load(), before + 1);  // the tree keeps it
        w->CloseWindow();
    }
    // Checked after the scope has closed, when the window pointer has been released too, so a
    // count still raised would mean a reference is left over.
    EXPECT_EQ(g_live.load(), before);
}

}  // namespace

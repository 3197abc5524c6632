// Listener helpers on real toolkit elements: event and message routing by
// (id, element), replacement, destroyed elements, supporter handling, and
// map entries that leave with their element even when unadvise fails.
#include <atomic>
#include <thread>
#include <vector>

#include "bind_testing.h"
#include "shell/bindings/HVCustom.h"
#include "shell/bindings/UtilMsgEvt.h"

namespace {

// {9E3A0C11-6B52-4C1E-8F3D-2A61B0C7D401}
struct IFlaky : IHVControl {
    // The ids of IFlaky and IBare differ only in their last byte, 01 here and 02 there. A further
    // test interface needs a value of its own, or a query could not tell it from these.
    static constexpr zr::IID kIID{0x9E3A0C11, 0x6B52, 0x4C1E, {0x8F, 0x3D, 0x2A, 0x61, 0xB0, 0xC7, 0xD4, 0x01}};
};

// A control whose source forgets listeners on its own: unadvise fails.
class CFlaky : public CHVCustomControl<CFlaky, IFlaky> {
public:
    // The base class runs first and its result is dropped, so the caller sees E_FAIL whatever the
    // base returned. EntriesLeaveWhenUnadviseFails depends on that failure.
    HRESULT Unadvise(IHVEventListener* l) override {
        CHVCustomControl::Unadvise(l);
        return E_FAIL;
    }
};

// {9E3A0C11-6B52-4C1E-8F3D-2A61B0C7D402}
struct IBare : IHVElement {
    static constexpr zr::IID kIID{0x9E3A0C11, 0x6B52, 0x4C1E, {0x8F, 0x3D, 0x2A, 0x61, 0xB0, 0xC7, 0xD4, 0x02}};
};
// An element-level custom object: no message supporter face.
class CBare : public CHVCustomElement<CBare, IBare> {};

// Each handler appends one string with its own prefix, so comparing the whole vector checks which
// handlers ran, how often and in what order. The two message handlers also return different
// nonzero values, which tells them apart from the 0 of a message nobody took.
struct Owner {
    std::vector<std::string> calls;
    HRESULT OnA(ui::Data* arg) {
        // A null argument and a missing "v" both give a plain "A"; an event fired with "1" gives
        // "A1".
        calls.push_back("A" + (arg ? arg->Str("v") : std::string()));
        return 0;
    }
    HRESULT OnB(ui::Data*) {
        calls.push_back("B");
        return 0;
    }
    // The full form also gets the event id and the element. A click on BtnB is recorded as
    // "F4099BtnB": the prefix, the value of EVT_CLICK, then the name read through the element's
    // face.
    HRESULT OnFull(uint32_t id, IHVElement* e, ui::Data*) {
        CZRStringW n;
        if (e) e->GetName(&n);
        calls.push_back("F" + std::to_string(id) + n.ToUtf8());
        return 0;
    }
    intptr_t OnClick(ui::Message* m, intptr_t, intptr_t, intptr_t) {
        calls.push_back("click" + std::to_string(m->id));
        return 5;
    }
    // This form takes the control ahead of the message, while OnClick takes none. Registering one
    // of each shows that the helper accepts and calls both signatures.
    intptr_t OnClickEl(IHVControl* e, ui::Message*, intptr_t, intptr_t, intptr_t) {
        CZRStringW n;
        e->GetName(&n);
        calls.push_back("el" + n.ToUtf8());
        return 6;
    }
};

class BindListenerTest : public bindtest::BindTest {
protected:
    // The base class is set up first and torn down last, and all elements are made and destroyed
    // in between.
    void SetUp() override {
        BindTest::SetUp();
        win_ = ui::Ref<ui::Window>(new ui::Window());
        win_->SetName("Win");
        win_->SetSize(300, 200);
        // The element pointers are plain and hold no reference. Some tests still read a_ after
        // a_->Destroy(), while fa_ is held.
        a_ = win_->CreateChild("button", "BtnA");
        b_ = win_->CreateChild("button", "BtnB");
        frame_ = win_->CreateChild("frame", "Plain");
        fa_ = Util::HV::FaceOf(a_);
        fb_ = Util::HV::FaceOf(b_);
        fwin_ = Util::HV::FaceOf(win_.get());
    }
    // The faces are released before the window is destroyed, and the window reference is dropped
    // before the base class tears down.
    void TearDown() override {
        fa_.Reset();
        fb_.Reset();
        fwin_.Reset();
        win_->Destroy();
        win_ = nullptr;
        BindTest::TearDown();
    }
    // An empty v leaves the key unset rather than storing empty text. The local reference keeps
    // the data object alive until FireEvent has returned.
    void Fire(ui::Element* e, uint32_t id, const std::string& v = "") {
        ui::Ref<ui::Data> d = ui::Data::Create();
        if (!v.empty()) d->SetText("v", v);
        e->FireEvent(id, d.get());
    }
    // Only the id is filled in. The result is what the handler returned, or 0 when no handler took
    // the message.
    intptr_t Send(ui::Element* e, uint32_t id) {
        ui::Message m;
        m.id = id;
        return e->SendMessage(m);
    }

    Owner owner_;
    ui::Ref<ui::Window> win_;
    ui::Element *a_ = nullptr, *b_ = nullptr, *frame_ = nullptr;
    zr::ComPtr<IHVElement> fa_, fb_, fwin_;
};

TEST_F(BindListenerTest, EventsReachTheHandlerOfTheirKeyOnly) {
    // The helper is local while owner_ belongs to the fixture, so the helper goes before both its
    // owner and the window that TearDown destroys.
    CHVEventListenerHelper<Owner> h(&owner_);
    ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &Owner::OnA));
    ASSERT_TRUE(h.AddEventListenerEx(fb_.Get(), ui::EVT_CLICK, &Owner::OnFull));
    Fire(a_, ui::EVT_CLICK, "1");
    Fire(b_, ui::EVT_CLICK);
    Fire(a_, ui::EVT_CHECK);  // never registered
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"A1", "F4099BtnB"}));
    // Calling the helper directly bypasses the element's own listener list, so this checks the
    // table lookup alone: an unknown id on a known element yields 0.
    EXPECT_EQ(h.OnHVEvent(ui::EVT_CHECK, fa_.Get(), nullptr), 0);
}

TEST_F(BindListenerTest, SecondRegistrationReplacesAndKeepsOneEntry) {
    CHVEventListenerHelper<Owner> h(&owner_);
    ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &Owner::OnA));
    // The id and the element together form the key. Both are the same here, so the second call
    // overwrites the handler and must not attach a second listener, which would make one click
    // record "B" twice.
    ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &Owner::OnB));
    EXPECT_EQ(h.ElementCount(), 1u);
    EXPECT_EQ(h.HandlerCount(), 1u);
    Fire(a_, ui::EVT_CLICK);
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"B"}));  // once, the later handler
}

TEST_F(BindListenerTest, ShortHandlerWinsOverFullOneOfTheSameKey) {
    CHVEventListenerHelper<Owner> h(&owner_);
    // Both registrations succeed under one key although they use different signatures. The single
    // "A" below shows that one event never runs both handlers.
    ASSERT_TRUE(h.AddEventListenerEx(fa_.Get(), ui::EVT_CLICK, &Owner::OnFull));
    ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &Owner::OnA));
    Fire(a_, ui::EVT_CLICK);
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"A"}));
}

TEST_F(BindListenerTest, ByNameFindsTheChildOrReportsAndFails) {
    CHVEventListenerHelper<Owner> h(&owner_);
    EXPECT_TRUE(h.AddEventListenerByName(fwin_.Get(), u"BtnB", ui::EVT_CLICK, &Owner::OnB));
    EXPECT_FALSE(h.AddEventListenerByName(fwin_.Get(), u"NoSuchChild", ui::EVT_CLICK, &Owner::OnB));
    EXPECT_FALSE(h.AddEventListenerByName(nullptr, u"BtnB", ui::EVT_CLICK, &Owner::OnB));
    // The missing child and the null parent each add one report with this text; the successful
    // lookup adds none. Neither failure leaves an entry, so ElementCount stays at 1 below.
    EXPECT_EQ(AssertsWith("(UtilMsgEvt:312)"), 2u);
    Fire(b_, ui::EVT_CLICK);
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"B"}));
    EXPECT_EQ(h.ElementCount(), 1u);
}

TEST_F(BindListenerTest, DestroyedElementLeavesListAndMaps) {
    CHVEventListenerHelper<Owner> h(&owner_);
    ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &Owner::OnA));
    ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CHECK, &Owner::OnB));
    ASSERT_TRUE(h.AddEventListener(fb_.Get(), ui::EVT_CLICK, &Owner::OnB));
    // Three handlers sit on two elements. Destroying a_ must take both of its keys, click and
    // check, which leaves one element and one handler, those of b_.
    a_->Destroy();
    EXPECT_EQ(h.ElementCount(), 1u);
    EXPECT_EQ(h.HandlerCount(), 1u);
    EXPECT_EQ(a_->EventListenerCount(), 0u);
    Fire(b_, ui::EVT_CLICK);
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"B"}));
}

TEST_F(BindListenerTest, RemoveAllStopsEveryElementAndDetachesListeners) {
    CHVEventListenerHelper<Owner> h(&owner_);
    ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &Owner::OnA));
    ASSERT_TRUE(h.AddEventListener(fb_.Get(), ui::EVT_CLICK, &Owner::OnB));
    // The elements stay alive here, so empty tables are not enough: the helper must also detach
    // from each element, which the two listener counts check.
    h.RemoveAll();
    EXPECT_EQ(h.ElementCount(), 0u);
    EXPECT_EQ(h.HandlerCount(), 0u);
    EXPECT_EQ(a_->EventListenerCount(), 0u);
    EXPECT_EQ(b_->EventListenerCount(), 0u);
    Fire(a_, ui::EVT_CLICK);
    EXPECT_TRUE(owner_.calls.empty());
}

TEST_F(BindListenerTest, HelperDestroyedBeforeElementsLeavesNothingBehind) {
    {
        // The inner scope ends the helper while its element lives on. Its destructor has to detach
        // by itself, since nothing calls RemoveAll.
        CHVEventListenerHelper<Owner> h(&owner_);
        ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &Owner::OnA));
    }
    EXPECT_EQ(a_->EventListenerCount(), 0u);
    Fire(a_, ui::EVT_CLICK);
    a_->Destroy();  // no destroy listener of the dead helper runs
    EXPECT_TRUE(owner_.calls.empty());
}

TEST_F(BindListenerTest, FailedRegistrationLeavesNoTrace) {
    CHVEventListenerHelper<Owner> h(&owner_);
    // The switch is on only while the CFlaky is constructed, so that object alone lacks a host
    // element. It is turned off at once to leave later creations unaffected.
    Util::HV::FailHostCreationForTest(true);
    zr::ComPtr<IFlaky> hostless;
    hostless.Attach(new CFlaky());
    Util::HV::FailHostCreationForTest(false);
    EXPECT_FALSE(h.AddEventListener(hostless.Get(), ui::EVT_CLICK, &Owner::OnA));
    EXPECT_FALSE(h.AddEventListener(nullptr, ui::EVT_CLICK, &Owner::OnA));
    // The hostless control and the null pointer are both reported at the same place, hence two.
    // The zero counts below show that a failed call leaves no half-made entry.
    EXPECT_EQ(AssertsWith("(UtilMsgEvt:292)"), 2u);
    EXPECT_EQ(h.ElementCount(), 0u);
    EXPECT_EQ(h.HandlerCount(), 0u);
}

// The map entries of an element go even when its source refuses the
// unadvise, so a later element at the same address never reaches them.
TEST_F(BindListenerTest, EntriesLeaveWhenUnadviseFails) {
    CHVEventListenerHelper<Owner> h(&owner_);
    zr::ComPtr<IFlaky> flaky;
    flaky.Attach(new CFlaky());
    ASSERT_TRUE(h.AddEventListener(flaky.Get(), ui::EVT_CLICK, &Owner::OnA));
    // The entry must be seen to exist first, otherwise the zeros after RemoveElement would prove
    // nothing.
    ASSERT_EQ(h.HandlerCount(), 1u);
    h.RemoveElement(flaky.Get());
    EXPECT_EQ(h.ElementCount(), 0u);
    EXPECT_EQ(h.HandlerCount(), 0u);
    // What an element reported at the old address would reach now.
    h.OnHVEvent(ui::EVT_CLICK, flaky.Get(), nullptr);
    // The local reference still holds the control, so the dispatch above uses a valid pointer with
    // the same address as the removed key.
    EXPECT_TRUE(owner_.calls.empty());
}

// The counter is atomic because the handler runs on the worker thread while the test thread reads
// it.
struct CountingOwner {
    std::atomic<int> n{0};
    HRESULT OnA(ui::Data*) {
        ++n;
        return 0;
    }
};

// Dispatch from another thread (an element reporting off the UI thread)
// while the UI thread tears the tables down and rebuilds them: the tables
// are only touched under the helper's lock.
TEST_F(BindListenerTest, TeardownAndDispatchOnTwoThreadsAreSerialised) {
    CountingOwner o;
    CHVEventListenerHelper<CountingOwner> h(&o);
    ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &CountingOwner::OnA));
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // The pointer is taken once, so the worker never touches the smart pointer. fa_ keeps the face
    // alive until after the join.
    IHVElement* face = fa_.Get();
    std::thread t([&] {
        while (!stop.load()) {
            h.OnHVEvent(ui::EVT_CLICK, face, nullptr);
            ++sent;
        }
    });
    // Between RemoveAll and the new registration a dispatch finds no handler, so some of the
    // worker's calls may count in sent but not in o.n. The last round leaves the handler
    // registered.
    for (int i = 0; i < 200; ++i) {
        h.RemoveAll();
        ASSERT_TRUE(h.AddEventListener(fa_.Get(), ui::EVT_CLICK, &CountingOwner::OnA));
    }
    // Registered from here on: later dispatches reach the handler.
    const int base = sent.load();
    while (sent.load() < base + 100) std::this_thread::yield();
    // The flag has to be set before the join, because the worker loops until it sees it.
    stop = true;
    t.join();
    // sent grows only after a dispatch returns, and each dispatch runs the handler at most once,
    // so o.n cannot exceed it after the join. The wait above makes o.n positive: with base 950 it
    // lasts until 1050, and at most one of those 100 dispatches can have begun before base was
    // read.
    EXPECT_LE(o.n.load(), sent.load());
    EXPECT_GT(o.n.load(), 0);
    EXPECT_EQ(h.HandlerCount(), 1u);
}

TEST_F(BindListenerTest, MessagesRouteByMessageAndControl) {
    CHVMessageListenerHelper<Owner> h(&owner_);
    // The supporter is the window, although the handlers are for its children: messages sent to
    // the buttons reach the helper through it.
    ASSERT_EQ(h.SetMessageSupporter(fwin_.Get()), S_OK);
    EXPECT_TRUE(h.AddMessageHandlerByName(fwin_.Get(), u"BtnA", ui::MSG_DBLCLICK, &Owner::OnClick));
    EXPECT_TRUE(h.AddMessageHandler(fb_.Get(), ui::MSG_DBLCLICK, &Owner::OnClickEl));
    EXPECT_EQ(Send(a_, ui::MSG_DBLCLICK), 5);
    EXPECT_EQ(Send(b_, ui::MSG_DBLCLICK), 6);
    EXPECT_EQ(Send(frame_, ui::MSG_CAPTION_DBLCLICK), 0);  // nobody takes it
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"click113", "elBtnB"}));
    EXPECT_FALSE(h.AddMessageHandlerByName(fwin_.Get(), u"Missing", 113, &Owner::OnClick));
    // The 113 in this text belongs to the report, as 91 and 123 do in the next test. It only
    // happens to equal the message id used above.
    EXPECT_EQ(AssertsWith("(UtilMsgEvt:113)"), 1u);
}

TEST_F(BindListenerTest, HandlerBeforeSupporterIsReportedKeptAndReachedLater) {
    CHVMessageListenerHelper<Owner> h(&owner_);
    // Each of the two calls reports the absent supporter at its own place, yet returns true and
    // keeps its handler. That is why the same message answers 0 before SetMessageSupporter and 5
    // after it, with no second registration.
    EXPECT_TRUE(h.AddMessageHandlerNoElement(fa_.Get(), ui::MSG_DBLCLICK, &Owner::OnClick));
    EXPECT_TRUE(h.AddMessageHandler(fb_.Get(), ui::MSG_DBLCLICK, &Owner::OnClickEl));
    EXPECT_EQ(AssertsWith("(UtilMsgEvt:91)"), 1u);
    EXPECT_EQ(AssertsWith("(UtilMsgEvt:123)"), 1u);
    EXPECT_EQ(Send(a_, ui::MSG_DBLCLICK), 0);
    ASSERT_EQ(h.SetMessageSupporter(fwin_.Get()), S_OK);
    EXPECT_EQ(Send(a_, ui::MSG_DBLCLICK), 5);
}

TEST_F(BindListenerTest, ElementWithoutSupporterFaceIsRefused) {
    zr::ComPtr<IBare> bare;
    bare.Attach(new CBare());
    CHVMessageListenerHelper<Owner> h(&owner_);
    EXPECT_EQ(h.SetMessageSupporter(bare.Get()), E_FAIL);
    EXPECT_FALSE(h.HasSupporter());
    // A refused supporter must leave nothing attached to the element, so its listener count is
    // checked as well as the helper's own state.
    EXPECT_EQ(bare->GetUIElement()->EventListenerCount(), 0u);
}

TEST_F(BindListenerTest, DestroyedSupporterEmptiesTheTables) {
    CHVMessageListenerHelper<Owner> h(&owner_);
    // The supporter is the frame instead of the window, so it can be destroyed while the window
    // stays for TearDown. Inner has to be its child for the lookup by name to find it.
    zr::ComPtr<IHVElement> plain = Util::HV::FaceOf(frame_);
    ui::Element* inner = frame_->CreateChild("button", "Inner");
    ASSERT_EQ(h.SetMessageSupporter(plain.Get()), S_OK);
    ASSERT_TRUE(h.AddMessageHandlerByName(plain.Get(), u"Inner", ui::MSG_DBLCLICK, &Owner::OnClick));
    // This first answer proves the route works, so the empty tables after Destroy are due to the
    // supporter's end.
    EXPECT_EQ(Send(inner, ui::MSG_DBLCLICK), 5);
    frame_->Destroy();
    EXPECT_FALSE(h.HasSupporter());
    EXPECT_EQ(h.HandlerCount(), 0u);
}

TEST_F(BindListenerTest, ReleasedHelperSinksAnswerNothing) {
    ui::Message m;
    m.id = ui::MSG_DBLCLICK;
    {
        CHVMessageListenerHelper<Owner> h(&owner_);
        ASSERT_EQ(h.SetMessageSupporter(fwin_.Get()), S_OK);
        ASSERT_TRUE(h.AddMessageHandlerByName(fwin_.Get(), u"BtnA", ui::MSG_DBLCLICK, &Owner::OnClick));
    }
    // The window and the button outlive the helper, so the message is still delivered; only the
    // link to the owner is gone, and the answer falls back to 0.
    EXPECT_EQ(Send(a_, ui::MSG_DBLCLICK), 0);
    EXPECT_TRUE(owner_.calls.empty());
}

}  // namespace

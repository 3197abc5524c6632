#pragma once
// ICallHost: what the call controller needs of the window that holds the
// call view: the window itself, its contact and call-history lists, the
// usage reports, the sign-in's state and the call records' store. The main
// window implements it over itself (MainWnd.cpp); the call tests give a
// stand-in of their own, without a main window. UI thread.
#include <cstdint>

#include "platform/ui/window.h"
#include "shell/app/ContactList.h"

// One call as the call history keeps it: whom, when it began (seconds of the
// regulated clock), how it ended (1 an invitation not answered, 2 a missed
// ring, 3 an incoming call, 4 an outgoing call answered) and its seconds.
struct tagCallRecord {
    uint64_t u64Peer = 0;
    int64_t llStart = 0;
    int32_t nStatus = 0;
    int64_t llElapsed = 0;
    bool operator==(const tagCallRecord&) const = default;
};

class ICallHost {
public:
    virtual ~ICallHost() = default;
    // The window with the calling panel and the call view, or null.
    virtual ui::Window* CallWindow() = 0;
    // Makes the window when there is none (a call offered while only the
    // icon shows); true when there is one.
    virtual bool OpenCallWindow() = 0;
    // Shows the window above the others (restored when minimised).
    virtual void RaiseCallWindow() = 0;
    virtual CZRListView* Contacts() = 0;
    virtual CZRListView* History() = 0;
    // True when tab is the current tab of the window's lists.
    virtual bool IsCurrentTab(ui::Element* tab) = 0;
    // How long a call rings or invites before it counts as not answered.
    virtual uint32_t NoAnswerMs() = 0;
    // A usage report (key, value).
    virtual void Report(uint32_t key, uint32_t value) = 0;
    virtual bool IsSignedIn() = 0;
    virtual bool IsReLogining() = 0;
    // Started hidden ("/background"): the camera stays closed.
    virtual bool IsBackgroundStart() = 0;
    // Stores the record of an ended call for the signed-in account.
    virtual void WriteCallRecord(const tagCallRecord& record) = 0;
};

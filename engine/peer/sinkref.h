#pragma once
// What a mini long-connection object keeps of the sink it calls back from a
// socket event or a timer: the counted wrap of the sink's safe face
// (engine/core/weakref.h), so a call after the sink's owner is gone reaches
// nothing. A sink interface used this way has AddRef, Release and
// GetSafeSink. A plain sink answers itself: it is kept as a plain pointer
// and never counted (nor touched when let go).

template <class I>
class CPeerSinkRef {
public:
    CPeerSinkRef() = default;
    CPeerSinkRef(const CPeerSinkRef&) = delete;
    CPeerSinkRef& operator=(const CPeerSinkRef&) = delete;
    ~CPeerSinkRef() { Reset(nullptr); }

    // Holds the sink's safe face (null: none).
    void Reset(I* pSink) {
        I* safe = pSink ? pSink->GetSafeSink() : nullptr;
        const bool counted = safe && safe != pSink;
        if (counted) safe->AddRef();
        I* old = m_pSink;
        const bool oldCounted = m_bCounted;
        m_pSink = safe;
        m_bCounted = counted;
        if (oldCounted) old->Release();
    }
    explicit operator bool() const { return m_pSink != nullptr; }
    I* Get() const { return m_pSink; }

    // f(sink), the wrap held for the call: the caller may let go of its sink,
    // or be destroyed, inside it. False without a sink.
    template <class F>
    bool Call(F&& f) const {
        I* s = m_pSink;
        if (!s) return false;
        const bool counted = m_bCounted;
        if (counted) s->AddRef();
        f(*s);
        if (counted) s->Release();
        return true;
    }

private:
    I* m_pSink = nullptr;
    bool m_bCounted = false;
};

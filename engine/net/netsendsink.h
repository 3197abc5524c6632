#pragma once
// The receiver of a sent request's reply or time-out, and its safe form whose
// calls reach nothing once the owner is destroyed (engine/core/weakref.h).
#include "engine/base/records.h"
#include "engine/core/weakref.h"
#include "engine/net/cscodec.h"

// Receiver of a sent request's reply or time-out.
class IZRNetSendSink {
public:
    virtual ~IZRNetSendSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual IZRNetSendSink* GetSafeSink() { return this; }
    virtual bool IsValid() { return true; }
    virtual int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) = 0;
    virtual int OnTimeOut(tag_pt_cs_rq* pRq) = 0;
};

// Owners are made as CWeakFinal<T>; replies and time-outs for a gone owner return 0.
class IZRNetSendSinkSafe : public IZRNetSendSink, public virtual CWeakTarget {
public:
    IZRNetSendSink* GetSafeSink() override;

protected:
    IZRNetSendSinkSafe();
    ~IZRNetSendSinkSafe() override;

private:
    class IZRNetSendSinkWrap;
    IZRNetSendSinkWrap* m_pWrap;
};

/*
 * Hands out a forwarding wrap in place of the owner itself, so that a reply or time-out arriving
 * after the owner's end finds the wrap, calls nothing and yields 0.
 */
#include "engine/net/netsendsink.h"

class IZRNetSendSinkSafe::IZRNetSendSinkWrap final : public CWeakWrap<IZRNetSendSink, IZRNetSendSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    IZRNetSendSink* GetSafeSink() override { return this; }
    bool IsValid() override { return OwnerAlive(); }
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override {
        int r = 0;
        Forward([&](IZRNetSendSinkSafe& o) { r = o.OnReply(pRs, pRq); });
        return r;
    }
    int OnTimeOut(tag_pt_cs_rq* pRq) override {
        int r = 0;
        Forward([&](IZRNetSendSinkSafe& o) { r = o.OnTimeOut(pRq); });
        return r;
    }
};

IZRNetSendSinkSafe::IZRNetSendSinkSafe() : m_pWrap(new IZRNetSendSinkWrap(this, WeakCell())) {}

// Gives up the owner's own reference only; whoever else holds one must release it too.
IZRNetSendSinkSafe::~IZRNetSendSinkSafe() { m_pWrap->Release(); }

IZRNetSendSink* IZRNetSendSinkSafe::GetSafeSink() { return m_pWrap; }

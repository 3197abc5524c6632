#pragma once
// The receiver of a sent request's reply or time-out, and its safe form whose
// calls reach nothing once the owner is destroyed.
#include <atomic>

#include "engine/base/records.h"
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

class IZRNetSendSinkSafe : public IZRNetSendSink {
public:
    class IZRNetSendSinkWrap : public IZRNetSendSink {
    public:
        explicit IZRNetSendSinkWrap(IZRNetSendSinkSafe* owner) : m_pOwner(owner) {}
        void AddRef() override;
        void Release() override;
        IZRNetSendSink* GetSafeSink() override { return this; }
        bool IsValid() override { return m_pOwner.load() != nullptr; }
        int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
        int OnTimeOut(tag_pt_cs_rq* pRq) override;
        void Detach() { m_pOwner.store(nullptr); }

    private:
        std::atomic<IZRNetSendSinkSafe*> m_pOwner;
        std::atomic<long> m_nRef{1};
    };

    IZRNetSendSinkSafe() : m_pWrap(new IZRNetSendSinkWrap(this)) {}
    ~IZRNetSendSinkSafe() override;
    IZRNetSendSinkSafe(const IZRNetSendSinkSafe&) = delete;
    IZRNetSendSinkSafe& operator=(const IZRNetSendSinkSafe&) = delete;
    IZRNetSendSink* GetSafeSink() override { return m_pWrap; }

private:
    IZRNetSendSinkWrap* m_pWrap;
};

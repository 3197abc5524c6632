/*
 * RefCounted holds an atomic count that starts at zero, and Ref raises and lowers it, so an object
 * lives as long as some Ref points at it. Data is one such object: a map of Value records, sorted
 * by name, each tagged with a VT code. Its setters go through Put, which wipes the old record
 * before one field is filled. The bool getters report whether they got a value, and Int and Str
 * turn a false into the default.
 */
#pragma once
// Reference counting and data objects: named, typed values that elements keep
// and events carry. Getters convert between number kinds and parse text, so a
// layout attribute (always text) reads as the number it spells.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ui {

class RefCounted {
public:
    void AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order lets the deleting thread see what other threads wrote before they
    // let go.
    void Release() const {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int RefCount() const { return refs_.load(); }

protected:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    // Virtual so that Release, which deletes through this base, runs the derived destructor;
    // protected so that outside code goes through Release.
    virtual ~RefCounted() = default;

private:
    // The first Ref brings this to 1. A temporary Ref around a fresh object therefore deletes it
    // when that Ref ends.
    mutable std::atomic<int> refs_{0};
};

template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    Ref(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // Ref<U> is a different class whose p_ is private here, hence get(). It compiles where U*
    // converts to T*.
    template <class U>
    Ref(const Ref<U>& o) : Ref(o.get()) {}
    ~Ref() {
        if (p_) p_->Release();
    }
    // The argument already owns its reference, so self-assignment works; after the swap it
    // releases the old pointer.
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const Ref& o) const { return p_ == o.p_; }
    bool operator==(const T* o) const { return p_ == o; }

private:
    T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> MakeRef(A&&... a) {
    return Ref<T>(new T(std::forward<A>(a)...));
}

// Value kinds (type codes as data objects report them).
enum class VT : uint32_t {
    None = 0,
    I32 = 0x03,
    Double = 0x05,
    Text = 0x08,
    Object = 0x0D,
    Bool = 0x0B,
    U64 = 0x11,
    U32 = 0x13,
    I64 = 0x14,
};

class Data final : public RefCounted {
public:
    struct Value {
        VT type = VT::None;
        // SetU64 keeps the bit pattern, so 2^64-1 is stored as -1 and type must be consulted to
        // read it back.
        int64_t i = 0;  // I32, I64, Bool; U32 and U64 bits
        double d = 0;
        std::u16string text;
        Ref<RefCounted> obj;
    };

    static Ref<Data> Create() { return MakeRef<Data>(); }

    void SetI32(const std::string& n, int32_t v) { Put(n, VT::I32).i = v; }
    void SetU32(const std::string& n, uint32_t v) { Put(n, VT::U32).i = v; }
    void SetI64(const std::string& n, int64_t v) { Put(n, VT::I64).i = v; }
    void SetU64(const std::string& n, uint64_t v) { Put(n, VT::U64).i = static_cast<int64_t>(v); }
    void SetBool(const std::string& n, bool v) { Put(n, VT::Bool).i = v ? 1 : 0; }
    void SetDouble(const std::string& n, double v) { Put(n, VT::Double).d = v; }
    void SetText(const std::string& n, std::u16string v) { Put(n, VT::Text).text = std::move(v); }
    void SetText(const std::string& n, const std::string& utf8);
    void SetObject(const std::string& n, Ref<RefCounted> o) { Put(n, VT::Object).obj = std::move(o); }

    bool Has(const std::string& n) const { return values_.count(n) != 0; }
    VT TypeOf(const std::string& n) const;
    bool Remove(const std::string& n) { return values_.erase(n) != 0; }
    std::vector<std::string> Names() const;
    size_t Count() const { return values_.size(); }

    bool GetI32(const std::string& n, int32_t& out) const;
    bool GetU32(const std::string& n, uint32_t& out) const;
    bool GetI64(const std::string& n, int64_t& out) const;
    bool GetU64(const std::string& n, uint64_t& out) const;
    bool GetBool(const std::string& n, bool& out) const;
    bool GetDouble(const std::string& n, double& out) const;
    bool GetText(const std::string& n, std::u16string& out) const;
    bool GetUtf8(const std::string& n, std::string& out) const;
    // A pair "a,b" (or "a b") of integers.
    bool GetPair(const std::string& n, int& a, int& b) const;
    RefCounted* GetObject(const std::string& n) const;

    // Convenience with defaults.
    int32_t Int(const std::string& n, int32_t def = 0) const {
        int32_t v;
        return GetI32(n, v) ? v : def;
    }
    std::string Str(const std::string& n, const std::string& def = "") const {
        std::string v;
        return GetUtf8(n, v) ? v : def;
    }

    // Entries of the same name are replaced and others stay; object values are shared, not cloned.
    void CopyFrom(const Data& o) {
        for (auto& [k, v] : o.values_) values_[k] = v;
    }

private:
    // The reset drops text or an object left by an earlier value of another kind.
    Value& Put(const std::string& n, VT t) {
        Value& v = values_[n];
        v = Value{};
        v.type = t;
        return v;
    }
    bool Number(const std::string& n, int64_t& out, bool& isDouble, double& d) const;
    std::map<std::string, Value> values_;
};

}  // namespace ui

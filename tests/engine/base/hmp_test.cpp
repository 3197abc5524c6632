/*
 * Drives the bundle and array containers from both sides: typed setters whose output is compared
 * with hand-written bytes, and hand-built blobs fed to deserialize. NewBundle and NewArray create
 * an object inside a Ref, which gives up its reference at scope end, while Serialize, U32 and Key
 * turn objects or single fields into comparable bytes. RichBlob feeds both the round-trip test and
 * the truncation test, so changing its items affects both. Tests share no objects and can run in
 * any order.
 */
#include "engine/base/hmp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Holds one reference and releases it.
template <class T>
struct Ref {
    // Public because calls such as create_bundler and get_array_read write straight into it
    // through a pointer reference. Whatever they store here is released by the destructor.
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* q) : p(q) {}
    // A copy would release the same reference twice. Declaring this also stops an implicit move,
    // so a Ref can only be returned as a fresh temporary.
    Ref(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    // Meant for an empty Ref: a callee that writes through this address overwrites a held pointer
    // without releasing it.
    T** out() { return &p; }
};

// The exchange empties b, so its destructor does nothing and the reference passes to the returned
// Ref. The return has to be a temporary, built directly in the caller, since Ref can be neither
// copied nor moved.
Ref<hmp_bundler> NewBundle() {
    Ref<hmp_bundler> b;
    EXPECT_TRUE(hmp_bundler_impl::CreateInstance(b.out()));
    return Ref<hmp_bundler>(std::exchange(b.p, nullptr));
}

Ref<hmp_array> NewArray() {
    Ref<hmp_array> a;
    EXPECT_TRUE(hmp_array_impl::CreateInstance(a.out()));
    return Ref<hmp_array>(std::exchange(a.p, nullptr));
}

// The block comes from the malloc family and belongs to the caller, hence the free after copying.
// If serialize fails and leaves both outputs untouched, the range is empty and free gets null,
// which is harmless.
template <class T>
Bytes Serialize(const T& obj) {
    uint8_t* block = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(obj.serialize(block, size));
    Bytes out(block, block + size);
    std::free(block);
    return out;
}

// Appends the low byte first whatever the host order: 0x0102 becomes 02 01 00 00.
void U32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Pads with zeros to 8 bytes. An 8-character key fills the array and gets no terminator; a longer
// one would overrun it, so callers must stay within 8.
void Key(Bytes& b, const char* k) {
    char key[8] = {};
    std::memcpy(key, k, std::strlen(k));
    b.insert(b.end(), key, key + 8);
}

// ---- wire format ----

TEST(Hmp, EmptyBundleAndArrayGoldenBytes) {
    // The temporary Ref lives until the end of the full expression, so the object outlives the
    // Serialize call that reads it.
    EXPECT_EQ(Serialize(*NewBundle().p), (Bytes{0x01, 0x00, 0x42, 0x48, 0, 0, 0, 0}));
    EXPECT_EQ(Serialize(*NewArray().p), (Bytes{0x01, 0x00, 0x41, 0x48, 0, 0, 0, 0}));
}

// Items must come out in the order they were set, which is why the expected bytes can be written
// as one fixed list.
TEST(Hmp, SmallBundleGoldenBytes) {
    auto b = NewBundle();
    ASSERT_TRUE(b->set_uint64("uin", 0x0102030405060708ull));
    ASSERT_TRUE(b->set_bool("bWithPsw", true));  // 8 characters: no terminator
    ASSERT_TRUE(b->set_string("Account", "ab", 2));
    const Bytes want = {
        0x01, 0x00, 0x42, 0x48, 3, 0, 0, 0,                           // magic, count
        'u', 'i', 'n', 0, 0, 0, 0, 0, 10, 0, 0, 0, 8, 0, 0, 0,        // key, type 10, length 8
        8, 7, 6, 5, 4, 3, 2, 1,                                       // little-endian value
        'b', 'W', 'i', 't', 'h', 'P', 's', 'w', 2, 0, 0, 0, 1, 0, 0, 0, 1,
        'A', 'c', 'c', 'o', 'u', 'n', 't', 0, 11, 0, 0, 0, 2, 0, 0, 0, 'a', 'b',  // no terminator
    };
    EXPECT_EQ(Serialize(*b.p), want);

    auto uinOnly = NewBundle();
    uinOnly->set_uint64("uin", 1);
    // Header 8, key 8, type 4, length 4 and value 8 make 32 bytes.
    EXPECT_EQ(Serialize(*uinOnly.p).size(), 32u);
}

TEST(Hmp, NestedGoldenBytes) {
    auto b = NewBundle();
    {
        Ref<hmp_bundler> sub;
        ASSERT_TRUE(b->create_bundler("sub", sub.p));
        // The child is filled after it was attached. The bytes expected below therefore need the
        // parent to hold this very object, not a snapshot taken at creation. Both children's Refs
        // end with this scope, so the parent's own references must keep them alive until
        // Serialize.
        sub->set_uchar("x", 5);
        Ref<hmp_array> arr;
        ASSERT_TRUE(b->create_array("arr", arr.p));
        arr->insert_ushort(-1, 0x0102);
    }
    Bytes want = {0x01, 0x00, 0x42, 0x48, 2, 0, 0, 0};
    Key(want, "sub");
    U32(want, 13);
    U32(want, 8 + 8 + 4 + 4 + 1);  // the nested bundle's wire size
    U32(want, kHmpBundlerMagic);
    U32(want, 1);
    Key(want, "x");
    U32(want, 4);
    U32(want, 1);
    want.push_back(5);
    Key(want, "arr");
    U32(want, 14);
    // Array items carry no key, so the size is header 8, type 4, length 4 and value 2, or 18
    // bytes.
    U32(want, 8 + 4 + 4 + 2);
    U32(want, kHmpArrayMagic);
    U32(want, 1);
    U32(want, 6);
    U32(want, 2);
    want.push_back(0x02);
    want.push_back(0x01);
    EXPECT_EQ(Serialize(*b.p), want);
}

// A blob holding every type that can be written, nested two levels.
Bytes RichBlob() {
    // Most numbers sit where a wrong width or sign would show: 250 read as signed 8-bit gives -6,
    // and 60000 read as signed 16-bit gives -5536.
    auto b = NewBundle();
    b->set_bool("b", true);
    b->set_char("c", -5);
    b->set_uchar("uc", 250);
    b->set_short("s", -30000);
    b->set_ushort("us", 60000);
    b->set_int("i", -2000000000);
    b->set_uint("ui", 4000000000u);
    b->set_int64("i64", -9000000000000000000ll);
    b->set_uint64("u64", 18000000000000000000ull);
    b->set_string("str", "hello", 5);
    // The leading zero byte shows that the stored length ends a buffer, not a terminator.
    b->set_buffer("buf", "\x00\x01\x02", 3);
    b->set_buffer("empty", nullptr, 0);
    Ref<hmp_array> arr;
    b->create_array("arr", arr.p);
    // Index -1 appends, so the array holds a uint at 0, a string at 1, a bundle at 2 and an array
    // at 3. The round-trip test reads by these positions.
    arr->insert_uint(-1, 7);
    arr->insert_string(-1, "s", 1);
    Ref<hmp_bundler> inner;
    arr->create_bundler(-1, inner.p);
    inner->set_int("deep", 42);
    Ref<hmp_array> innerArr;
    arr->create_array(-1, innerArr.p);
    innerArr->insert_bool(-1, false);
    return Serialize(*b.p);
}

TEST(Hmp, EveryTypeRoundTrips) {
    const Bytes blob = RichBlob();
    auto b = NewBundle();
    ASSERT_TRUE(b->deserialize(blob.data(), uint32_t(blob.size())));
    bool vb;
    int8_t vc;
    uint8_t vuc;
    int16_t vs;
    uint16_t vus;
    int32_t vi;
    uint32_t vui;
    int64_t vi64;
    uint64_t vu64;
    // The outputs start uninitialised. One failed getter ends the chain and the assertion leaves
    // the test, so none of them is read without having been fetched.
    ASSERT_TRUE(b->get_bool("b", vb) && b->get_char("c", vc) && b->get_uchar("uc", vuc) && b->get_short("s", vs) &&
                b->get_ushort("us", vus) && b->get_int("i", vi) && b->get_uint("ui", vui) &&
                b->get_int64("i64", vi64) && b->get_uint64("u64", vu64));
    EXPECT_TRUE(vb);
    EXPECT_EQ(vc, -5);
    EXPECT_EQ(vuc, 250);
    EXPECT_EQ(vs, -30000);
    EXPECT_EQ(vus, 60000);
    EXPECT_EQ(vi, -2000000000);
    EXPECT_EQ(vui, 4000000000u);
    EXPECT_EQ(vi64, -9000000000000000000ll);
    EXPECT_EQ(vu64, 18000000000000000000ull);

    const char* str;
    uint32_t n;
    ASSERT_TRUE(b->get_string("str", str, n));
    EXPECT_EQ(std::string(str, n), "hello");
    // The extra byte is outside n, which stays 5, and it is not part of the wire form.
    EXPECT_EQ(str[n], '\0');  // a 0 byte follows in memory
    const uint8_t* buf;
    ASSERT_TRUE(b->get_buffer("buf", buf, n));
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0, 1, 2}));
    ASSERT_TRUE(b->get_buffer("empty", buf, n));
    EXPECT_EQ(n, 0u);

    Ref<hmp_array_read> arr;
    ASSERT_TRUE(b->get_array_read("arr", arr.p));
    ASSERT_EQ(arr->get_count(), 4u);
    ASSERT_TRUE(arr->get_uint(0, vui));
    EXPECT_EQ(vui, 7u);
    Ref<hmp_bundler_read> inner;
    ASSERT_TRUE(arr->get_bundler_read(2, inner.p));
    ASSERT_TRUE(inner->get_int("deep", vi));
    EXPECT_EQ(vi, 42);
    Ref<hmp_array_read> innerArr;
    ASSERT_TRUE(arr->get_array_read(3, innerArr.p));
    ASSERT_TRUE(innerArr->get_bool(0, vb));
    EXPECT_FALSE(vb);

    // Writing it again gives the same bytes.
    EXPECT_EQ(Serialize(*b.p), blob);
}

// A cut exactly between two items must fail too, because the header still announces all 13
// top-level items. The full blob is parsed at the end to show that the cut, not the content,
// caused the failures.
TEST(Hmp, EveryPrefixIsRejected) {
    const Bytes blob = RichBlob();
    for (size_t n = 0; n < blob.size(); ++n) {
        Bytes prefix(blob.begin(), blob.begin() + n);  // exact-size copy, so ASan sees any overread
        auto b = NewBundle();
        EXPECT_FALSE(b->deserialize(prefix.data(), uint32_t(n))) << n;
    }
    auto b = NewBundle();
    EXPECT_TRUE(b->deserialize(blob.data(), uint32_t(blob.size())));
}

TEST(Hmp, MalformedInputs) {
    struct Case {
        const char* name;
        Bytes blob;
    };
    auto header = [](uint32_t magic, uint32_t count) {
        Bytes b;
        U32(b, magic);
        U32(b, count);
        return b;
    };
    Bytes runPast = header(kHmpBundlerMagic, 1);
    Key(runPast, "k");
    U32(runPast, HMP_BUFFER);
    U32(runPast, 5);  // claims 5 bytes, holds 4
    runPast.insert(runPast.end(), {1, 2, 3, 4});
    Bytes hugeLen = header(kHmpBundlerMagic, 1);
    Key(hugeLen, "k");
    U32(hugeLen, HMP_STRING);
    // The payload would start at offset 24. An end computed in 32 bits as 24 + 0xFFFFFFFF wraps to
    // 23 and would look as if it were within the input, so the length has to be checked without
    // that wrap.
    U32(hugeLen, 0xFFFFFFFF);
    Bytes badNested = header(kHmpBundlerMagic, 1);
    Key(badNested, "k");
    U32(badNested, HMP_ARRAY);
    // Eight bytes is exactly the inner header that follows, so the magic is the only thing wrong
    // with this case.
    U32(badNested, 8);
    U32(badNested, kHmpBundlerMagic);  // a bundle where an array belongs
    U32(badNested, 0);
    const Case cases[] = {
        {"wrong magic", header(0x48420002, 0)},
        {"array magic for a bundle", header(kHmpArrayMagic, 0)},
        {"count beyond the input", header(kHmpBundlerMagic, 0xFFFFFFFF)},
        {"count of one with no item", header(kHmpBundlerMagic, 1)},
        {"payload runs past the end", runPast},
        {"huge length", hugeLen},
        {"nested magic wrong", badNested},
    };
    for (const Case& c : cases) {
        auto b = NewBundle();
        EXPECT_FALSE(b->deserialize(c.blob.data(), uint32_t(c.blob.size()))) << c.name;
    }
    auto b = NewBundle();
    // A null pointer with a size large enough for a header must be refused before the header is
    // read.
    EXPECT_FALSE(b->deserialize(nullptr, 8));
}

TEST(Hmp, NestingDepthIsBounded) {
    // depth bundles, each holding the next under key "n".
    auto chain = [](int depth) {
        Bytes blob;
        std::vector<size_t> lenPos;
        for (int i = 0; i < depth; ++i) {
            U32(blob, kHmpBundlerMagic);
            U32(blob, 1);
            Key(blob, "n");
            U32(blob, HMP_BUNDLER);
            lenPos.push_back(blob.size());
            U32(blob, 0);
        }
        // This innermost empty bundle comes on top of the depth outer ones. The limit therefore
        // counts steps below the top bundle, and kHmpMaxDepth steps are still accepted.
        U32(blob, kHmpBundlerMagic);
        U32(blob, 0);
        for (size_t p : lenPos) {
            uint32_t len = uint32_t(blob.size() - p - 4);
            // Copies in host byte order, which matches the wire only on a little-endian machine.
            std::memcpy(&blob[p], &len, 4);
        }
        return blob;
    };
    auto ok = NewBundle();
    Bytes deep = chain(kHmpMaxDepth);
    EXPECT_TRUE(ok->deserialize(deep.data(), uint32_t(deep.size())));
    EXPECT_EQ(Serialize(*ok.p), deep);
    auto tooDeep = NewBundle();
    Bytes deeper = chain(kHmpMaxDepth + 1);
    EXPECT_FALSE(tooDeep->deserialize(deeper.data(), uint32_t(deeper.size())));
}

TEST(Hmp, WidthMustMatchTheType) {
    // A type-7 item that carries 2 bytes is not an int.
    Bytes blob;
    U32(blob, kHmpBundlerMagic);
    U32(blob, 2);
    Key(blob, "short7");
    U32(blob, HMP_INT);
    U32(blob, 2);
    blob.insert(blob.end(), {1, 2});
    Key(blob, "int7");
    U32(blob, HMP_INT);
    U32(blob, 4);
    blob.insert(blob.end(), {1, 0, 0, 0});
    auto b = NewBundle();
    // Parsing accepts the item whose width does not fit its type. The typed getter is what refuses
    // it, so the valid item after it stays readable.
    ASSERT_TRUE(b->deserialize(blob.data(), uint32_t(blob.size())));
    int32_t v;
    uint32_t u;
    EXPECT_FALSE(b->get_int("short7", v));
    EXPECT_TRUE(b->get_int("int7", v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(b->get_uint("int7", u));  // type 8 asked of a type-7 item
}

TEST(Hmp, UnknownTypesAreKeptAsTheyCame) {
    Bytes blob;
    U32(blob, kHmpBundlerMagic);
    U32(blob, 1);
    Key(blob, "new");
    U32(blob, 99);
    U32(blob, 3);
    blob.insert(blob.end(), {7, 8, 9});
    auto b = NewBundle();
    ASSERT_TRUE(b->deserialize(blob.data(), uint32_t(blob.size())));
    uint32_t type;
    ASSERT_TRUE(b->get_type("new", type));
    EXPECT_EQ(type, 99u);
    // The payload of an unknown type has to be kept along with its number, or these bytes would
    // differ.
    EXPECT_EQ(Serialize(*b.p), blob);
}

// ---- bundle by key ----

TEST(Hmp, KeysAndTypes) {
    auto b = NewBundle();
    uint32_t u;
    // Keys are 8 bytes on the wire, so nine characters are refused rather than cut. A cut key
    // could collide with another one.
    EXPECT_FALSE(b->set_uint("ninechars", 1));
    EXPECT_FALSE(b->get_uint("ninechars", u));
    EXPECT_FALSE(b->set_uint(nullptr, 1));
    ASSERT_TRUE(b->set_uint("eightchr", 1));
    ASSERT_TRUE(b->get_uint("eightchr", u));
    EXPECT_FALSE(b->get_uint("EIGHTCHR", u));  // case-sensitive
    EXPECT_FALSE(b->get_uint("eightch", u));

    ASSERT_TRUE(b->set_string("name", "a", 1));
    ASSERT_TRUE(b->set_uint("after", 2));
    EXPECT_FALSE(b->set_uint("name", 5));       // held with another type
    ASSERT_TRUE(b->set_string("name", "bb", 2));  // same type: replaced in place
    char key[8];
    uint32_t type, len;
    // The refused sets added nothing, so the order is eightchr, name, after. Finding name still at
    // index 1 shows that the replacement did not move it to the end.
    ASSERT_TRUE(b->get_item(1, key, type, len));
    // The key array has no room for a terminator after 8 characters, so the length is given
    // explicitly.
    EXPECT_EQ(std::string(key, 4), "name");
    EXPECT_EQ(type, uint32_t(HMP_STRING));
    EXPECT_EQ(len, 2u);
    EXPECT_FALSE(b->get_item(3, key, type, len));
    EXPECT_FALSE(b->get_item(-1, key, type, len));

    // A null string is refused even at length zero, whereas set_buffer takes null with zero
    // length, as RichBlob relies on.
    EXPECT_FALSE(b->set_string("x", nullptr, 0));
    EXPECT_TRUE(b->set_string("emptystr", "", 0));  // an empty string is fine in a bundle
}

TEST(Hmp, Removers) {
    auto b = NewBundle();
    b->set_uint("a", 1);
    b->set_int("b", 2);
    b->set_uint("c", 3);
    // A remover takes the item out only if its type matches, so this call must leave b in place
    // for the next one.
    EXPECT_FALSE(b->remove_uint("b"));  // holds an int
    EXPECT_TRUE(b->remove_int("b"));
    EXPECT_FALSE(b->remove_int("b"));
    char key[8];
    uint32_t type, len;
    ASSERT_TRUE(b->get_item(1, key, type, len));
    EXPECT_EQ(key[0], 'c');  // later items moved up
    EXPECT_EQ(b->get_count(), 2u);
}

TEST(Hmp, WideStringCopy) {
    auto b = NewBundle();
    const char16_t text[] = u"hi";
    // Lengths are in bytes: two UTF-16 units make 4, with the terminator left out.
    b->set_buffer("w", text, 4);
    b->set_buffer("e", nullptr, 0);
    tag_st_buf out;
    ASSERT_TRUE(b->get_wstring("w", out));
    ASSERT_EQ(out.dwLen, 4u);
    EXPECT_EQ(std::memcmp(out.pData, text, 4), 0);
    ASSERT_TRUE(b->get_wstring("e", out));  // empty: the record keeps what it had
    EXPECT_EQ(out.dwLen, 4u);
    EXPECT_FALSE(b->get_wstring("none", out));
}

TEST(Hmp, NestedReferences) {
    auto b = NewBundle();
    auto sub = NewBundle();
    // A bundle that held itself would keep its own count above zero and could not be written out
    // in finite form.
    EXPECT_FALSE(b->set_bundler("self", b.p));
    ASSERT_TRUE(b->set_bundler("sub", sub.p));
    // AddRef returns the new count and serves here as a probe. The Release right after it must
    // stay paired, or the later count of 2 would be off.
    EXPECT_EQ(sub->AddRef(), 3u);  // ours, the parent's, this one
    sub->Release();
    {
        Ref<hmp_bundler> got;
        ASSERT_TRUE(b->get_bundler("sub", got.p));
        EXPECT_EQ(got.p, sub.p);
    }
    Ref<hmp_array> noArray;
    // Asking for an array under a key that holds a bundle fails instead of handing out the wrong
    // kind of object.
    EXPECT_FALSE(b->get_array("sub", noArray.p));
    EXPECT_TRUE(b->remove_bundler("sub"));
    EXPECT_EQ(sub->AddRef(), 2u);  // the parent let go
    sub->Release();
}

TEST(Hmp, ObjectItemsStayInMemory) {
    auto b = NewBundle();
    auto other = NewArray();
    ASSERT_TRUE(b->set_object("obj", other.p));
    ASSERT_TRUE(b->set_uint("n", 9));
    hmp_object* got = nullptr;
    ASSERT_TRUE(b->get_object("obj", got));
    EXPECT_TRUE(got->is_kind_of("hmp_array"));
    // get_object hands out a reference of its own, and this raw pointer has no Ref to drop it.
    got->Release();

    // Not written and not counted, so the blob reads back.
    const Bytes blob = Serialize(*b.p);
    // Byte 4 is the low byte of the item count: two items are held, but one is written.
    EXPECT_EQ(blob[4], 1);
    auto back = NewBundle();
    ASSERT_TRUE(back->deserialize(blob.data(), uint32_t(blob.size())));
    uint32_t n;
    EXPECT_TRUE(back->get_uint("n", n));
    EXPECT_EQ(back->get_count(), 1u);
}

TEST(Hmp, ObjectItemOnTheWireKeepsANullReference) {
    Bytes blob;
    U32(blob, kHmpBundlerMagic);
    U32(blob, 2);
    Key(blob, "o");
    U32(blob, HMP_OBJECT);
    // The parser must take the length as 4 without skipping 4 bytes. If it skipped them it would
    // swallow the start of the next key, and the get_uchar at the end would fail.
    U32(blob, 4);  // no payload follows
    Key(blob, "n");
    U32(blob, HMP_UCHAR);
    U32(blob, 1);
    blob.push_back(3);
    auto b = NewBundle();
    ASSERT_TRUE(b->deserialize(blob.data(), uint32_t(blob.size())));
    uint32_t type;
    ASSERT_TRUE(b->get_type("o", type));
    EXPECT_EQ(type, uint32_t(HMP_OBJECT));
    hmp_object* obj = nullptr;
    // The item exists and reports its type, yet there is no object to hand out, so the getter
    // fails.
    EXPECT_FALSE(b->get_object("o", obj));
    uint8_t v;
    EXPECT_TRUE(b->get_uchar("n", v));
}

// ---- array by index ----

TEST(Hmp, ArrayInsertGetRemove) {
    auto a = NewArray();
    // Arrays refuse zero-length strings and buffers, unlike bundles.
    EXPECT_FALSE(a->insert_string(-1, "", 0));  // zero length
    EXPECT_FALSE(a->insert_buffer(-1, "x", 0));
    // The contents grow as 1; 1 3; 1 2 3; 1 2 3 4; and finally -1 1 2 3 4. The value at index k is
    // then k for 1 to 4, which the loop below uses.
    ASSERT_TRUE(a->insert_uint(-1, 1));
    ASSERT_TRUE(a->insert_uint(-1, 3));
    ASSERT_TRUE(a->insert_uint(1, 2));    // moves 3 down
    ASSERT_TRUE(a->insert_uint(99, 4));   // past the end appends
    ASSERT_TRUE(a->insert_int(0, -1));
    uint32_t u;
    int32_t i;
    ASSERT_EQ(a->get_count(), 5u);
    EXPECT_TRUE(a->get_int(0, i));
    EXPECT_FALSE(a->get_uint(0, u));
    for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(a->get_uint(k, u));
        EXPECT_EQ(u, uint32_t(k));
    }
    EXPECT_FALSE(a->get_uint(5, u));
    EXPECT_FALSE(a->get_uint(-1, u));
    EXPECT_FALSE(a->remove_uint(0));
    EXPECT_TRUE(a->remove_int(0));
    ASSERT_TRUE(a->get_uint(0, u));
    EXPECT_EQ(u, 1u);

    const Bytes blob = Serialize(*a.p);
    auto back = NewArray();
    ASSERT_TRUE(back->deserialize(blob.data(), uint32_t(blob.size())));
    EXPECT_EQ(back->get_count(), 4u);
    // The same object is reused after a successful parse, so what it already holds must not make a
    // truncated blob pass.
    for (size_t n = 0; n < blob.size(); ++n) {
        Bytes prefix(blob.begin(), blob.begin() + n);
        EXPECT_FALSE(back->deserialize(prefix.data(), uint32_t(n))) << n;
    }
}

}  // namespace

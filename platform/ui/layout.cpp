/*
 * Parses XML layouts into node trees and builds elements from them on request. Load keeps each
 * parsed file in a process-wide cache and registers its styles in a table shared by every file.
 * The public functions look up an entry there, then Build and Apply recurse through its nodes.
 * Nodes are only read while building, so one entry can be built many times.
 */
#include "platform/ui/layout.h"

#include <expat.h>

#include <map>
#include <memory>

#include "platform/gfx/image.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

struct Node {
    std::string tag;
    Ref<Data> attrs;
    std::vector<std::unique_ptr<Node>> kids;
};

// entries points into the tree owned by root, so those pointers are good only while this File
// lives.
struct File {
    std::unique_ptr<Node> root;
    std::map<std::string, Node*> entries;
    std::vector<std::string> order;
};

std::map<std::string, std::shared_ptr<File>>& Files() {
    static std::map<std::string, std::shared_ptr<File>> f;
    return f;
}
std::map<std::string, Ref<Data>>& Styles() {
    static std::map<std::string, Ref<Data>> s;
    return s;
}

// stack holds the open elements as raw pointers; root owns them. depth also counts elements past
// the limit, which are never pushed, so the two differ there.
struct ParseState {
    std::vector<Node*> stack;
    std::unique_ptr<Node> root;
    int depth = 0;
    bool tooDeep = false;
};

void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* st = static_cast<ParseState*>(ud);
    // The root has depth 1. An element at depth 65 sets tooDeep and is not pushed, and its end tag
    // sees 65 and pops nothing, so the stack stays balanced.
    if (++st->depth > 64) {
        st->tooDeep = true;
        return;
    }
    auto n = std::make_unique<Node>();
    n->tag = name;
    n->attrs = Data::Create();
    // Expat passes names and values alternately, ending with a null name.
    for (int i = 0; atts[i]; i += 2) n->attrs->SetText(atts[i], std::string(atts[i + 1]));
    Node* raw = n.get();
    if (st->stack.empty()) st->root = std::move(n);
    else st->stack.back()->kids.push_back(std::move(n));
    st->stack.push_back(raw);
}

void XMLCALL OnEnd(void* ud, const XML_Char*) {
    auto* st = static_cast<ParseState*>(ud);
    if (st->depth-- > 64) return;
    st->stack.pop_back();
}

// Returns null on a read or parse failure and caches nothing, so the next call tries again.
std::shared_ptr<File> Load(const std::string& fileRef) {
    std::string key = fileRef;
    // "Camvale.xml" and "platformlyml:Camvale.xml" thus share one cache entry.
    if (key.find(':') == std::string::npos) key = "platformlyml:" + key;
    auto it = Files().find(key);
    if (it != Files().end()) return it->second;
    std::vector<uint8_t> bytes;
    if (!gfx::ReadFileBytes(ResolvePath(key), bytes)) return nullptr;
    ParseState st;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &st);
    XML_SetElementHandler(p, OnStart, OnEnd);
    bool ok = XML_Parse(p, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 1) != XML_STATUS_ERROR;
    XML_ParserFree(p);
    if (!ok || !st.root || st.tooDeep) return nullptr;
    auto f = std::make_shared<File>();
    f->root = std::move(st.root);
    for (auto& k : f->root->kids) {
        std::string s;
        if (k->tag == "style") {
            if (k->attrs->GetUtf8("name", s)) {
                Ref<Data> d = Data::Create();
                d->CopyFrom(*k->attrs);
                d->Remove("name");
                // A later style of the same name replaces the earlier one, even from another file.
                Styles()[s] = d;
            }
            continue;
        }
        if (k->attrs->GetUtf8("id", s)) {
            f->entries[s] = k.get();
            f->order.push_back(s);
        }
    }
    Files()[key] = f;
    return f;
}

Ref<Element> Build(const Node& n);

void BuildChildren(const Node& n, Element* into) {
    for (auto& k : n.kids) {
        if (k->tag == "style") continue;
        Ref<Element> c = Build(*k);
        if (c) into->AddChild(c);
    }
}

// Works on a copy because the cached node must keep its id. The id becomes the name unless the
// layout gives one. Children are built before OnCreated, so inner elements get their OnCreated
// first.
void Apply(const Node& n, Element* e) {
    Ref<Data> a = Data::Create();
    a->CopyFrom(*n.attrs);
    std::string id;
    if (a->GetUtf8("id", id) && !a->Has("name")) a->SetText("name", id);
    a->Remove("id");
    e->ApplyAttributes(*a);
    BuildChildren(n, e);
    e->OnCreated();
}

Ref<Element> Build(const Node& n) {
    std::string kind = n.tag;
    if (kind == "object") n.attrs->GetUtf8("class", kind);
    Ref<Element> e = CreateElement(kind);
    // An unknown kind becomes a plain frame, so its attributes and children still take effect.
    if (!e) e = CreateElement("frame");
    Apply(n, e.get());
    return e;
}

}  // namespace

bool SplitLayoutRef(const std::string& ref, std::string& file, std::string& id) {
    // Splits at the last bar: "a|b|c" gives file "a|b" and id "c". With either side empty it fails
    // and leaves the outputs untouched.
    auto bar = ref.rfind('|');
    if (bar == std::string::npos || bar == 0 || bar + 1 >= ref.size()) return false;
    file = ref.substr(0, bar);
    id = ref.substr(bar + 1);
    return true;
}

Ref<Element> CreateFromLayout(const std::string& ref, Element* parent) {
    std::string file, id;
    if (!SplitLayoutRef(ref, file, id)) return nullptr;
    // Holding f keeps the nodes alive during the build, even if the cache is cleared meanwhile.
    auto f = Load(file);
    if (!f) return nullptr;
    auto it = f->entries.find(id);
    if (it == f->entries.end()) return nullptr;
    Ref<Element> e = Build(*it->second);
    if (parent) {
        if (e->IsWindowed()) {
            if (Window* pw = parent->HostWindow()) static_cast<Window*>(e.get())->SetOwner(pw);
        } else {
            parent->AddChild(e);
        }
    }
    return e;
}

bool InitFromLayout(const std::string& ref, Element* element) {
    std::string file, id;
    if (!element || !SplitLayoutRef(ref, file, id)) return false;
    auto f = Load(file);
    if (!f) return false;
    auto it = f->entries.find(id);
    if (it == f->entries.end()) return false;
    Apply(*it->second, element);
    return true;
}

bool LoadLayoutFile(const std::string& fileRef) { return Load(fileRef) != nullptr; }

// The table owns the result; don't keep the pointer across ClearLayoutCache or a load that
// redefines the style.
const Data* FindStyle(const std::string& name) {
    auto it = Styles().find(name);
    return it == Styles().end() ? nullptr : it->second.get();
}

std::vector<std::string> LayoutEntries(const std::string& fileRef) {
    auto f = Load(fileRef);
    return f ? f->order : std::vector<std::string>{};
}

// Both go together: styles are registered only when a file is parsed, so a file left cached would
// not bring its styles back.
void ClearLayoutCache() {
    Files().clear();
    Styles().clear();
}

}  // namespace ui

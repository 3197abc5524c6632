#pragma once
// Dispatch through a static table: the control lines of a module by their
// verb, requests by their sub-command. A table is built once (a function-local
// static of the function that dispatches) and a line or request looks its key
// up once.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace localsvc {

// A table of {key, handler}.
template <class Key, class Handler>
class DispatchTable {
public:
    DispatchTable() = default;
    DispatchTable(std::initializer_list<std::pair<const Key, Handler>> entries) : m_entries(entries) {}

    void Add(const Key& key, Handler handler) { m_entries.emplace(key, std::move(handler)); }

    // The handler of a key, or null.
    const Handler* Find(const Key& key) const {
        auto it = m_entries.find(key);
        return it == m_entries.end() ? nullptr : &it->second;
    }

private:
    std::unordered_map<Key, Handler> m_entries;
};

// The words of a control line, its verb first.
using Words = std::vector<std::string>;
// A handler's answer; nullopt when the words are in none of the verb's forms.
using VerbReply = std::optional<std::string>;
// No upper bound on the words of a line.
inline constexpr size_t kAnyWords = SIZE_MAX;

// The control verbs of a module: {verb, least and most words of the line (the
// verb counted), handler}. A handler gets the server, the words and the
// further arguments of the table. Run answers "err empty" for a line without
// words and nullopt for an unknown verb, a line with too few or too many words
// or a handler's nullopt: the caller then gives its answer to an unknown line.
template <class Server, class... Extra>
class VerbTable {
public:
    using Handler = VerbReply (*)(Server&, const Words&, Extra...);
    struct Verb {
        std::string_view word;
        size_t minWords, maxWords;
        Handler run;
    };

    VerbTable(std::initializer_list<Verb> verbs) {
        for (const Verb& v : verbs) m_verbs.Add(v.word, v);
    }

    VerbReply Run(Server& server, const Words& words, Extra... extra) const {
        if (words.empty()) return "err empty";
        const Verb* v = m_verbs.Find(words[0]);
        if (!v || words.size() < v->minWords || words.size() > v->maxWords) return std::nullopt;
        return v->run(server, words, extra...);
    }

private:
    DispatchTable<std::string_view, Verb> m_verbs;
};

}  // namespace localsvc

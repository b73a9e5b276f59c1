/*
 * Turns a JSON pre-tokenizer definition into a flat list of steps, then runs text through them to
 * get words. Each step maps every word it receives to zero or more smaller words, and its output
 * feeds the next step, so the order in the definition matters. Besides its text, a word carries
 * whether it begins the whole input, because a later Metaspace step may need that to choose
 * whether to prepend.
 */
#include "pre_tokenizer.h"

#include <nlohmann/json.hpp>

#include "unicode_text.h"

namespace sonaline::translate {
namespace {

struct Word {
    std::string text;
    bool at_start;  // begins the whole input
};

// Runs of white space separate words and are dropped, so no empty word comes out. Only a word that
// starts at the very first byte keeps the flag: "ab c" at the start gives "ab" flagged and "c"
// not, while " ab" gives "ab" unflagged.
std::vector<Word> whitespace_split(const Word& word) {
    std::vector<Word> out;
    std::string current;
    bool current_at_start = word.at_start;
    for (std::size_t at = 0; at < word.text.size();) {
        const CodePoint c = next_code_point(word.text, at);
        if (is_white_space(c.value)) {
            if (!current.empty()) out.push_back({std::move(current), current_at_start});
            // The move above leaves the string's content unspecified, so it has to be cleared
            // before it is reused.
            current.clear();
            current_at_start = false;
        } else {
            current.append(word.text, at, c.length);
        }
        at += c.length;
    }
    if (!current.empty()) out.push_back({std::move(current), current_at_start});
    return out;
}

// With the default settings "Hello world" becomes "▁Hello▁world" and is cut into "▁Hello" and
// "▁world".
std::vector<Word> metaspace(const Word& word, const Metaspace& m) {
    std::string text;
    for (char ch : word.text) {
        if (ch == ' ') text += m.replacement;
        else text += ch;
    }
    const bool prepend = m.prepend == PrependScheme::always || (m.prepend == PrependScheme::first && word.at_start);
    // Text that already begins with the replacement does not get a second one. An empty
    // replacement counts as present too, so nothing is prepended then.
    if (prepend && !text.starts_with(m.replacement)) text = m.replacement + text;
    // An empty replacement would match at every position, so it goes out uncut like the unsplit
    // case.
    if (!m.split || m.replacement.empty()) return {{std::move(text), word.at_start}};
    // Split before every replacement, which stays with the piece after it.
    std::vector<Word> out;
    std::size_t begin = 0;
    bool at_start = word.at_start;
    // The search begins at 1 because a replacement at 0 belongs to the first piece; finding it
    // there would cut off an empty one.
    for (std::size_t at = text.find(m.replacement, 1); at != std::string::npos; at = text.find(m.replacement, at + 1)) {
        out.push_back({text.substr(begin, at - begin), at_start});
        at_start = false;
        begin = at;
    }
    if (begin < text.size()) out.push_back({text.substr(begin), at_start});
    return out;
}

}  // namespace

Result<Metaspace> Metaspace::from_json(const nlohmann::json& definition) {
    Metaspace m;
    if (auto it = definition.find("replacement"); it != definition.end()) {
        if (!it->is_string()) return Error{"tokenizer.json: Metaspace replacement is not a string"};
        m.replacement = it->get<std::string>();
    }
    // A non-null prepend_scheme takes precedence over add_prefix_space, which is read only when
    // the scheme is absent or null. A scheme that is not a string becomes empty text here and so
    // ends in the error below.
    if (auto it = definition.find("prepend_scheme"); it != definition.end() && !it->is_null()) {
        const std::string scheme = it->is_string() ? it->get<std::string>() : std::string();
        if (scheme == "always") m.prepend = PrependScheme::always;
        else if (scheme == "first") m.prepend = PrependScheme::first;
        else if (scheme == "never") m.prepend = PrependScheme::never;
        else return Error{"tokenizer.json: unsupported Metaspace prepend_scheme " + it->dump()};
    } else if (auto add = definition.find("add_prefix_space"); add != definition.end()) {
        if (!add->is_boolean()) return Error{"tokenizer.json: Metaspace add_prefix_space is not a boolean"};
        m.prepend = add->get<bool>() ? PrependScheme::always : PrependScheme::never;
    }
    if (auto it = definition.find("split"); it != definition.end()) {
        if (!it->is_boolean()) return Error{"tokenizer.json: Metaspace split is not a boolean"};
        m.split = it->get<bool>();
    }
    return m;
}

Result<PreTokenizer> PreTokenizer::from_json(const nlohmann::json& definition) {
    PreTokenizer pre;
    // With no steps, apply returns non-empty text whole, as a single word.
    if (definition.is_null()) return pre;
    if (auto added = add(definition, pre.steps_); !added) return Error{added.error()};
    return pre;
}

// Nested sequences are flattened by recursion into the one list, in document order. On failure the
// list may already hold earlier steps; from_json then returns the error and drops them.
Result<void> PreTokenizer::add(const nlohmann::json& definition, std::vector<Step>& steps) {
    if (!definition.is_object() || !definition.contains("type") || !definition["type"].is_string()) {
        return Error{"tokenizer.json: the pre_tokenizer has no type"};
    }
    const std::string type = definition["type"];
    if (type == "WhitespaceSplit") {
        steps.push_back({true, {}});
        return {};
    }
    if (type == "Metaspace") {
        auto m = Metaspace::from_json(definition);
        if (!m) return Error{m.error()};
        steps.push_back({false, std::move(m).value()});
        return {};
    }
    if (type == "Sequence") {
        const auto it = definition.find("pretokenizers");
        if (it == definition.end() || !it->is_array()) {
            return Error{"tokenizer.json: the Sequence pre_tokenizer has no pretokenizers array"};
        }
        for (const auto& inner : *it) {
            if (auto added = add(inner, steps); !added) return added;
        }
        return {};
    }
    return Error{"tokenizer.json: unsupported pre_tokenizer type \"" + type + "\""};
}

std::vector<std::string> PreTokenizer::apply(std::string_view text, bool at_start) const {
    std::vector<Word> words{{std::string(text), at_start}};
    for (const Step& step : steps_) {
        std::vector<Word> next;
        for (const Word& word : words) {
            auto parts = step.whitespace_split ? whitespace_split(word) : metaspace(word, step.metaspace);
            for (auto& part : parts) next.push_back(std::move(part));
        }
        words = std::move(next);
    }
    std::vector<std::string> out;
    out.reserve(words.size());
    for (auto& word : words) {
        // Empty words are removed only here, at the end, so the steps themselves may pass them on.
        if (!word.text.empty()) out.push_back(std::move(word.text));
    }
    return out;
}

}  // namespace sonaline::translate

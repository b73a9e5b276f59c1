/*
 * Builds a tokenizer from JSON text and converts between text and ids. Loading fills the model and
 * the added tokens before the template, whose ids are checked against both. Encoding cuts the text
 * at added tokens, sends the stretches between them through normaliser, pre-tokeniser and model,
 * and finally wraps the result in the template. Decoding looks ids up in the added tokens first
 * and then in the model, and joins the pieces by the decoder's rules.
 */
#include "tokenizer.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "unicode_text.h"

namespace sonaline::translate {
namespace {

using nlohmann::json;

// Empty text stands for a component that is not an object or has no string type, which lets
// callers compare and report without a separate check.
std::string type_of(const json& component) {
    if (component.is_object()) {
        if (auto it = component.find("type"); it != component.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// An absent or non-boolean member counts as false.
bool flag(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json_text(std::string_view definition) {
    // With exceptions turned off, bad input comes back as a discarded value, which the next line
    // tests.
    json root = json::parse(definition, nullptr, false);
    if (root.is_discarded()) return Error{"tokenizer.json: not valid JSON"};
    if (!root.is_object()) return Error{"tokenizer.json: the top level is not an object"};

    Tokenizer tokenizer;
    for (const char* unsupported : {"truncation", "padding"}) {
        // An explicit null means the setting is off and is accepted like an absent member.
        if (auto it = root.find(unsupported); it != root.end() && !it->is_null()) {
            return Error{std::string("tokenizer.json: unsupported ") + unsupported + " settings"};
        }
    }

    // Stands in for absent members, so that absent and null take the same path. The lambda returns
    // references to it or into root, so both must outlive their use below.
    const json null_value;
    const auto member = [&](const char* key) -> const json& {
        auto it = root.find(key);
        return it == root.end() ? null_value : *it;
    };

    const json& model = member("model");
    if (type_of(model) != "Unigram") {
        const std::string type = type_of(model);
        return Error{type.empty() ? "tokenizer.json: the model has no type"
                                  : "tokenizer.json: unsupported model type \"" + type + "\""};
    }
    auto unigram = Unigram::from_json(model);
    if (!unigram) return Error{unigram.error()};
    tokenizer.model_ = std::move(unigram).value();

    auto normalizer = Normalizer::from_json(member("normalizer"));
    if (!normalizer) return Error{normalizer.error()};
    tokenizer.normalizer_ = std::move(normalizer).value();

    auto pre = PreTokenizer::from_json(member("pre_tokenizer"));
    if (!pre) return Error{pre.error()};
    tokenizer.pre_tokenizer_ = std::move(pre).value();

    if (const json& added = member("added_tokens"); !added.is_null()) {
        if (!added.is_array()) return Error{"tokenizer.json: added_tokens is not an array"};
        for (const auto& token : added) {
            // The unsigned test also refuses negative and fractional ids.
            if (!token.is_object() || !token.contains("id") || !token["id"].is_number_unsigned() ||
                !token.contains("content") || !token["content"].is_string()) {
                return Error{"tokenizer.json: an added token has no id or content"};
            }
            if (flag(token, "single_word")) return Error{"tokenizer.json: unsupported single_word added token"};
            // Checked at full width: narrowing first would turn 2^32 + 5 into 5.
            const std::uint64_t id = token["id"].get<std::uint64_t>();
            if (id > std::numeric_limits<std::uint32_t>::max()) {
                return Error{"tokenizer.json: the added token id " + std::to_string(id) + " is out of range"};
            }
            tokenizer.added_.push_back({static_cast<std::uint32_t>(id), token["content"].get<std::string>(),
                                        flag(token, "special"), flag(token, "lstrip"), flag(token, "rstrip")});
        }
        // Encoding takes the first token that matches, so longer contents must come first: with
        // "<a>" ahead of "<a>b", the longer one could never match. Stability keeps the
        // definition's order among equal lengths.
        std::stable_sort(tokenizer.added_.begin(), tokenizer.added_.end(),
                         [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    }

    // Must come after the model and the added tokens, since in_vocabulary looks at both.
    if (const json& post = member("post_processor"); !post.is_null()) {
        if (type_of(post) != "TemplateProcessing") {
            return Error{"tokenizer.json: unsupported post_processor type \"" + type_of(post) + "\""};
        }
        const auto single = post.find("single");
        if (single == post.end() || !single->is_array()) return Error{"tokenizer.json: TemplateProcessing has no single template"};
        const auto specials = post.find("special_tokens");
        for (const auto& item : *single) {
            if (item.contains("Sequence")) {
                // Marks the place where the encoded text goes; its own id list stays empty.
                tokenizer.single_.push_back({true, {}});
            } else if (item.contains("SpecialToken") && item["SpecialToken"].contains("id")) {
                const json& name = item["SpecialToken"]["id"];
                if (!name.is_string() || specials == post.end() || !specials->contains(name.get<std::string>())) {
                    return Error{"tokenizer.json: TemplateProcessing names an undefined special token " + name.dump()};
                }
                const json& special = (*specials)[name.get<std::string>()];
                TemplateItem entry{false, {}};
                if (!special.contains("ids") || !special["ids"].is_array()) {
                    return Error{"tokenizer.json: the special token " + name.dump() + " has no ids"};
                }
                for (const auto& id : special["ids"]) {
                    if (!id.is_number_unsigned()) return Error{"tokenizer.json: the special token " + name.dump() + " has a bad id"};
                    const std::uint64_t value = id.get<std::uint64_t>();
                    // Checked once at load, so encode can insert the template's ids without
                    // testing them again.
                    if (!tokenizer.in_vocabulary(value)) {
                        return Error{"tokenizer.json: the special token " + name.dump() + " has the id " +
                                     std::to_string(value) + ", which is not in the vocabulary"};
                    }
                    entry.ids.push_back(static_cast<std::uint32_t>(value));
                }
                tokenizer.single_.push_back(std::move(entry));
            } else {
                return Error{"tokenizer.json: unsupported TemplateProcessing item " + item.dump()};
            }
        }
    }

    if (const json& decoder = member("decoder"); !decoder.is_null()) {
        if (type_of(decoder) != "Metaspace") {
            return Error{"tokenizer.json: unsupported decoder type \"" + type_of(decoder) + "\""};
        }
        auto metaspace = Metaspace::from_json(decoder);
        if (!metaspace) return Error{metaspace.error()};
        tokenizer.decoder_ = std::move(metaspace).value();
        // Needed because decoder_ holds usable defaults even when the definition has no decoder.
        tokenizer.has_decoder_ = true;
    }
    return tokenizer;
}

// Appends to ids, so encode can call it for one stretch after another and keep them in text order.
// After a failure ids may hold part of the words; encode returns the error and drops the list.
Result<void> Tokenizer::encode_words(std::string_view text, bool at_start, std::vector<std::uint32_t>& ids) const {
    const std::string normalized = normalizer_.apply(text);
    for (const std::string& word : pre_tokenizer_.apply(normalized, at_start)) {
        if (auto encoded = model_.encode(word, ids); !encoded) return encoded;
    }
    return {};
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view input, bool add_special_tokens) const {
    // All offsets below index this copy, not the caller's input.
    const std::string text = valid_utf8(input);
    std::vector<std::uint32_t> sequence;
    // Added tokens written in the text stand for themselves; the rest between
    // them goes through normaliser, pre-tokeniser and model.
    std::size_t segment = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const AddedToken* hit = nullptr;
        // Tried at each position from the left, so the earliest match wins and, at one position,
        // the longest. Empty contents are skipped because they would match everywhere without
        // advancing.
        for (const AddedToken& token : added_) {
            if (!token.content.empty() && std::string_view(text).substr(at).starts_with(token.content)) {
                hit = &token;
                break;
            }
        }
        if (!hit) {
            // Steps by whole code points, so no match is tried from the middle of a character.
            at += next_code_point(text, at).length;
            continue;
        }
        std::string_view before = std::string_view(text).substr(segment, at - segment);
        // For "ab  " the last non-blank is at 1, so 2 bytes stay. If all is blank, the search
        // gives npos, and npos + 1 wraps to 0, leaving nothing.
        if (hit->lstrip) before = before.substr(0, before.find_last_not_of(" \t\n\r") + 1);
        // Only the stretch before the first added token has segment 0. A match has non-empty
        // content, so segment is above 0 from then on and later stretches do not count as the
        // start of the input.
        if (auto r = encode_words(before, segment == 0, sequence); !r) return Error{r.error()};
        sequence.push_back(hit->id);
        at += hit->content.size();
        if (hit->rstrip) {
            while (at < text.size() && is_white_space(next_code_point(text, at).value)) at += next_code_point(text, at).length;
        }
        // The next stretch begins after the token and any white space it swallowed.
        segment = at;
    }
    // The tail after the last added token, or the whole text when none matched.
    if (auto r = encode_words(std::string_view(text).substr(segment), segment == 0, sequence); !r) return Error{r.error()};

    if (!add_special_tokens || single_.empty()) return sequence;
    std::vector<std::uint32_t> ids;
    // For a template of the sequence followed by a special token with id 2, the ids 5, 9 become 5,
    // 9, 2.
    for (const TemplateItem& item : single_) {
        const auto& part = item.sequence ? sequence : item.ids;
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
}

// Takes 64 bits so that a wide id is compared as it is, before any narrowing. Added tokens may
// have ids beyond the model's pieces, hence the second search.
bool Tokenizer::in_vocabulary(std::uint64_t id) const {
    if (id < model_.size()) return true;
    return std::any_of(added_.begin(), added_.end(), [&](const AddedToken& t) { return t.id == id; });
}

Result<std::vector<std::uint32_t>> Tokenizer::checked_ids(std::span<const std::int64_t> ids) const {
    std::vector<std::uint32_t> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
        // The sign is tested before the cast, which would turn -1 into a huge unsigned number. The
        // first bad id fails the whole call.
        if (id < 0 || !in_vocabulary(static_cast<std::uint64_t>(id))) {
            return Error{"tokenizer: the id " + std::to_string(id) + " is not in the vocabulary"};
        }
        out.push_back(static_cast<std::uint32_t>(id));
    }
    return out;
}

Result<std::string> Tokenizer::decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens) const {
    std::vector<std::string> tokens;
    for (std::uint32_t id : ids) {
        // Added tokens take precedence, so an id that is also a model piece decodes to the added
        // content and obeys its special flag.
        const auto added = std::find_if(added_.begin(), added_.end(), [&](const AddedToken& t) { return t.id == id; });
        if (added != added_.end()) {
            // Skipped tokens never enter the list, so the first token in the decoder loop below is
            // the first one kept.
            if (!(skip_special_tokens && added->special)) tokens.push_back(added->content);
        } else if (id < model_.size()) {
            tokens.push_back(model_.piece(id));
        } else {
            return Error{"tokenizer: the id " + std::to_string(id) + " is not in the vocabulary"};
        }
    }
    std::string out;
    if (!has_decoder_) {
        for (std::size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
        return out;
    }
    // The first token's replacements vanish (they stand for the prepended
    // space); every other one is a space.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        const std::string& r = decoder_.replacement;
        // With "▁" as replacement and a prepending scheme, "▁Hello" and "▁world" give "Hello
        // world". Under the never scheme the first token's replacement becomes a space too.
        for (std::size_t at = 0; at < token.size();) {
            if (!r.empty() && token.compare(at, r.size(), r) == 0) {
                if (!(i == 0 && decoder_.prepend != PrependScheme::never)) out += ' ';
                at += r.size();
            } else {
                // Copies byte by byte; the bytes of a longer character follow one another
                // unchanged.
                out += token[at++];
            }
        }
    }
    return out;
}

}  // namespace sonaline::translate

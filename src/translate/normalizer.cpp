/*
 * Turns a JSON definition into a flat list of steps, then runs text through them in order.
 * from_json starts from an empty list and add appends to it, calling itself for nested sequences;
 * the first bad definition fails the whole load, so no half-built normaliser is returned.
 */
#include "normalizer.h"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace sonaline::translate {
namespace {

std::string nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it is not deleted here.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    // If ICU fails, the text passes through unchanged.
    if (U_FAILURE(status)) return std::string(text);
    // Malformed UTF-8 becomes U+FFFD in this conversion.
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace

Result<Normalizer> Normalizer::from_json(const nlohmann::json& definition) {
    Normalizer normalizer;
    if (definition.is_null()) return normalizer;
    if (auto added = add(definition, normalizer.steps_); !added) return Error{added.error()};
    return normalizer;
}

Result<void> Normalizer::add(const nlohmann::json& definition, std::vector<Step>& steps) {
    // contains comes before the lookup because operator[] on a const object needs the key to
    // exist.
    if (!definition.is_object() || !definition.contains("type") || !definition["type"].is_string()) {
        return Error{"tokenizer.json: the normalizer has no type"};
    }
    const std::string type = definition["type"];
    if (type == "NFKC") {
        steps.push_back({Kind::nfkc, nullptr});
        return {};
    }
    if (type == "Precompiled") {
        const auto it = definition.find("precompiled_charsmap");
        if (it == definition.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
            return {};  // a conversion without a charsmap: nothing to apply
        }
        if (!it->is_string()) return Error{"tokenizer.json: precompiled_charsmap is not a string"};
        auto map = Charsmap::from_base64(it->get_ref<const std::string&>());
        if (!map) return Error{"tokenizer.json: " + map.error()};
        // Shared and const, so copies of a Normalizer use one table.
        steps.push_back({Kind::precompiled, std::make_shared<const Charsmap>(std::move(map).value())});
        return {};
    }
    if (type == "Sequence") {
        const auto it = definition.find("normalizers");
        if (it == definition.end() || !it->is_array()) {
            return Error{"tokenizer.json: the Sequence normalizer has no normalizers array"};
        }
        // Nested sequences flatten in reading order: a charsmap followed by a Sequence of NFKC
        // gives two steps.
        for (const auto& inner : *it) {
            if (auto added = add(inner, steps); !added) return added;
        }
        return {};
    }
    return Error{"tokenizer.json: unsupported normalizer type \"" + type + "\""};
}

std::string Normalizer::apply(std::string_view text) const {
    std::string current(text);
    for (const Step& step : steps_) {
        if (step.kind == Kind::nfkc) {
            current = nfkc(current);
        } else if (step.charsmap) {
            // normalize returns a new string, so its view of current stays valid until the
            // assignment.
            current = step.charsmap->normalize(current);
        }
    }
    return current;
}

}  // namespace sonaline::translate

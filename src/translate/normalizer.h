// The "normalizer" of a tokenizer.json definition: "Precompiled" (a
// SentencePiece charsmap, or none), "NFKC", a "Sequence" of these, or null.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "charsmap.h"
#include "result.h"

namespace sonaline::translate {

class Normalizer {
public:
    static Result<Normalizer> from_json(const nlohmann::json& definition);

    std::string apply(std::string_view text) const;

private:
    enum class Kind { precompiled, nfkc };
    struct Step {
        Kind kind;
        std::shared_ptr<const Charsmap> charsmap;  // precompiled only; null: no change
    };
    static Result<void> add(const nlohmann::json& definition, std::vector<Step>& steps);

    std::vector<Step> steps_;  // empty: no normalisation
};

}  // namespace sonaline::translate

// The "pre_tokenizer" of a tokenizer.json definition: "WhitespaceSplit",
// "Metaspace" and a "Sequence" of them, or null. It cuts normalised text into
// the words the model segments one by one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace sonaline::translate {

enum class PrependScheme { always, first, never };

// The Metaspace settings, shared by the pre-tokenizer and the decoder of that name.
struct Metaspace {
    std::string replacement = "\u2581";
    PrependScheme prepend = PrependScheme::always;
    bool split = true;

    static Result<Metaspace> from_json(const nlohmann::json& definition);
};

class PreTokenizer {
public:
    static Result<PreTokenizer> from_json(const nlohmann::json& definition);

    // `at_start`: the text begins the input, which the "first" scheme needs.
    std::vector<std::string> apply(std::string_view text, bool at_start) const;

private:
    struct Step {
        bool whitespace_split;  // else Metaspace
        Metaspace metaspace;
    };
    static Result<void> add(const nlohmann::json& definition, std::vector<Step>& steps);

    std::vector<Step> steps_;
};

}  // namespace sonaline::translate

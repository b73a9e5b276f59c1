// A subword tokenizer built from a "tokenizer.json" definition: the parts of
// that format the translation models use (Unigram model, Precompiled/NFKC
// normalisers, WhitespaceSplit/Metaspace pre-tokenisers, TemplateProcessing,
// Metaspace decoder, added tokens). Anything else is refused by name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "normalizer.h"
#include "pre_tokenizer.h"
#include "result.h"
#include "unigram.h"

namespace sonaline::translate {

class Tokenizer {
public:
    static Result<Tokenizer> from_json_text(std::string_view definition);

    // With `add_special_tokens`, the post-processor's template is applied.
    Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
    // With `skip_special_tokens`, added tokens marked special are left out.
    Result<std::string> decode(const std::vector<std::uint32_t>& ids, bool skip_special_tokens) const;

    // The normalised form of a text, as the model sees it.
    std::string normalize(std::string_view text) const { return normalizer_.apply(text); }
    std::size_t vocab_size() const { return model_.size(); }
    // A model piece's id or an added token's.
    bool in_vocabulary(std::uint64_t id) const;
    // Wide ids (as a model's outputs hold them) narrowed for decode, each
    // checked against the vocabulary first.
    Result<std::vector<std::uint32_t>> checked_ids(std::span<const std::int64_t> ids) const;

private:
    struct AddedToken {
        std::uint32_t id;
        std::string content;
        bool special;
        bool lstrip;
        bool rstrip;
    };
    struct TemplateItem {
        bool sequence;                    // else the special token's ids
        std::vector<std::uint32_t> ids;
    };

    Result<void> encode_words(std::string_view text, bool at_start, std::vector<std::uint32_t>& ids) const;

    Normalizer normalizer_;
    PreTokenizer pre_tokenizer_;
    Unigram model_;
    std::vector<AddedToken> added_;       // longest content first, for matching
    std::vector<TemplateItem> single_;    // empty: no post-processing
    bool has_decoder_ = false;
    Metaspace decoder_;
};

}  // namespace sonaline::translate

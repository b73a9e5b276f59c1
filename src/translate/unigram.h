// The "Unigram" model of a tokenizer.json definition: a scored vocabulary and
// the Viterbi segmentation that picks the best total score.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace sonaline::translate {

class Unigram {
public:
    static Result<Unigram> from_json(const nlohmann::json& definition);

    // Appends the ids of one pre-tokenised word. Characters no piece covers
    // become the unk id (runs of them one id), or fail when the model has none.
    Result<void> encode(std::string_view word, std::vector<std::uint32_t>& ids) const;

    std::size_t size() const { return pieces_.size(); }
    const std::string& piece(std::uint32_t id) const { return pieces_[id]; }

private:
    std::vector<std::string> pieces_;  // by id
    std::vector<double> scores_;       // by id
    std::vector<std::uint32_t> sorted_;  // ids ordered by piece bytes, for prefix search
    std::optional<std::uint32_t> unk_id_;
    double unk_score_ = 0;
};

}  // namespace sonaline::translate

/*
 * Turns a Unigram definition into a vocabulary indexed by id and splits words into the pieces with
 * the greatest total score. Loading also builds a list of ids sorted by piece bytes; encoding
 * narrows that list byte by byte to find every piece that starts at a position. Encoding goes
 * forward over the word, keeping the best way to reach each position, then walks back from the end
 * to collect the ids. Nothing is appended to the caller's ids when it fails.
 */
#include "unigram.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "unicode_text.h"

namespace sonaline::translate {
namespace {

// What SentencePiece charges an unknown character below the worst piece.
constexpr double UNK_PENALTY = 10.0;

}  // namespace

Result<Unigram> Unigram::from_json(const nlohmann::json& definition) {
    const auto vocab = definition.find("vocab");
    if (vocab == definition.end() || !vocab->is_array()) return Error{"tokenizer.json: the Unigram model has no vocab array"};
    if (auto fallback = definition.find("byte_fallback"); fallback != definition.end() && fallback->is_boolean() && fallback->get<bool>()) {
        return Error{"tokenizer.json: unsupported Unigram byte_fallback"};
    }
    Unigram model;
    model.pieces_.reserve(vocab->size());
    model.scores_.reserve(vocab->size());
    double min_score = std::numeric_limits<double>::infinity();
    for (const auto& entry : *vocab) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
            return Error{"tokenizer.json: a Unigram vocab entry is not [piece, score]"};
        }
        model.pieces_.push_back(entry[0].get<std::string>());
        const double score = entry[1].get<double>();
        model.scores_.push_back(score);
        min_score = std::min(min_score, score);
    }
    if (model.pieces_.empty()) return Error{"tokenizer.json: the Unigram vocab is empty"};
    // Unknown characters score below every real piece: with a worst score of -12.5 each one costs
    // -22.5.
    model.unk_score_ = min_score - UNK_PENALTY;
    if (auto unk = definition.find("unk_id"); unk != definition.end() && !unk->is_null()) {
        // Refuses negative and fractional numbers as well as ids past the vocabulary. The
        // comparison is made in 64 bits, before the narrowing below could wrap a huge value into
        // range.
        if (!unk->is_number_unsigned() || unk->get<std::uint64_t>() >= model.pieces_.size()) {
            return Error{"tokenizer.json: the Unigram unk_id " + unk->dump() + " is not an id of its vocab"};
        }
        model.unk_id_ = unk->get<std::uint32_t>();
    }
    model.sorted_.resize(model.pieces_.size());
    for (std::uint32_t i = 0; i < model.sorted_.size(); ++i) model.sorted_[i] = i;
    // Equal pieces keep their lowest id first, which is the one segmentation takes.
    std::stable_sort(model.sorted_.begin(), model.sorted_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return model.pieces_[a] < model.pieces_[b]; });
    return model;
}

Result<void> Unigram::encode(std::string_view word, std::vector<std::uint32_t>& ids) const {
    if (word.empty()) return {};
    const std::size_t n = word.size();
    struct Best {
        double score = -std::numeric_limits<double>::infinity();
        std::size_t start = 0;
        std::uint32_t id = 0;
        bool reached = false;
    };
    // best[i] describes the best segmentation of the first i bytes: its score, and the start and
    // id of its last piece. With a = -1, b = -1 and ab = -1.5, the word "ab" reaches 2 at -1.5
    // from 0, and the later offer of -2 from 1 loses.
    std::vector<Best> best(n + 1);
    best[0].reached = true;
    best[0].score = 0;
    std::optional<std::size_t> uncovered;  // the first character no piece covers alone

    for (std::size_t begin = 0; begin < n;) {
        const std::size_t char_length = next_code_point(word, begin).length;
        // A position that no segmentation reaches cannot start a piece. Since begin moves by whole
        // characters, pieces start only at character boundaries.
        if (best[begin].reached) {
            const double base = best[begin].score;
            bool single = false;
            const auto offer = [&](std::size_t end, std::uint32_t id, double score) {
                Best& b = best[end];
                // On a tie the earlier offer stays. Starts are tried in ascending order, so that
                // is the one with the longer last piece.
                if (!b.reached || base + score > b.score) b = {base + score, begin, id, true};
            };
            // Narrow the sorted pieces to those starting with word[begin, end).
            auto lo = sorted_.begin();
            auto hi = sorted_.end();
            for (std::size_t end = begin + 1; end <= n && lo != hi; ++end) {
                const std::size_t k = end - begin - 1;
                const char c = word[end - 1];
                // A piece that has already ended gives -1, below any byte, which matches its place
                // in the sorted order before its own extensions.
                const auto byte_at = [&](std::uint32_t id) -> int {
                    const std::string& p = pieces_[id];
                    return k < p.size() ? static_cast<unsigned char>(p[k]) : -1;
                };
                // All ids in [lo, hi) share the first k bytes, so they are ordered by byte k and
                // can be bisected on it. Bytes compare as unsigned, as std::string orders them;
                // signed comparison would misplace everything from 0x80 up.
                lo = std::lower_bound(lo, hi, c, [&](std::uint32_t id, char v) { return byte_at(id) < static_cast<unsigned char>(v); });
                hi = std::upper_bound(lo, hi, c, [&](char v, std::uint32_t id) { return static_cast<unsigned char>(v) < byte_at(id); });
                // The shortest piece sorts first, so only *lo can equal the text exactly. For "ab"
                // with pieces "a", "ab" and "b", the first byte leaves "a" and "ab" and offers
                // "a"; the second leaves "ab".
                if (lo != hi && pieces_[*lo].size() == end - begin) {
                    offer(end, *lo, scores_[*lo]);
                    if (end - begin == char_length) single = true;
                }
            }
            if (!single && !uncovered) uncovered = begin;
            // Offered only where no piece covers the character alone. With an unk id every
            // character can therefore be passed, and the end is always reached.
            if (!single && unk_id_) offer(begin + char_length, *unk_id_, unk_score_);
        }
        begin += char_length;
    }
    if (!best[n].reached) {
        const std::size_t at = uncovered.value_or(0);
        const std::size_t len = next_code_point(word, at).length;
        return Error{"tokenizer: the text \"" + std::string(word.substr(at, len)) +
                     "\" is not in the vocabulary and the model has no unk_id"};
    }
    std::vector<std::uint32_t> path;
    // Each start lies before its end, so the walk stops at 0. It yields the ids last to first,
    // hence the reverse loop below.
    for (std::size_t end = n; end > 0; end = best[end].start) path.push_back(best[end].id);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        // Neighbouring unknown characters come out as one unk id.
        if (unk_id_ && *it == *unk_id_ && !ids.empty() && ids.back() == *unk_id_ && it != path.rbegin()) continue;
        ids.push_back(*it);
    }
    return {};
}

}  // namespace sonaline::translate

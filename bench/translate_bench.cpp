// Figures for later comparison, not pass/fail checks: the time of one
// translate_text call on the fixture model, and the tokenizer's load time and
// encode throughput on a vocabulary as large as the real models' (65,001).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "tokenizer.h"
#include "translate_text.h"
#include "translator.h"

using namespace sonaline::translate;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times the load once and the calls as a mean over 50 runs. A failed load or call returns 1, which
// main merges into the exit status.
int bench_translation(const char* name) {
    const std::filesystem::path models = std::filesystem::path(FIXTURE_DIR) / name;
    auto start = Clock::now();
    auto translator = load_translator(RUNTIME_DIR, models);
    if (!translator) {
        std::fprintf(stderr, "%s: %s\n", name, translator.error().c_str());
        return 1;
    }
    const double load_ms = ms_since(start);
    const char* sentence = "The train to London leaves tomorrow morning and we read.";  // 10 words
    constexpr int runs = 50;
    std::string out;
    // Restarted here so that the load is not counted in the per-call figure.
    start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        auto result = translate_text(translator.value(), sentence);
        if (!result) {
            std::fprintf(stderr, "%s: %s\n", name, result.error().c_str());
            return 1;
        }
        out = std::move(result).value();
    }
    std::printf("translate_text %-16s load %7.2f ms, 10-word sentence %7.3f ms per call (%s)\n", name, load_ms,
                ms_since(start) / runs, out.c_str());
    return 0;
}

// Builds a Unigram definition in memory, then times parsing it and encoding random words with it.
// The fixed seed gives the same pieces and input on each run with the same standard library.
int bench_tokenizer() {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(1, 8);
    std::uniform_real_distribution<double> score(-14.0, -2.0);
    // A piece's id is its position here, so the first two get 0 and 1, the ids that added_tokens
    // and unk_id state below. The explicit array() matters: a bare list of pairs that start with a
    // string would become a JSON object.
    nlohmann::json vocab = nlohmann::json::array({{"</s>", 0.0}, {"<unk>", 0.0}});
    // Each letter gets a piece with and without the word-start mark, so a lower-case word can be
    // split into known pieces whatever the random ones are.
    for (char c = 'a'; c <= 'z'; ++c) {
        vocab.push_back({std::string(1, c), -12.0});
        vocab.push_back({"\u2581" + std::string(1, c), -12.5});
    }
    // Stops at 65,000 entries, so the pad entry lands at id 65000, as added_tokens states, and the
    // total is 65,001.
    while (vocab.size() < 65000) {
        std::string piece = (random() % 2) ? "\u2581" : "";
        for (int i = length(random); i > 0; --i) piece += static_cast<char>(letter(random));
        vocab.push_back({piece, score(random)});
    }
    vocab.push_back({"<pad>", 0.0});
    nlohmann::json definition = {
        {"added_tokens", nlohmann::json::array({{{"id", 0}, {"content", "</s>"}, {"special", true}},
                                                {{"id", 1}, {"content", "<unk>"}, {"special", true}},
                                                {{"id", 65000}, {"content", "<pad>"}, {"special", true}}})},
        {"normalizer", {{"type", "NFKC"}}},
        {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", nlohmann::json::array({
            {{"type", "WhitespaceSplit"}}, {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}})}}},
        {"post_processor", {{"type", "TemplateProcessing"},
                            {"single", nlohmann::json::array({{{"Sequence", {{"id", "A"}}}}, {{"SpecialToken", {{"id", "</s>"}}}}})},
                            {"special_tokens", {{"</s>", {{"ids", {0}}}}}}}},
        {"decoder", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
        {"model", {{"type", "Unigram"}, {"unk_id", 1}, {"vocab", vocab}}},
    };
    // Serialised before the clock starts, so the load time covers from_json_text alone.
    const std::string text = definition.dump();
    auto start = Clock::now();
    auto tokenizer = Tokenizer::from_json_text(text);
    if (!tokenizer) {
        std::fprintf(stderr, "tokenizer: %s\n", tokenizer.error().c_str());
        return 1;
    }
    const double load_ms = ms_since(start);

    std::string input;
    // Words of 3 to 10 letters, each followed by a space, until the text holds 200,000 bytes or up
    // to 10 more.
    while (input.size() < 200000) {
        for (int i = length(random) + 2; i > 0; --i) input += static_cast<char>(letter(random));
        input += ' ';
    }
    start = Clock::now();
    auto ids = tokenizer.value().encode(input, true);
    const double encode_ms = ms_since(start);
    if (!ids) {
        std::fprintf(stderr, "tokenizer: %s\n", ids.error().c_str());
        return 1;
    }
    // Bytes over 1e6 divided by milliseconds over 1e3: 200,000 bytes in 50 ms are 0.2 MB in 0.05
    // s, or 4 MB/s.
    std::printf("tokenizer %zu pieces: load %.1f ms, encode %.2f MB/s, %.0f tokens/s\n", tokenizer.value().vocab_size(),
                load_ms, input.size() / 1e6 / (encode_ms / 1e3), ids.value().size() / (encode_ms / 1e3));
    return 0;
}

}  // namespace

int main() {
    int status = 0;
    // Joined with |= so that a failure in one part does not keep the others from running.
    status |= bench_translation("en-zh");
    status |= bench_translation("en-zh-quantized");
    status |= bench_tokenizer();
    return status;
}

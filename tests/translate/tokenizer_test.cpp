/*
 * Checks the tokenizer from its JSON definition to ids and back to text: normalising, splitting
 * into words, Unigram scoring, special tokens, decoding, and the refusal of definitions it does
 * not support. Most tests take definition(small_vocab()), change a member of the JSON and build
 * the tokenizer with make(). Expected ids are positions in small_vocab(), so moving or rescoring
 * an entry there changes expectations throughout. The two charsmap tests take their data from
 * fixture files.
 */
#include "tokenizer.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"

using namespace sonaline::translate;
using nlohmann::json;
using Ids = std::vector<std::uint32_t>;

namespace {

// A small definition in the shape of the converted translation models.
json definition(json vocab, json unk_id = 1) {
    // The added tokens repeat ids 0 and 1, so a vocab passed in is expected to begin with </s> and
    // <unk>. WhitespaceSplit cuts the text into words, then Metaspace puts ▁ before each. The
    // template adds </s> after the text, which gives the final 0 in the expected ids when encode()
    // is called with true.
    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", json::array({
            {{"id", 0}, {"content", "</s>"}, {"special", true}, {"normalized", false}},
            {{"id", 1}, {"content", "<unk>"}, {"special", true}, {"normalized", false}},
        })},
        {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}}},
        {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", json::array({
            {{"type", "WhitespaceSplit"}},
            {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}},
        })}}},
        {"post_processor", {{"type", "TemplateProcessing"},
                            {"single", json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                                    {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
                            {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {0}}, {"tokens", {"</s>"}}}}}}}},
        {"decoder", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
        {"model", {{"type", "Unigram"}, {"unk_id", unk_id}, {"vocab", std::move(vocab)}}},
    };
}

json small_vocab() {
    // An entry's position is its id. A score nearer to zero is better, and a split of a word
    // scores the sum of its pieces. There are 14 entries, so 13 is the last valid id and 14 the
    // first that must be refused.
    return json::array({
        {"</s>", 0.0}, {"<unk>", 0.0},                        // 0, 1
        {"\u2581", -5.0}, {"\u2581lon", -4.0}, {"don", -4.0},  // 2, 3, 4
        {"\u2581london", -7.5}, {"\u2581l", -3.0}, {"o", -3.0}, // 5, 6, 7
        {"n", -3.0}, {"d", -3.0}, {"\u2581a", -2.0}, {"a", -2.5}, // 8, 9, 10, 11
        {"\u2581\u4f26\u6566", -4.0}, {"\u4f26", -6.0},        // 12, 13
    });
}

Tokenizer make(const json& d) {
    auto tokenizer = Tokenizer::from_json_text(d.dump());
    // ASSERT_TRUE cannot be used in a function that returns a value. Tests of definitions that
    // should be refused call from_json_text() themselves instead.
    EXPECT_TRUE(tokenizer.ok()) << tokenizer.error();
    return std::move(tokenizer).value();
}

}  // namespace

TEST(Tokenizer, UnigramTakesTheBestTotalScore) {
    const Tokenizer tokenizer = make(definition(small_vocab()));
    struct Case {
        const char* text;
        Ids ids;
    };
    // For lond, ▁lon + d gives -4 - 3 = -7 and beats ▁l + o + n + d with -12. For an, ▁a + n gives
    // -5 against -10.5 for ▁ + a + n. Empty text has no words, so just the </s> of the template is
    // left.
    const Case cases[] = {
        {"london", {5, 0}},            // -7.5 beats ▁lon + don (-8)
        {"lond", {3, 9, 0}},           // ▁lon d
        {"  a   a ", {10, 10, 0}},     // white space only separates words
        {"\u4f26\u6566", {12, 0}},
        {"", {0}},
        {"an", {10, 8, 0}},
    };
    for (const auto& c : cases) {
        auto ids = tokenizer.encode(c.text, true);
        ASSERT_TRUE(ids.ok()) << ids.error();
        EXPECT_EQ(ids.value(), c.ids) << c.text;
    }
    // With false the template is not applied, so no </s> follows.
    auto plain = tokenizer.encode("a", false);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value(), Ids{10});
}

TEST(Tokenizer, UnknownCharactersTakeTheUnkIdOrFailWithoutOne) {
    const Tokenizer with_unk = make(definition(small_vocab(), 1));
    struct Case {
        const char* text;
        Ids ids;
    };
    // Where no entry joins ▁ to the first character of a word, ▁ is matched alone as id 2, as
    // before the unknown x. An a inside a word has no ▁ and takes id 11 instead of 10. The last
    // literal is written in two parts because a hex escape would otherwise read the following a as
    // one more digit.
    const Case cases[] = {
        {"axyz", {10, 1, 0}},          // a run of unknown characters is one unk
        {"x a", {2, 1, 10, 0}},
        {"\u4f26x\u4f26", {2, 13, 1, 13, 0}},
        {"a\xff" "a", {10, 1, 11, 0}},  // a malformed byte reads as U+FFFD
    };
    for (const auto& c : cases) {
        auto ids = with_unk.encode(c.text, true);
        ASSERT_TRUE(ids.ok()) << ids.error();
        EXPECT_EQ(ids.value(), c.ids) << c.text;
    }

    const Tokenizer without = make(definition(small_vocab(), nullptr));
    // The a is in the vocabulary, so q alone causes the failure. The error has to name both the
    // character and the missing setting.
    auto failed = without.encode("a q", true);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("\"q\""), std::string::npos) << failed.error();
    EXPECT_NE(failed.error().find("unk_id"), std::string::npos) << failed.error();
}

TEST(Tokenizer, SpecialTokensInTextAndInDecoding) {
    const Tokenizer tokenizer = make(definition(small_vocab()));
    auto ids = tokenizer.encode("a</s>london", true);
    ASSERT_TRUE(ids.ok()) << ids.error();
    // The </s> in the text is cut out before the text is split into words, so london after it
    // begins a new word and gets its own ▁ (id 5). The last 0 comes from the template.
    EXPECT_EQ(ids.value(), (Ids{10, 0, 5, 0}));

    struct Case {
        Ids ids;
        bool skip;
        const char* text;
    };
    // Skipped tokens are dropped before the first token is determined: in {0, 5, 1, 10} it is
    // ▁london that loses its space. In {2, 2, 10} the first ▁ becomes nothing, the second a space
    // and ▁a a space and a, which makes two spaces.
    const Case cases[] = {
        {{5, 10, 0}, true, "london a"},
        {{0, 5, 1, 10}, true, "london a"},
        {{5, 0}, false, "london</s>"},
        {{4, 3}, true, "don lon"},      // only the first token loses its leading space
        {{2, 2, 10}, true, "  a"},
        {{12, 13}, true, "\u4f26\u6566\u4f26"},
        {{}, true, ""},
    };
    for (const auto& c : cases) {
        auto text = tokenizer.decode(c.ids, c.skip);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.value(), c.text);
    }
    auto out_of_range = tokenizer.decode({10, 14}, true);
    ASSERT_FALSE(out_of_range.ok());
    EXPECT_NE(out_of_range.error().find("14"), std::string::npos);
}

TEST(Tokenizer, MetaspacePrependSchemes) {
    // Members of `scheme` are added to the two fixed ones, so each row states just what differs.
    const auto metaspace = [](json scheme) {
        json m = {{"type", "Metaspace"}, {"replacement", "\u2581"}};
        m.update(scheme);
        return m;
    };
    struct Case {
        json metaspace;
        bool whitespace_split;
        const char* text;
        Ids ids;
        const char* decoded;
    };
    // Ids 10 and 11 are ▁a and a, so the ids show which words got a ▁. Without WhitespaceSplit the
    // space inside the text itself becomes ▁, and the second a is 10 under each scheme. After
    // WhitespaceSplit that space is gone, so a second word without a prefix is decoded as joined
    // to the first: aa.
    const Case cases[] = {
        {metaspace({{"add_prefix_space", true}}), false, "a a", {10, 10, 0}, "a a"},
        {metaspace({{"add_prefix_space", false}}), false, "a a", {11, 10, 0}, "a a"},
        {metaspace({{"prepend_scheme", "always"}}), false, "a a", {10, 10, 0}, "a a"},
        {metaspace({{"prepend_scheme", "first"}}), false, "a a", {10, 10, 0}, "a a"},
        {metaspace({{"prepend_scheme", "never"}}), false, "a a", {11, 10, 0}, "a a"},
        {metaspace({{"prepend_scheme", "always"}, {"split", false}}), false, "a", {10, 0}, "a"},
        // After WhitespaceSplit only the word that begins the text counts as first.
        {metaspace({{"prepend_scheme", "first"}}), true, "a a", {10, 11, 0}, "aa"},
        {metaspace({{"prepend_scheme", "never"}}), true, "a a", {11, 11, 0}, "aa"},
    };
    for (const auto& c : cases) {
        json d = definition(small_vocab());
        if (c.whitespace_split) {
            // Index 1 is the Metaspace step; WhitespaceSplit stays in front of it at index 0.
            d["pre_tokenizer"]["pretokenizers"][1] = c.metaspace;
        } else {
            d["pre_tokenizer"] = c.metaspace;
        }
        // The decoder gets the same settings, so that both directions agree on whether a leading ▁
        // was added.
        d["decoder"] = c.metaspace;
        const Tokenizer tokenizer = make(d);
        auto ids = tokenizer.encode(c.text, true);
        ASSERT_TRUE(ids.ok()) << ids.error();
        EXPECT_EQ(ids.value(), c.ids) << c.metaspace << " split " << c.whitespace_split;
        auto decoded = tokenizer.decode(ids.value(), true);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value(), c.decoded) << c.metaspace;
    }
    // An unknown scheme is refused when the definition is read, before there is any text to
    // encode.
    json bad = definition(small_vocab());
    bad["pre_tokenizer"] = metaspace({{"prepend_scheme", "sometimes"}});
    auto refused = Tokenizer::from_json_text(bad.dump());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("sometimes"), std::string::npos) << refused.error();
}

TEST(Tokenizer, Normalizers) {
    struct Case {
        json normalizer;
        const char* text;
        const char* normalized;
    };
    const json nfkc = {{"type", "NFKC"}};
    const Case cases[] = {
        {nullptr, "\uff41\ufb01", "\uff41\ufb01"},
        {{{"type", "Precompiled"}, {"precompiled_charsmap", nullptr}}, "\uff41", "\uff41"},
        {nfkc, "\uff41\ufb01\u00bd", "afi1\u20442"},
        {{{"type", "Sequence"}, {"normalizers", json::array({nfkc})}}, "\uff41", "a"},
        {{{"type", "Sequence"}, {"normalizers", json::array()}}, "\uff41", "\uff41"},
    };
    for (const auto& c : cases) {
        json d = definition(small_vocab());
        d["normalizer"] = c.normalizer;
        EXPECT_EQ(make(d).normalize(c.text), c.normalized) << c.normalizer;
    }
}

TEST(Tokenizer, PrecompiledCharsmapTakesTheLongestMatch) {
    auto tokenizer = Tokenizer::from_json_text(fixture::read(fixture::models("en-zh") / "tokenizer.json"));
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
    struct Case {
        const char* text;
        const char* normalized;
    };
    // The first row has U+2116 twice. Followed by 1 it matches the longer key and becomes "number
    // one"; at the end of the text the short key applies and gives No. Text without a matching key
    // passes through unchanged.
    const Case cases[] = {
        {"\u21161 \u2116", "number one No"},
        {"\uff34\uff45\uff41\u3000\u00a0\ufb01", "Tea  fi"},
        {"plain \u4f26\u6566", "plain \u4f26\u6566"},
        {"\u2116\u2116", "NoNo"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.value().normalize(c.text), c.normalized) << c.text;
    EXPECT_EQ(tokenizer.value().vocab_size(), 256u);
}

TEST(Tokenizer, DefinitionsOutsideTheSupportedFormatAreRefusedByName) {
    struct Case {
        const char* member;
        json value;
        const char* error_part;
    };
    // Each row replaces one member of a definition that otherwise loads, so the refusal can be put
    // down to that member. The Lowercase row shows that types nested in a Sequence are checked
    // too, and unk_id 99 lies past the last id, 13.
    const Case cases[] = {
        {"normalizer", {{"type", "BertNormalizer"}}, "normalizer type \"BertNormalizer\""},
        {"normalizer", {{"type", "Sequence"}, {"normalizers", json::array({{{"type", "Lowercase"}}})}}, "\"Lowercase\""},
        {"pre_tokenizer", {{"type", "ByteLevel"}}, "pre_tokenizer type \"ByteLevel\""},
        {"post_processor", {{"type", "RobertaProcessing"}}, "post_processor type \"RobertaProcessing\""},
        {"decoder", {{"type", "WordPiece"}}, "decoder type \"WordPiece\""},
        {"model", {{"type", "BPE"}, {"vocab", json::object()}}, "model type \"BPE\""},
        {"model", {{"type", "Unigram"}, {"vocab", json::array()}}, "vocab is empty"},
        {"model", {{"type", "Unigram"}, {"unk_id", 99}, {"vocab", small_vocab()}}, "unk_id 99"},
        {"model", {{"type", "Unigram"}, {"byte_fallback", true}, {"vocab", small_vocab()}}, "byte_fallback"},
        {"truncation", {{"max_length", 512}}, "truncation"},
        {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "AA"}}, "precompiled_charsmap"},
    };
    for (const auto& c : cases) {
        json d = definition(small_vocab());
        d[c.member] = c.value;
        auto tokenizer = Tokenizer::from_json_text(d.dump());
        ASSERT_FALSE(tokenizer.ok()) << c.value;
        EXPECT_NE(tokenizer.error().find(c.error_part), std::string::npos) << tokenizer.error();
    }
    // Two of these are valid JSON but not an object; the lone brace does not parse.
    for (const char* text : {"[]", "{", "\"Unigram\""}) {
        EXPECT_FALSE(Tokenizer::from_json_text(text).ok()) << text;
    }
}

TEST(Tokenizer, WithoutPostProcessorOrDecoder) {
    json d = definition(small_vocab());
    d["post_processor"] = nullptr;
    d["decoder"] = nullptr;
    const Tokenizer tokenizer = make(d);
    auto ids = tokenizer.encode("a london", true);
    ASSERT_TRUE(ids.ok());
    // Without a post-processor no </s> is added, although encode() is called with true.
    EXPECT_EQ(ids.value(), (Ids{10, 5}));
    auto text = tokenizer.decode(ids.value(), true);
    ASSERT_TRUE(text.ok());
    // Without a decoder the tokens are joined with a space and keep their ▁.
    EXPECT_EQ(text.value(), "\u2581a \u2581london");
}

TEST(Tokenizer, PrecompiledCharsmapAgreesWithSentencePiece) {
    // A charsmap built by SentencePiece's trainer, and its own normaliser's output.
    const json reference = json::parse(fixture::read(fixture::models("sentencepiece-nmt-nfkc") / "reference.json"));
    json d = definition(small_vocab());
    d["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", reference["precompiled_charsmap"]}};
    const Tokenizer tokenizer = make(d);
    // With no cases in the file the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(reference["cases"].empty());
    for (const auto& c : reference["cases"]) {
        EXPECT_EQ(tokenizer.normalize(c["input"].get<std::string>()), c["normalized"].get<std::string>()) << c["input"];
    }
}

TEST(Tokenizer, IdsOutsideTheVocabularyAreRefusedBeforeNarrowing) {
    // 4294967301 is 2^32 + 5: cut to 32 bits it would pass as the valid id 5.
    static constexpr std::uint64_t WIDE = 4294967301u;
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* error_part;
    };
    // Ids 0 to 13 exist, so 14 tests the exact limit, while the wide value tests that the
    // comparison is made at full width.
    const Case cases[] = {
        {"added token", [](json& d) { d["added_tokens"][1]["id"] = WIDE; }, "4294967301"},
        {"template id past 32 bits",
         [](json& d) { d["post_processor"]["special_tokens"]["</s>"]["ids"] = {WIDE}; }, "4294967301"},
        {"template id just past the vocabulary",
         [](json& d) { d["post_processor"]["special_tokens"]["</s>"]["ids"] = {14}; }, "14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json d = definition(small_vocab());
        c.change(d);
        auto tokenizer = Tokenizer::from_json_text(d.dump());
        ASSERT_FALSE(tokenizer.ok());
        EXPECT_NE(tokenizer.error().find(c.error_part), std::string::npos) << tokenizer.error();
    }

    // A model's wide output ids, as translation decodes them.
    json d = definition(small_vocab());
    // Id 20 leaves a gap: 14 to 19 belong neither to the vocabulary nor to an added token.
    d["added_tokens"].push_back({{"id", 20}, {"content", "<pad>"}, {"special", true}});
    const Tokenizer tokenizer = make(d);
    const std::vector<std::int64_t> good = {5, 0, 13, 20};
    auto narrowed = tokenizer.checked_ids(good);
    ASSERT_TRUE(narrowed.ok()) << narrowed.error();
    EXPECT_EQ(narrowed.value(), (Ids{5, 0, 13, 20}));
    // 19 is below the highest id, 20, so a plain upper limit would let it through. -1 must be
    // refused as a negative number and appear as -1 in the error, not as a large unsigned value.
    for (std::int64_t bad : {std::int64_t{4294967301}, std::int64_t{14}, std::int64_t{-1}, std::int64_t{19}}) {
        // A valid id comes first: one bad id is enough to refuse the whole list.
        const std::vector<std::int64_t> ids = {5, bad};
        auto refused = tokenizer.checked_ids(ids);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error(), "tokenizer: the id " + std::to_string(bad) + " is not in the vocabulary");
    }
}

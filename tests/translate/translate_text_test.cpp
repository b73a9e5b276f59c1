/*
 * Drives sentence splitting, the decoding limit, token choice and whole translations through
 * tables of inputs with exact expected results. The first three are plain function calls, while
 * the translation tests load small fixture models by name through load() and run the full path:
 * split the text, decode each piece up to the limit, then join the pieces. Failures come back as a
 * result holding an error text, so a test asserts ok() before it reads value() or error(). The
 * last test skips the models and feeds a tokenizer definition straight to the tokenizer.
 */
#include "translate_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "support/fixtures.h"

using namespace sonaline::translate;

namespace {

// Expects the load to succeed, so a fixture meant to fail in translation must still load. A broken
// decoder output has to show up later, in translate_text.
Translator load(const std::string& name) {
    auto translator = load_translator(fixture::runtime_dir(), fixture::models(name));
    EXPECT_TRUE(translator.ok()) << translator.error();
    return std::move(translator).value();
}

// Reading with >> skips runs of white space, so a doubled or trailing space adds no empty word to
// the count.
std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

// Each mark closes a piece by itself with no look at its surroundings: "3.14" is cut after the
// point, and "Wait..." gives three pieces, two of them a lone mark. A closing quote after the mark
// opens the next piece. Semicolons, the ellipsis character and line breaks do not cut. The
// no-break space and the ideographic space are trimmed like ASCII white space.
TEST(SplitSentences, MarksEndPiecesAndWhiteSpaceIsTrimmed) {
    struct Case {
        const char* text;
        std::vector<std::string_view> pieces;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\n\u00a0\u3000 ", {}},
        {"Hello", {"Hello"}},
        {"It rains. Where is it?", {"It rains.", "Where is it?"}},
        {"Wait...", {"Wait.", ".", "."}},
        {"Pi is 3.14", {"Pi is 3.", "14"}},
        {"Really?!", {"Really?", "!"}},
        {"He said \"go.\" Then left", {"He said \"go.", "\" Then left"}},
        {"我们走吧。明天见。", {"我们走吧。", "明天见。"}},
        {"真的？！好", {"真的？", "！", "好"}},
        {"One; two\u2026 three\nfour", {"One; two\u2026 three\nfour"}},
        {"  A.   . B  ", {"A.", ".", "B"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_sentences(c.text), c.pieces) << c.text;
    }
}

TEST(DecodeLimit, GrowsThreeFoldUpToNinetySix) {
    // The rows fit 3n + 8 capped at 96: n = 29 gives 87 + 8 = 95, the last value below the cap,
    // and n = 30 would give 98 and is cut to 96.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 8}, {1, 11}, {10, 38}, {29, 95}, {30, 96}, {31, 96}, {1000, 96}};
    for (auto [n, limit] : cases) EXPECT_EQ(decode_limit(n), limit) << n;
}

// Comparing with plain < would not pass here: NaN compares false with everything and -0 equals +0.
// The table wants a total order in which sign and NaN have a fixed rank, and a tie goes to the
// later index. In the eleven-wide row, 7 stands at 5 and 9, so 9 wins.
TEST(ChooseToken, GreatestInTotalOrderHighestIndexOnTiesNeverTheLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> row;
        std::size_t chosen;
    };
    const Case cases[] = {
        {{0, 0}, 0},
        {{1, 9}, 0},                                   // V = 2: index 0 whatever the last holds
        {{0, 1, 0, 0, 0, 7, 0, 0, 0, 7, 0}, 9},        // ties: highest index
        {{3, 5, 1, 100}, 1},                           // the last index is never chosen
        {{0, 0, 0, 0}, 2},                             // all equal: the highest allowed index
        {{-0.0f, 0.0f, -0.0f, 9}, 1},                  // -0 ranks below +0
        {{0.0f, -0.0f, 9}, 0},
        {{1, nan, 2, 3}, 1},                           // NaN with the sign clear tops every number
        {{inf, nan, inf, 0}, 1},
        {{-nan, -inf, 5}, 1},                          // NaN with the sign set ranks below every number
        {{-nan, -nan, 5}, 1},
        {{-inf, -1e30f, -inf, 0}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_token(c.row), c.chosen) << ::testing::PrintToString(c.row);
    }
}

// The plain and the quantized model must give the very same text, so a difference in rounding may
// not change any chosen token.
TEST(TranslateText, ShippedFixtureTranslatesTheSelfTestSentence) {
    for (const char* name : {"en-zh", "en-zh-quantized"}) {
        Translator translator = load(name);
        auto result = translate_text(translator, "The train to London leaves tomorrow morning.");
        ASSERT_TRUE(result.ok()) << name << ": " << result.error();
        EXPECT_EQ(result.value(), "这火车开往伦敦出发明天早上。") << name;
        EXPECT_NE(result.value().find("伦敦"), std::string::npos);
    }
}

// Joining puts a space between neighbouring pieces even when one is empty. With "Hmm." in the
// middle, the text before it, a space, nothing, a space and the text after it make two spaces in a
// row. A text without pieces gives an empty string, as does a single piece that yields nothing.
TEST(TranslateText, PiecesAreTranslatedAloneAndJoinedWithOneSpace) {
    Translator translator = load("en-zh");
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"  \u3000\n ", ""},
        {"I like tea. where is London?", "我喜欢茶。 哪里是伦敦？"},
        // The middle piece yields nothing and still takes part in the join.
        {"I like tea. Hmm. we go home!", "我喜欢茶。  我们去家！"},
        {"Hmm.", ""},
        // Normalised by the definition's charsmap before segmentation.
        {"Ｌｏｎｄｏｎ\u00a0is good", "伦敦是好"},
    };
    for (const auto& c : cases) {
        auto result = translate_text(translator, c.text);
        ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
        EXPECT_EQ(result.value(), c.expected) << c.text;
    }
}

// The "repeat" model goes on producing "x", so the number of words out is the limit itself. The
// input holds no sentence mark and stays one piece; otherwise each piece would get a limit of its
// own and the counts would add up.
TEST(TranslateText, DecodingStopsAtTheLimit) {
    Translator translator = load("repeat");
    // n counts the appended "</s>": 28 words give 29 ids, 29 words give 30.
    const std::pair<int, std::size_t> cases[] = {{1, decode_limit(2)}, {9, decode_limit(10)}, {28, 95}, {29, 96}, {40, 96}};
    for (auto [words, expected] : cases) {
        std::string text;
        for (int i = 0; i < words; ++i) text += "tea ";
        auto result = translate_text(translator, text);
        ASSERT_TRUE(result.ok()) << result.error();
        const auto out = words_of(result.value());
        EXPECT_EQ(out.size(), expected) << words << " words";
        for (const auto& w : out) ASSERT_EQ(w, "x");
    }
}

// The last index is never chosen, so width 2 leaves index 0 alone and both pieces come out empty.
// Widths 1 and 0 leave no index to choose from, which has to be an error rather than an empty
// translation.
TEST(TranslateText, LogitsWidthsBelowThree) {
    Translator two = load("width2");
    auto empty = translate_text(two, "I like tea. We go home.");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value(), " ");  // two empty pieces, one space between them

    for (const char* name : {"width1", "width0"}) {
        Translator translator = load(name);
        auto result = translate_text(translator, "I like tea.");
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error(), "empty logits") << name;
    }
}

TEST(TranslateText, UnusableDecoderOutputsFail) {
    struct Case {
        const char* model;
        const char* error_part;
    };
    // The decoder's element type and its shape are checked separately, and each has its own
    // wording. Matching a part of the message leaves the rest of it free to change.
    const Case cases[] = {
        {"double", "64-bit float"},
        {"rank2", "unusable shape"},
    };
    for (const auto& c : cases) {
        Translator translator = load(c.model);
        auto result = translate_text(translator, "I like tea.");
        ASSERT_FALSE(result.ok()) << c.model;
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
        // Whitespace-only text runs no model, so it cannot fail.
        auto nothing = translate_text(translator, " ");
        ASSERT_TRUE(nothing.ok());
        EXPECT_EQ(nothing.value(), "");
    }
}

TEST(TranslateText, ModelErrorsAreOnnxRuntimesText) {
    // A decoder given as the encoder lacks the encoder's "attention_mask" input.
    fixture::ScratchDir scratch;
    const auto dir = scratch.copy_model("en-zh", "swapped");
    // The encoder file already exists in the copied model, and without overwrite_existing
    // copy_file would report an error instead of replacing it. The load still succeeds, so the
    // mismatch surfaces when the encoder is first run.
    std::filesystem::copy_file(dir / DECODER_FILE, dir / ENCODER_FILE, std::filesystem::copy_options::overwrite_existing);
    auto translator = load_translator(fixture::runtime_dir(), dir);
    ASSERT_TRUE(translator.ok()) << translator.error();
    auto result = translate_text(translator.value(), "I like tea.");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("attention_mask"), std::string::npos) << result.error();
}

TEST(TranslateText, UnknownIdsFailInTheTokenizer) {
    // The downloaded definition uncorrected has no unk_id: unknown text fails.
    auto tokenizer = Tokenizer::from_json_text(fixture::read(fixture::models("zh-en") / TOKENIZER_FILE));
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
    // The error has to name both the character that has no id and the missing unk_id entry, so a
    // reader can tell the text from the definition.
    auto ids = tokenizer.value().encode("tea \u2708", true);
    ASSERT_FALSE(ids.ok());
    EXPECT_NE(ids.error().find("\u2708"), std::string::npos) << ids.error();
    EXPECT_NE(ids.error().find("unk_id"), std::string::npos) << ids.error();
}

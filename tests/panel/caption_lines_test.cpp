/*
 * Checks how overlay JSON becomes caption lines and when those lines count as visible. A table
 * pairs each input with the exact lines expected; malformed input gives the same empty result as
 * an empty array, so callers see no error. The visibility test then works on lines built directly,
 * without the decoder.
 */
#include "caption_lines.h"

#include <gtest/gtest.h>

namespace sonaline::panel {
namespace {

CaptionLine line(std::string text, std::optional<std::string> translation = std::nullopt) {
    return {std::move(text), std::move(translation)};
}

struct DecodeCase {
    const char* name;
    const char* json;
    CaptionLines expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsOnlyWellFormedLines) {
    EXPECT_EQ(decode_caption_lines(GetParam().json), GetParam().expected) << GetParam().json;
}

// No elements at all, which differs from two empty lanes: "[null,null]" decodes to two nullopt
// entries, not to this.
const CaptionLines HIDDEN{};

// The closing lambda turns each case's name into a test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    OverlayText, DecodeTest,
    testing::Values(
        DecodeCase{"two_nulls", "[null,null]", {std::nullopt, std::nullopt}},
        DecodeCase{"empty_text", "", HIDDEN},
        DecodeCase{"not_json", "not json", HIDDEN},
        DecodeCase{"truncated", R"([{"text":"a"})", HIDDEN},
        DecodeCase{"object_at_top", R"({"text":"a","translation":null})", HIDDEN},
        DecodeCase{"number_element", R"([1,null])", HIDDEN},
        DecodeCase{"null_text", R"([{"text":null},null])", HIDDEN},
        DecodeCase{"numeric_text", R"([{"text":5},null])", HIDDEN},
        DecodeCase{"missing_text", R"([{"translation":"x"},null])", HIDDEN},
        DecodeCase{"numeric_translation", R"([{"text":"a","translation":3},null])", HIDDEN},
        // A bad element anywhere spoils the whole array, not only its own lane.
        DecodeCase{"bad_second_element", R"([{"text":"a"},{"text":false}])", HIDDEN},
        DecodeCase{"row_with_extra_keys",
                   R"([{"id":7000001,"rev":16000,"text":"hello","translation":"你好","final":true,"x":[1]},null])",
                   {line("hello", "你好"), std::nullopt}},
        DecodeCase{"null_or_absent_translation", R"([{"text":"a","translation":null},{"text":"b"}])",
                   {line("a"), line("b")}},
        DecodeCase{"empty_strings_are_kept", R"([{"text":"","translation":""},null])", {line("", ""), std::nullopt}},
        DecodeCase{"more_than_two_elements", R"([null,{"text":"m1"},{"text":"m2"}])",
                   {std::nullopt, line("m1"), line("m2")}},
        DecodeCase{"empty_array", "[]", HIDDEN}),
    [](const auto& info) { return std::string(info.param.name); });

// One lane with non-empty text is enough, whichever position it has.
TEST(VisibleText, NeedsOnePresentLineWithText) {
    EXPECT_FALSE(has_visible_text({}));
    EXPECT_FALSE(has_visible_text({std::nullopt, std::nullopt}));
    // A translation alone does not show a line.
    EXPECT_FALSE(has_visible_text({line("", "translated"), std::nullopt}));
    EXPECT_TRUE(has_visible_text({std::nullopt, line("x")}));
}

}  // namespace
}  // namespace sonaline::panel

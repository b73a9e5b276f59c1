#include "caption_text.h"

#include <gtest/gtest.h>

#include <string>

namespace sonaline::panel {
namespace {

using namespace std::string_literals;

struct TextCase {
    const char* name;
    std::string in;
    std::string out;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class LabelTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(LabelTextTest, OneParagraphOfPrintableText) { EXPECT_EQ(label_text(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Captions, LabelTextTest,
    testing::Values(
        TextCase{"plain text and CJK unchanged", "Hello 你好 — ok 🙂", "Hello 你好 — ok 🙂"},
        // Every character that Pango would take as a line or paragraph end.
        TextCase{"line and paragraph breaks fold to spaces",
                 "a\nb\rc\r\nd\ve\ff\u0085g\u2028h\u2029i", "a b c  d e f g h i"},
        TextCase{"a tab separates words", "a\tb", "a b"},
        TextCase{"NUL does not cut the text", "before\0after"s, "beforeafter"},
        TextCase{"C0, DEL and C1 controls are dropped", "a\x01\x1b[0m\x7f\u0080\u009f\u009bz", "a[0mz"},
        // Format characters are not controls: they shape the text.
        TextCase{"joiners and marks stay", "e\u0301 \u200d \u200b", "e\u0301 \u200d \u200b"},
        TextCase{"empty stays empty", "", ""},
        TextCase{"only controls become empty", "\0\x01"s, ""}),
    [](const testing::TestParamInfo<TextCase>& info) {
        std::string name;
        for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

TEST(LabelText, LongTextIsCutOnACharacterBoundaryWithAnEllipsis) {
    for (const std::string& unit : {"a"s, "字"s, "🙂"s}) {
        std::string huge;
        for (int i = 0; i < 300'000; ++i) huge += unit;
        const std::string shown = label_text(huge);
        std::string expected;
        for (std::size_t i = 0; i < MAX_LABEL_CHARACTERS; ++i) expected += unit;
        EXPECT_EQ(shown, expected + "\u2026") << unit;
        EXPECT_EQ(code_points(shown), MAX_LABEL_CHARACTERS + 1) << unit;
    }
}

TEST(LabelText, TheLimitCountsWhatIsShown) {
    // Exactly at the limit: nothing is cut; dropped controls do not count.
    std::string at_limit(MAX_LABEL_CHARACTERS, 'x');
    EXPECT_EQ(label_text(at_limit), at_limit);
    EXPECT_EQ(label_text(at_limit + std::string(50, '\x01')), at_limit);
    EXPECT_EQ(label_text(at_limit + "y"), at_limit + "\u2026");
    // Breaks count like the spaces they become.
    EXPECT_EQ(label_text(std::string(MAX_LABEL_CHARACTERS, '\n') + "y"),
              std::string(MAX_LABEL_CHARACTERS, ' ') + "\u2026");
}

}  // namespace
}  // namespace sonaline::panel

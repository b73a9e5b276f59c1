/*
 * Checks how recognised segments become the final transcript, and the two text helpers underneath.
 * Segments with too high a no-speech probability are dropped, the others are repaired to valid
 * UTF-8 one by one, joined with nothing between them, and trimmed at the two ends. The helpers are
 * tested first with tables of cases, then the whole path with small lists of segments. A segment
 * may lack its text, which matters only if it would be kept.
 */
#include "transcript_text.h"
#include "unicode_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonaline {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEachIllFormedSubpart) {
    struct Case {
        const char* name;
        std::string bytes, expected;
    };
    // One replacement stands for the longest start of a valid sequence, not for each byte: E4 BD
    // could begin a character and gives one, while after ED the byte A0 is not allowed, so ED A0
    // 80 gives three. Literals are split where a following letter such as b would be read as part
    // of the hex escape, and the text with a NUL needs its length given.
    const Case cases[] = {
        {"ascii", "hello", "hello"},
        {"chinese and emoji", "你好 \xF0\x9F\x98\x80", "你好 \xF0\x9F\x98\x80"},
        {"replacement character itself", FFFD, FFFD},
        {"lone continuation byte", "a\x80" "b", "a" + FFFD + "b"},
        {"sequence cut at the end", "caf\xC3", "caf" + FFFD},
        {"three-byte sequence cut short", "\xE4\xBD" "x", FFFD + "x"},
        {"overlong encoding", "\xC0\x80", FFFD + FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"invalid lead byte", "\xFF" "ok", FFFD + "ok"},
        {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.expected) << c.name;
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string text, expected;
    };
    // The spaces range from one to three bytes in UTF-8, so trimming has to go by whole characters
    // and not by bytes.
    const Case cases[] = {
        {"ascii spaces and controls", " \t\r\n hello world \n", "hello world"},
        {"ideographic space", "\u3000你好\u3000", "你好"},
        {"no-break space, next line, line separator", "\u00A0\u0085\u2028x\u2029\u202F", "x"},
        {"inner white space stays", "  a \u3000 b  ", "a \u3000 b"},
        {"only white space", " \u3000\t", ""},
        {"empty", "", ""},
        // Neither is White_Space, so both stay.
        {"zero width space and BOM", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.expected) << c.name;
}

TEST(TranscriptText, KeepsSegmentsBelowTheNoSpeechLimitJoinedWithoutSeparator) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The limit of 0.75 is itself excluded, so 0.7499 is kept and 0.75 is not. NaN compares false
    // with every number: a rule that keeps what is below the limit drops it, whereas one that
    // drops what is at or above the limit would let it through.
    Result<std::string> text = transcript_text({
        {0.0f, " Hello,"},
        {0.75f, " dropped at the limit"},
        {0.7499f, " world"},
        {nan, " dropped as not a number"},
        {inf, " dropped as infinite"},
        {0.1f, "  and more  "},
    });
    ASSERT_TRUE(text.ok()) << text.error();
    // The white space that begins a later segment stays inside the text.
    EXPECT_EQ(text.value(), "Hello, world  and more");
}

TEST(TranscriptText, RepairsEachSegmentBeforeJoining) {
    // A character split across two segments is not rejoined: each half is ill-formed on its own.
    Result<std::string> text = transcript_text({{0.0f, "\xE4\xBD"}, {0.0f, "\xA0 ok"}});
    ASSERT_TRUE(text.ok()) << text.error();
    // E4 BD is one sequence cut short and A0 a lone continuation byte, so each half gives one
    // replacement character.
    EXPECT_EQ(text.value(), FFFD + FFFD + " ok");
}

// Three ways to an empty result that is not an error: no segments, all of them dropped, or nothing
// but white space kept. In the second list a segment has no text, which does no harm because it is
// dropped before its text is needed.
TEST(TranscriptText, NoKeptSegmentGivesEmptyText) {
    for (const auto& segments : {std::vector<RecognizedSegment>{},
                                 std::vector<RecognizedSegment>{{0.9f, " hello"}, {0.75f, std::nullopt}},
                                 std::vector<RecognizedSegment>{{0.0f, "   "}}}) {
        Result<std::string> text = transcript_text(segments);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(text.value(), "");
    }
}

TEST(TranscriptText, KeptSegmentWithoutTextIsAnError) {
    Result<std::string> text = transcript_text({{0.0f, "hello"}, {0.2f, std::nullopt}});
    ASSERT_FALSE(text.ok());
    // Segments are numbered from zero, so this is the second one. The good text before it is not
    // returned.
    EXPECT_EQ(text.error(), "The speech recogniser gave no text for segment 1");
}

}  // namespace
}  // namespace sonaline

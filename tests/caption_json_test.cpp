/*
 * Pins the exact JSON text written for caption events, overlay lines, numbers and strings. Whole
 * strings are compared, so key order and the absence of white space are part of what is checked.
 */
#include <gtest/gtest.h>

#include "caption.h"
#include "json_text.h"

using namespace sonaline;

// The id follows the worker's scheme of token times 1000000 plus segment: 3 * 1000000 + 7 =
// 3000007. A missing translation is written as null, while the absent status leaves no key at all.
TEST(CaptionJson, RowEventWritesFiveRowKeysAndNullTranslation) {
    CaptionRow row{3000007, 19200, "hello", std::nullopt, false};
    EXPECT_EQ(write_event_json({42, 3, SOURCE_NAMES[1], std::nullopt, row}),
              R"({"session":42,"token":3,"source":"mic","row":{"id":3000007,"rev":19200,)"
              R"("text":"hello","translation":null,"final":false}})");
    row.translation = "你好";
    row.final = true;
    EXPECT_EQ(write_event_json({42, 3, SOURCE_NAMES[0], std::nullopt, row}),
              R"({"session":42,"token":3,"source":"system","row":{"id":3000007,"rev":19200,)"
              R"("text":"hello","translation":"你好","final":true}})");
}

TEST(CaptionJson, StatusEventHasFourKeysAndZerosAreSingleDigits) {
    EXPECT_EQ(write_event_json({0, 0, SOURCE_NAMES[0], "Capture unavailable.", std::nullopt}),
              R"({"session":0,"token":0,"source":"system","status":"Capture unavailable."})");
}

// Also shows that zeros and an empty text are written out in full instead of being left out.
TEST(CaptionJson, StatusPrecedesRowWhenBothAreGiven) {
    EXPECT_EQ(write_event_json({1, 2, SOURCE_NAMES[1], "s", CaptionRow{0, 0, "", std::nullopt, false}}),
              R"({"session":1,"token":2,"source":"mic","status":"s","row":{"id":0,"rev":0,)"
              R"("text":"","translation":null,"final":false}})");
}

// 2^64 - 1 does not fit a signed 64-bit integer or a double exactly, so a detour through either
// would change the digits.
TEST(CaptionJson, LargestNumbersArePlainDigits) {
    std::string out;
    write_json_u64(out, UINT64_MAX);
    EXPECT_EQ(out, "18446744073709551615");
}

// A line without a row is null, so the array keeps its two places and a position still tells the
// lane.
TEST(CaptionJson, OverlayLines) {
    EXPECT_EQ(write_lines_json(HIDDEN_LINES), "[null,null]");
    OverlayLines lines;
    lines[1] = CaptionRow{1, 2, "hi", "嗨", true};
    EXPECT_EQ(write_lines_json(lines),
              R"([null,{"id":1,"rev":2,"text":"hi","translation":"嗨","final":true}])");
}

TEST(CaptionJson, StringEscapingTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b", R"("\u000b")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"伦敦 ✓", "\"伦敦 ✓\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_json_string(out, c.in);
        // Reports the length, not the text, since some inputs hold control characters.
        EXPECT_EQ(out, c.out) << "input of " << c.in.size() << " bytes";
    }
}

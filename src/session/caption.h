// The caption texts that cross subsystem borders: rows, channel events and
// the overlay lines the floating panel reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaline {

struct CaptionRow {
    std::uint64_t id = 0;   // token x ROW_ID_STRIDE + segment number
    std::uint64_t rev = 0;  // samples of the job that produced the text
    std::string text;
    std::optional<std::string> translation;
    bool final = false;

    friend bool operator==(const CaptionRow&, const CaptionRow&) = default;
};

struct CaptionEvent {
    std::uint64_t session = 0;
    std::uint64_t token = 0;
    std::string_view source;
    std::optional<std::string_view> status;  // borrowed from the caller
    std::optional<CaptionRow> row;
};

// The current line of each lane, system audio first.
using OverlayLines = std::array<std::optional<CaptionRow>, 2>;

inline constexpr std::array<std::string_view, 2> SOURCE_NAMES = {"system", "mic"};
inline const OverlayLines HIDDEN_LINES{};

// Appends "null" or the row object with its five keys in declared order.
void write_row_json(const std::optional<CaptionRow>& row, std::string& buffer);
std::string write_event_json(CaptionEvent event);
// "[row-or-null,row-or-null]"
std::string write_lines_json(const OverlayLines& lines);

}  // namespace sonaline

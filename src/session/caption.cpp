/*
 * Builds the JSON texts for caption events and for the two overlay lines by appending to a single
 * string. Both go through the same row writer, so a row has the same shape in either text. Keys
 * and punctuation are written literally, while numbers and strings go through the JSON helpers.
 */
#include "caption.h"

#include "json_text.h"

namespace sonaline {

namespace {

// Only a starting size: a longer text makes the string grow.
constexpr std::size_t INITIAL_BUFFER = 128;

std::string new_buffer() {
    std::string buffer;
    buffer.reserve(INITIAL_BUFFER);
    return buffer;
}

}  // namespace

void write_row_json(const std::optional<CaptionRow>& row, std::string& buffer) {
    if (!row) {
        buffer += "null";
        return;
    }
    buffer += "{\"id\":";
    write_json_u64(buffer, row->id);
    buffer += ",\"rev\":";
    write_json_u64(buffer, row->rev);
    buffer += ",\"text\":";
    write_json_string(buffer, row->text);
    // The key is written even without a translation, with null as its value.
    buffer += ",\"translation\":";
    if (row->translation)
        write_json_string(buffer, *row->translation);
    else
        buffer += "null";
    buffer += row->final ? ",\"final\":true}" : ",\"final\":false}";
}

std::string write_event_json(CaptionEvent event) {
    std::string buffer = new_buffer();
    buffer += "{\"session\":";
    write_json_u64(buffer, event.session);
    buffer += ",\"token\":";
    write_json_u64(buffer, event.token);
    buffer += ",\"source\":";
    write_json_string(buffer, event.source);
    // Unlike a missing translation, a missing status or row leaves its key out.
    if (event.status) {
        buffer += ",\"status\":";
        write_json_string(buffer, *event.status);
    }
    if (event.row) {
        buffer += ",\"row\":";
        write_row_json(event.row, buffer);
    }
    buffer.push_back('}');
    return buffer;
}

std::string write_lines_json(const OverlayLines& lines) {
    std::string buffer = new_buffer();
    buffer.push_back('[');
    write_row_json(lines[0], buffer);
    buffer.push_back(',');
    write_row_json(lines[1], buffer);
    buffer.push_back(']');
    return buffer;
}

}  // namespace sonaline

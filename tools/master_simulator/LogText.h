// LogText.h - how the master simulator's log and record show texts and record dumps, shared
// with the message viewer (velk_msgdump), so that both show a record the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk_sim {

// How much of a body (or a note) the readable log shows on one line unless asked for all.
inline constexpr size_t kLogBodyChars = 240;

// A number as the log writes it: "0x" and lower-case hex digits.
std::string Hex(uint32_t value);

// A JSON string of UTF-8 text (quotes included); bytes that are no UTF-8 become U+FFFD, as
// the text came from a peer that may send anything.
std::string JsonString(const std::string& text);

// A record's dump on one line: line breaks and their indentation become one space, and only
// printable ASCII is kept (anything else shows as '?'), so that a peer's bytes cannot break
// the log's lines. Cut after `limit` characters with "..." appended; 0: whole.
std::string OneLine(const std::string& dump, size_t limit);

} // namespace velk_sim

// Cutting log messages to what a destination accepts, always at a character boundary
// (messages are UTF-8; a destination may count UTF-16 code units).
#pragma once

#include <cstddef>
#include <string>

// Ends a message that was cut to fit its destination.
constexpr const char* LOG_CUT_MARK = " [...]";

// The length of the longest prefix of `text` that has at most `max_bytes` bytes and
// does not end inside a UTF-8 character.
size_t utf8_prefix_length(const std::string& text, size_t max_bytes);

// `message` unchanged when its UTF-16 form has at most `max_units` code units;
// otherwise its longest whole-character prefix that, followed by LOG_CUT_MARK, stays
// within `max_units`, and the mark. A byte that is no valid UTF-8 counts as one unit
// (the replacement character it becomes).
std::string fit_message_to_utf16_units(const std::string& message, size_t max_units);

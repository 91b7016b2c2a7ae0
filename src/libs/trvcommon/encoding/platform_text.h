// What each target does its own way for the encoding code: converting a code page
// that is not one of the Unicode forms, and the file access of the line reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends the bytes of a code page as UTF-8. Returns false, leaving `utf8` as it
// was, when this target cannot convert the code page. Bytes that are invalid in
// the code page become replacement characters.
bool append_code_page_as_utf8(uint32_t code_page, const char* bytes, size_t size, std::string& utf8);

// The current position of a file descriptor, or -1.
int64_t text_file_position(int fd);

// Moves a file descriptor to a position; false on failure.
bool text_file_set_position(int fd, int64_t position);

// Reads up to `size` bytes: the count read, 0 at the end of the file, below 0 on error.
int text_file_read(int fd, char* buffer, size_t size);

// Where the sender's input lines come from: a file, or standard input read ahead
// by a thread so that the program can wait a bounded time for the next line.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

class input_source {
 public:
  virtual ~input_source() = default;
  // The next line with its line end, of any length; false at the end of the input.
  virtual bool read_line(std::string& line) = 0;
  // Waits up to `milliseconds`: true when input (or its end) is waiting.
  virtual bool wait_for_input(int milliseconds) = 0;
};

// Lines read straight from a stream (never closed here).
std::unique_ptr<input_source> make_stream_source(FILE* stream);
// Lines read ahead from a stream by a background thread.
std::unique_ptr<input_source> make_read_ahead_source(FILE* stream);

// Reads one line of any length from the stream in pieces; false when nothing was left.
bool read_stream_line(FILE* stream, std::string& line);

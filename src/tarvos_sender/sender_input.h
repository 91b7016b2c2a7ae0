// The input-file path: lines to values, values to batches of at most 250.
#pragma once

#include "sender_batch.h"
#include "sender_options.h"

struct sender_counts {
  int lines = 0;
  int values = 0;
};

// Reads the input named by -i and sends its values. Returns the overall status:
// SUCCEED, FAIL or SENDER_PARTLY_FAILED.
int send_input_file(const sender_settings& settings, const sender_target& target, sender_counts& counts);

class input_source;
// The loop over the lines of one source; `real_time` enables the time-based flush.
int send_lines(input_source& source, bool real_time, const sender_settings& settings, const sender_target& target,
               sender_counts& counts);

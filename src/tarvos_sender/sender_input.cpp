/*
 * Reads input lines, gathers their values into batches and merges the batch results into one
 * status. The input name decides the source, and one loop serves all sources: it parses a line,
 * adds its value and sends when the batch is full or, in real-time mode, when input pauses or a
 * second has passed. A bad line or a failed batch ends the loop, while values refused by the
 * server do not.
 */
#include "sender_input.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "input_source.h"
#include "sender_line.h"
#include "trv/common.h"
#include "trv/files.h"
#include "trv/log.h"

namespace {

// In real-time mode a batch goes out when no more input arrives within this time...
constexpr int kRealTimeWaitMs = 200;
// ...or, while input keeps coming, at least this often.
constexpr std::chrono::seconds kRealTimeMaxDelay{1};

// Removes "\r\n" as well as "\n", but leaves trailing blanks, which belong to an unquoted value.
void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace

int send_lines(input_source& source, bool real_time, const sender_settings& settings, const sender_target& target,
               sender_counts& counts) {
  using clock = std::chrono::steady_clock;
  const char* default_host = settings.host ? settings.host->c_str() : nullptr;

  int status = SUCCEED;
  sender_batch batch;
  batch_start(batch);
  std::optional<clock::time_point> last_send;
  std::string line;
  parsed_line fields;

  while (source.read_line(line)) {
    // Counting before parsing makes the line number in an error message start at 1 and include the
    // bad line.
    counts.lines++;
    strip_line_end(line);

    const line_error error = parse_input_line(line.c_str(), settings.with_timestamps, default_host, fields);
    if (error != line_error::none) {
      // The values of the batch in progress are dropped; earlier batches stay sent.
      write_log(line_error_level(error), line_error_format(error), counts.lines);
      status = FAIL;
      break;
    }
    batch_add(batch, fields.host.c_str(), fields.key.c_str(), fields.value.c_str(), settings.with_timestamps,
              fields.clock);
    counts.values++;

    bool send_now = batch.count >= SENDER_BATCH_MAX;
    if (!send_now && real_time) {
      // At the end of the input this also returns true; the loop then ends and the rest goes out
      // after it.
      if (!source.wait_for_input(kRealTimeWaitMs)) {
        send_now = true;
      } else if (!last_send) {
        // The first value only starts the clock. If a line arrives every 100 ms, the eleventh
        // check is the first to find a full second gone, and 11 values go out together.
        last_send = clock::now();
      } else if (clock::now() - *last_send >= kRealTimeMaxDelay) {
        send_now = true;
      }
    }
    if (!send_now) continue;

    status = combine_status(status, batch_send(batch, target));
    last_send = clock::now();
    batch_start(batch);
    if (status == FAIL) break;
  }

  // Sends the remainder: 600 lines go out as 250, 250 and 100. The count test avoids an empty
  // request when the last batch was exactly full.
  if (status != FAIL && batch.count > 0) status = combine_status(status, batch_send(batch, target));
  return status;
}

int send_input_file(const sender_settings& settings, const sender_target& target, sender_counts& counts) {
  const std::string& name = *settings.input_file;
  // Real-time mode takes effect only here, for standard input; with a named file the setting is
  // ignored.
  if (name == "-") {
    if (settings.real_time) {
      auto source = make_read_ahead_source(stdin);
      return send_lines(*source, true, settings, target, counts);
    }
    auto source = make_stream_source(stdin);
    return send_lines(*source, false, settings, target, counts);
  }

  FILE* file = trv_fopen(name.c_str(), "r");
  if (file == nullptr) {
    write_log(LEVEL_CRITICAL, "cannot open [%s]: %s", name.c_str(), strerror(errno));
    return FAIL;
  }
  auto source = make_stream_source(file);
  const int status = send_lines(*source, false, settings, target, counts);
  fclose(file);
  return status;
}

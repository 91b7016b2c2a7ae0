/*
 * Registers the configured performance counters at start-up. Each line is cut into key, path and
 * period, the path is converted and checked, and the counter goes to the collector with an alias
 * for its key. The first failure is logged and ends the process.
 */
#include "perf_counter_lines.h"

#include <cstdlib>

#include "agent_platform.h"
#include "config_lines.h"
#include "trv/common.h"
#include "trv/item_key.h"
#include "trv/log.h"
#include "trv/perf_collector.h"
#include "trv/sysinfo.h"

namespace {

constexpr size_t kKeyBufferSize = 2048;
constexpr size_t kPathBufferSize = 2048;
// The longest period in range, 900, needs 4 bytes with its terminator.
constexpr size_t kPeriodBufferSize = 8;

// The first failing check's reason; empty when the counter was added.
std::string check_and_add(const std::string& line) {
  const char* list = line.c_str();
  if (count_item_params(list) > 3) return "Required parameter missing.";

  char key[kKeyBufferSize];
  char path_buffer[kPathBufferSize];
  char period_text[kPeriodBufferSize];
  if (copy_param(list, 1, key, sizeof(key)) != SUCCEED) return "Cannot parse key.";
  if (copy_param(list, 2, path_buffer, sizeof(path_buffer)) != SUCCEED) return "Cannot parse counter path.";
  if (copy_param(list, 3, period_text, sizeof(period_text)) != SUCCEED) return "Cannot parse interval.";

  std::string path = path_buffer;
  // Must come before the counter is added, because it rewrites the path into the form the
  // collector is given.
  if (prepare_user_counter_path(path) != SUCCEED) return "Invalid counter path.";

  const int period = atoi(period_text);
  // Text that does not start with a number becomes 0 in atoi and is refused here, below the
  // minimum of 1.
  if (period < MIN_PERF_COUNTER_PERIOD || period > MAX_PERF_COUNTER_PERIOD) return "Interval out of range.";

  std::string error;
  if (add_user_perf_counter(key, path, period, error) != SUCCEED) {
    return error.empty() ? "Failed to add new performance counter." : error;
  }
  return {};
}

}  // namespace

void apply_perf_counter_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string reason = check_and_add(line);
    if (!reason.empty()) {
      write_log(LEVEL_CRITICAL, "cannot add performance counter \"%s\": %s", line.c_str(), reason.c_str());
      exit(EXIT_FAILURE);
    }
  }
}

int prepare_user_counter_path(std::string& path) {
  // The path is replaced even when the check then fails, so a caller that needs the original must
  // keep a copy.
  path = ansi_text_to_utf8(path);
  return check_counter_path(path);
}

int add_user_perf_counter(const std::string& key, const std::string& path, int period, std::string& error) {
  bool created = false;
  const perf_counter_entry* entry = add_perf_counter(key.c_str(), path, period, error, false, &created);
  // The server asks for a configured counter by its name; the alias turns that into the
  // item that reads it. A name given again keeps its first counter and alias.
  if (created) define_alias(key.c_str(), trv_format("__UserPerfCounter[%s]", key.c_str()).c_str());
  // Success depends on the entry alone, not on whether it was newly created.
  return entry != nullptr ? SUCCEED : FAIL;
}

// Item keys evaluated for a scrape through the same registry as passive checks
// (aliases and user parameters included, each bounded by Timeout).
#include "item_evaluation.h"

#include <chrono>

#include "trv/common.h"
#include "trv/stop_request.h"
#include "trv/sysinfo.h"

namespace {

// Runs one key; the result is valid when true is returned.
bool evaluate_timed(const std::string& key, item_result& result, double& seconds) {
  // A stopping agent does not wait for the rest of a scrape.
  if (trv_stop_requested()) return false;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = evaluate_item(key.c_str(), EVAL_WITH_ALIAS, result) == SUCCEED;
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok;
}

}  // namespace

std::optional<double> scrape_evaluation::number(const std::string& key) {
  item_result result;
  std::optional<double> value;
  if (evaluate_timed(key, result, seconds_)) {
    if ((result.kinds & RESULT_UINT64) != 0) {
      value = static_cast<double>(result.uint_value);
    } else if (const double* number = result_as_double(result)) {
      value = *number;
    }
  }
  outcomes_[key] = value.has_value();
  return value;
}

std::optional<std::string> scrape_evaluation::text(const std::string& key) {
  item_result result;
  std::optional<std::string> value;
  if (evaluate_timed(key, result, seconds_)) {
    if (const std::string* text = result_as_text(result)) value = *text;
  }
  outcomes_[key] = value.has_value();
  return value;
}

std::optional<std::string> quoted_key_parameter(const std::string& text) {
  // Written as it is when nothing in it means something in a parameter list.
  if (!text.empty() && text.find_first_of(",\"[] ") == std::string::npos) return text;
  if (!text.empty() && text.back() == '\\') return std::nullopt;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Writing the text exposition format, version 0.0.4: per family a HELP and a TYPE
// line, then its samples, one a line.
#pragma once

#include <string>
#include <utility>
#include <vector>

using metric_labels = std::vector<std::pair<std::string, std::string>>;

class exposition_writer {
 public:
  // Starts a family; its samples follow before the next family starts.
  void family(const std::string& name, const char* type, const std::string& help);
  void sample(const std::string& name, const metric_labels& labels, double value);
  // The same for counters and sizes that a double would round.
  void sample(const std::string& name, const metric_labels& labels, unsigned long long value);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void sample_start(const std::string& name, const metric_labels& labels);
  std::string text_;
};

// A sample value as the format writes it: shortest exact form, NaN, +Inf, -Inf.
std::string exposition_number(double value);

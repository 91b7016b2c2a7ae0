// Evaluating item keys for one scrape: each key once through the registry, with
// its success remembered for tarvos_item_up and the time spent summed.
#pragma once

#include <map>
#include <optional>
#include <string>

class scrape_evaluation {
 public:
  // The value of `key` as a number; nullopt when the item failed or is not numeric.
  std::optional<double> number(const std::string& key);
  // The value of `key` as text (discovery JSON); nullopt when the item failed.
  std::optional<std::string> text(const std::string& key);

  // Every key evaluated, with whether it gave a value.
  const std::map<std::string, bool>& outcomes() const { return outcomes_; }
  double seconds_spent() const { return seconds_; }

 private:
  std::map<std::string, bool> outcomes_;
  double seconds_ = 0;
};

// A text as one item key parameter, quoted when it must be; nullopt when it cannot
// be written as one (a quoted parameter cannot end in a backslash).
std::optional<std::string> quoted_key_parameter(const std::string& text);

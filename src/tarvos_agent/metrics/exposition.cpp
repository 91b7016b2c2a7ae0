// The text exposition format: escaping of help texts and label values, and numbers.
#include "exposition.h"

#include <charconv>
#include <cmath>

namespace {

// Help texts escape backslash and line feed; label values also the double quote.
void append_escaped(std::string& out, const std::string& text, bool quote_too) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote_too) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

// Gives the shortest digits that read back as the same double, whatever the locale: 0.1 is written
// as "0.1". NaN and the infinities are handled first, as to_chars would spell them "nan" and
// "inf".
std::string exposition_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, result.ptr);
}

// Only the help text is escaped; the name and type go out as given. A raw line feed in the help
// would end its line early.
void exposition_writer::family(const std::string& name, const char* type, const std::string& help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  append_escaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

// Leaves the line open after the space: the calling sample() adds the value and the line feed. A
// label cpu of 0 gives {cpu="0"} after the name.
void exposition_writer::sample_start(const std::string& name, const metric_labels& labels) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first;
      text_ += "=\"";
      append_escaped(text_, labels[i].second, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void exposition_writer::sample(const std::string& name, const metric_labels& labels, double value) {
  sample_start(name, labels);
  text_ += exposition_number(value);
  text_ += '\n';
}

void exposition_writer::sample(const std::string& name, const metric_labels& labels, unsigned long long value) {
  sample_start(name, labels);
  // Integer digits stay exact here: as a double, 9007199254740993 would become 9007199254740992.
  text_ += std::to_string(value);
  text_ += '\n';
}

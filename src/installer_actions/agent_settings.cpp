/*
 * Sets one parameter in the text of a configuration file, and packs a list of strings into one
 * string and back. set_config_parameter splits the text into lines that remember their own ending,
 * replaces or adds the setting and joins them again, so a file mixing LF and CR LF stays mixed. It
 * writes the value unchanged, so setting_value_problem has to be asked about the value first.
 * Everything works on strings in memory and keeps no state between calls.
 */
#include "agent_settings.h"

#include <cctype>
#include <cstdlib>

namespace {

// Skips spaces and tabs from `pos`.
size_t skip_blanks(const std::string& line, size_t pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return pos;
}

// Whether the line sets `parameter` from `pos` on: the name, blanks, "=" (the
// reader allows blanks around the name and the equals sign).
bool names_parameter_at(const std::string& line, size_t pos, const std::string& parameter) {
  // The match is case-sensitive. A longer name with the same beginning fails at the equals sign:
  // looking for "Server" in "ServerActive=x" stops at the "A".
  if (line.compare(pos, parameter.size(), parameter) != 0) return false;
  pos = skip_blanks(line, pos + parameter.size());
  return pos < line.size() && line[pos] == '=';
}

bool is_active_line(const std::string& line, const std::string& parameter) {
  return names_parameter_at(line, skip_blanks(line, 0), parameter);
}

// The sample's way of showing a default: "# Name=value".
bool is_commented_line(const std::string& line, const std::string& parameter) {
  const size_t pos = skip_blanks(line, 0);
  return pos < line.size() && line[pos] == '#' && names_parameter_at(line, skip_blanks(line, pos + 1), parameter);
}

struct text_line {
  std::string content;
  std::string end;  // "\n", "\r\n", or "" for a last line without one
};

std::vector<text_line> split_lines(const std::string& text) {
  std::vector<text_line> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t newline = text.find('\n', start);
    if (newline == std::string::npos) {
      lines.push_back({text.substr(start), ""});
      break;
    }
    // The first test keeps an empty line at the very start from reading before the text.
    const bool crlf = newline > start && text[newline - 1] == '\r';
    const size_t content_end = crlf ? newline - 1 : newline;
    lines.push_back({text.substr(start, content_end - start), crlf ? "\r\n" : "\n"});
    start = newline + 1;
  }
  return lines;
}

}  // namespace

const std::vector<installer_setting>& installer_settings() {
  static const std::vector<installer_setting> settings = {
      {"SERVER", "Server"},
      {"SERVERACTIVE", "ServerActive"},
      {"HOSTNAME", "Hostname"},
      {"LISTENPORT", "ListenPort"},
      {"ENABLEREMOTECOMMANDS", "EnableRemoteCommands"},
      {"TLSCONNECT", "TLSConnect"},
      {"TLSACCEPT", "TLSAccept"},
      {"TLSPSKIDENTITY", "TLSPSKIdentity"},
  };
  return settings;
}

// Returns the empty text when the value fits on one line; a line break inside it would start
// another line in the file.
std::string setting_value_problem(const std::string& value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return "the value holds a line break";
  }
  return "";
}

std::string set_config_parameter(const std::string& text, const std::string& parameter, const std::string& value) {
  std::vector<text_line> lines = split_lines(text);
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::string setting = parameter + "=" + value;

  bool replaced = false;
  // Every active line of the parameter gets the new value, so duplicates end up agreeing whichever
  // one a reader uses.
  for (text_line& line : lines) {
    if (is_active_line(line.content, parameter)) {
      line.content = setting;
      replaced = true;
    }
  }
  if (!replaced) {
    // The line count stands for "no commented default found" and leads to appending at the end.
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (is_commented_line(lines[i].content, parameter)) {
        at = i + 1;
        break;
      }
    }
    // Without this, the added setting would run on from an unterminated last line.
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = eol;
    if (at < lines.size()) {
      // After the commented default, separated from it as the sample's own settings are.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), {{"", eol}, {setting, eol}});
    } else {
      lines.push_back({setting, eol});
    }
  }

  std::string result;
  result.reserve(text.size() + setting.size() + 2 * eol.size());
  for (const text_line& line : lines) result += line.content + line.end;
  return result;
}

// Each field is written as its byte count, a colon and its bytes: {"ab", "c:d"} gives "2:ab3:c:d".
// Fields may therefore hold any character, and an empty one is "0:".
std::string encode_action_data(const std::vector<std::string>& fields) {
  std::string data;
  for (const std::string& field : fields) data += std::to_string(field.size()) + ":" + field;
  return data;
}

// On false, `fields` still holds what was decoded before the malformed part.
bool decode_action_data(const std::string& data, std::vector<std::string>& fields) {
  fields.clear();
  size_t pos = 0;
  while (pos < data.size()) {
    size_t length = 0;
    const size_t digits_start = pos;
    while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos]))) {
      // Nine digits at most keep `length` below 1000000000, so the multiplication cannot overflow.
      if (pos - digits_start >= 9) return false;  // no field comes near a billion bytes
      length = length * 10 + static_cast<size_t>(data[pos] - '0');
      ++pos;
    }
    if (pos == digits_start || pos >= data.size() || data[pos] != ':') return false;
    ++pos;
    // `pos` is at most the size here, so the subtraction cannot wrap around.
    if (data.size() - pos < length) return false;
    fields.push_back(data.substr(pos, length));
    pos += length;
  }
  return true;
}

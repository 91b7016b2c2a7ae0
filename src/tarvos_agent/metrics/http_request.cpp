// Request parsing for the metrics endpoint: only what a scraper sends (a request
// line and headers, no body) is accepted.
#include "http_request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// Whether the comma-separated list holds `token` (case-insensitive, parameters such
// as ";q=0.5" ignored; "q=0" is a refusal).
bool list_has_token(const std::string& list, const char* token) {
  // Walks the elements between commas. For "deflate, gzip;q=0.5" the second element is cut at its
  // semicolon and trimmed to "gzip", which matches.
  size_t start = 0;
  const std::string text = lower(list);
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string element = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t semicolon = element.find(';');
    if (trimmed(element.substr(0, semicolon)) == token) {
      const std::string params = semicolon == std::string::npos ? "" : element.substr(semicolon + 1);
      const std::string q = trimmed(params);
      // With "gzip;q=0" strtod gives 0, so the element does not count and the search goes on.
      // Without parameters q is empty and the token counts.
      if (!(q.starts_with("q=") && std::strtod(q.c_str() + 2, nullptr) <= 0)) return true;
    }
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// Just past the blank line that ends the header block (lines may end in CRLF or
// LF), or npos while it has not come.
size_t header_block_end(const std::string& text) {
  // Each pattern starts at the line feed ending the last header, hence the 3 or 2 added to step
  // past the blank line. As npos is the largest size_t, min picks whichever was found, or the
  // earlier of both.
  const size_t crlf = text.find("\n\r\n");
  const size_t lf = text.find("\n\n");
  const size_t at_crlf = crlf == std::string::npos ? std::string::npos : crlf + 3;
  const size_t at_lf = lf == std::string::npos ? std::string::npos : lf + 2;
  return std::min(at_crlf, at_lf);
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

// Once a request is complete, further bytes are only stored: request() stays unchanged until
// next() is called. After a failure, input is dropped.
http_request_reader::state http_request_reader::feed(const char* data, size_t size) {
  if (state_ == state::failed) return state_;
  buffer_.append(data, size);
  if (state_ == state::complete) return state_;
  return parse();
}

// Called once the current request has been answered. It parses what the buffer already holds, so
// it can return complete without another read. A failure is final.
http_request_reader::state http_request_reader::next() {
  if (state_ == state::failed) return state_;
  state_ = state::incomplete;
  request_ = http_request{};
  return parse();
}

http_request_reader::state http_request_reader::fail(int status) {
  error_status_ = status;
  state_ = state::failed;
  buffer_.clear();
  return state_;
}

// Needs exactly two spaces. In "GET /metrics HTTP/1.1" they are at 3 and 12, so the target is the
// 8 characters from 4.
bool http_request_reader::parse_request_line(const std::string& line) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return false;
  request_.method = line.substr(0, first);
  request_.target = line.substr(first + 1, second - first - 1);
  const std::string version = line.substr(second + 1);
  if (request_.method.empty() || request_.target.empty()) return false;
  for (char c : request_.method) {
    if (!is_token_char(c)) return false;
  }
  if (version == "HTTP/1.1") {
    request_.http10 = false;
  } else if (version == "HTTP/1.0") {
    request_.http10 = true;
  } else {
    // Sets the status for parse() to use; the other false returns leave it alone, and parse() then
    // falls back to 400.
    error_status_ = version.starts_with("HTTP/") ? 505 : 400;
    return false;
  }
  // The version's default, which a Connection header parsed later can override.
  request_.keep_alive = !request_.http10;
  return true;
}

// The line must hold a colon, which parse() checks before calling. has_body is only ever set, so a
// later header cannot take it back.
void http_request_reader::parse_header(const std::string& line, bool& has_body) {
  const size_t colon = line.find(':');
  const std::string name = lower(line.substr(0, colon));
  const std::string value = trimmed(line.substr(colon + 1));
  if (name == "connection") {
    if (list_has_token(value, "close")) request_.keep_alive = false;
    if (list_has_token(value, "keep-alive")) request_.keep_alive = true;
  } else if (name == "accept-encoding") {
    request_.accepts_gzip = list_has_token(value, "gzip");
  } else if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
    has_body = true;
  }
}

// Starts again from the front of the buffer on each call and removes nothing until the whole
// header block is there, so a request may arrive in pieces of any size.
http_request_reader::state http_request_reader::parse() {
  // The request line first: refused as soon as it outgrows its bound, complete or not.
  const size_t line_end = buffer_.find('\n');
  if (line_end == std::string::npos) {
    if (buffer_.size() > HTTP_MAX_REQUEST_LINE) return fail(414);
    return state_;
  }
  if (line_end > HTTP_MAX_REQUEST_LINE) return fail(414);

  const size_t block_end = header_block_end(buffer_);
  if (block_end == std::string::npos) {
    // The end of the block is still unknown, so this bounds line and headers together; the check
    // below measures the headers alone once it is found.
    if (buffer_.size() > HTTP_MAX_REQUEST_LINE + HTTP_MAX_HEADER_BLOCK) return fail(431);
    return state_;
  }
  if (block_end - line_end > HTTP_MAX_HEADER_BLOCK) return fail(431);

  std::string line = buffer_.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!parse_request_line(line)) return fail(error_status_ != 0 ? error_status_ : 400);

  bool has_body = false;
  for (size_t pos = line_end + 1; pos < block_end;) {
    // Always finds a line feed, because the block itself ends with one.
    const size_t end = buffer_.find('\n', pos);
    std::string header = buffer_.substr(pos, end - pos);
    pos = end + 1;
    if (!header.empty() && header.back() == '\r') header.pop_back();
    if (header.empty()) break;
    const size_t colon = header.find(':');
    // Refuses a line without a colon, an empty name, and a line that begins with a space or tab,
    // as a folded continuation would.
    if (colon == std::string::npos || colon == 0 || header[0] == ' ' || header[0] == '\t') return fail(400);
    for (size_t i = 0; i < colon; ++i) {
      // A space before the colon, as in "Host : x", fails here too.
      if (!is_token_char(header[i])) return fail(400);
    }
    parse_header(header, has_body);
  }
  // A scrape has no body; one announced is refused rather than read and skipped.
  if (has_body) return fail(400);

  // Removes just this request. Bytes of a following one stay in the buffer for next().
  buffer_.erase(0, block_end);
  state_ = state::complete;
  return state_;
}

const char* http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

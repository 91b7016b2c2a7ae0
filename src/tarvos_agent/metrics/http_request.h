// Reading HTTP/1.x requests from the bytes of one connection as they arrive, with
// bounds on the request line and the header block. Needs no socket.
#pragma once

#include <cstddef>
#include <string>

// The bounds: a request line or header block beyond them is refused at once.
constexpr size_t HTTP_MAX_REQUEST_LINE = 8192;
constexpr size_t HTTP_MAX_HEADER_BLOCK = 16384;

struct http_request {
  std::string method;
  std::string target;
  bool http10 = false;        // HTTP/1.0: the connection closes unless kept alive
  bool keep_alive = true;     // after the reply the connection waits for another request
  bool accepts_gzip = false;  // Accept-Encoding names gzip
};

class http_request_reader {
 public:
  enum class state {
    incomplete,  // wants more bytes
    complete,    // request() holds the request
    failed,      // error_status() says why; the connection is closed after the reply
  };

  // Takes the bytes just received; bytes beyond a complete request wait for the next.
  state feed(const char* data, size_t size);
  // After a complete request: forgets it and reads the next from the bytes waiting.
  state next();

  const http_request& request() const { return request_; }
  int error_status() const { return error_status_; }
  // Whether any byte of a request that is not complete yet has come.
  bool started() const { return !buffer_.empty(); }

 private:
  state parse();
  state fail(int status);
  bool parse_request_line(const std::string& line);
  void parse_header(const std::string& line, bool& has_body);

  std::string buffer_;
  http_request request_;
  state state_ = state::incomplete;
  int error_status_ = 0;
};

// The reason phrase of the statuses the endpoint sends.
const char* http_reason(int status);

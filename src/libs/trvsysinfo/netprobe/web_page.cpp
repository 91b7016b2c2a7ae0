// The web page items: one plain HTTP/1.1 GET whose whole response (status line,
// headers and body) is the page.
#include <cstring>
#include <string>

#include "netprobe/probe_common.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/net_probe_items.h"
#include "trv/regexp.h"

namespace netprobe {

namespace {

constexpr size_t kMaxRequest = 2048;
constexpr size_t kPageBuffer = 65536;
constexpr size_t kRegexpPageBuffer = 1048576;
constexpr size_t kMaxPath = 2047;

// Host, path and port of the three items, checked the same way.
struct page_address {
  std::string host;
  std::string path;
  uint16_t port = 80;
};

// A host or path with a line break would add lines of its own to the request.
bool single_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

int read_page_address(const item_request& request, page_address& address, item_result& result) {
  const char* host = request.param(0);
  if (host == nullptr || *host == '\0') return fail(result, "Invalid first parameter.");
  address.host = host;
  if (!single_line(address.host)) return fail(result, "Invalid first parameter.");
  if (const char* path = request.param(1); path != nullptr) address.path = std::string(path).substr(0, kMaxPath);
  if (!single_line(address.path)) return fail(result, "Invalid second parameter.");
  const char* port = request.param(2);
  if (port != nullptr && *port != '\0' && !parse_port(port, address.port)) {
    return fail(result, "Invalid third parameter.");
  }
  return SYSINFO_RET_OK;
}

// Reads a decimal number of digits only within [0, limit].
bool parse_bounded(const char* text, long long limit, long long& value) {
  if (text == nullptr || *text == '\0') return false;
  value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > limit) return false;
  }
  return true;
}

}  // namespace

// The response, cut to size - 1 bytes and at its first zero byte; FAIL when the
// page could not be fetched.
int web_page_fetch(const char* host, const char* path, uint16_t port, size_t size, std::string& page,
                   const probe_clock& clock) {
  trv_conn conn;
  int ret = FAIL;
  if (connect_probe(&conn, host, port, clock) == SUCCEED) {
    if (*path == '/') ++path;  // the request supplies the leading slash
    std::string request =
        trv_format("GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host).substr(0, kMaxRequest - 1);
    if (trv_comms_send(&conn, request.data(), request.size(), 0, 0) == SUCCEED &&
        trv_comms_receive(&conn, TRV_RECV_TO_CLOSE, 0) != FAIL) {
      const size_t length = strnlen(conn.data, static_cast<size_t>(conn.received_len));
      page.assign(conn.data, length < size - 1 ? length : size - 1);
      ret = SUCCEED;
    }
  }
  trv_comms_close(&conn);
  if (ret != SUCCEED) write_log(LEVEL_DEBUG, "HTTP get error: %s", trv_comms_error());
  return ret;
}

}  // namespace netprobe

using namespace netprobe;

namespace {

// The checks and the fetch that web.page.get and web.page.perf share; `fetched`
// tells whether the page came.
int fetch_checked(const item_request& request, item_result& result, const probe_clock& clock, std::string& page,
                  bool& fetched) {
  if (request.nparam() > 3) return fail(result, "Too many parameters.");
  page_address address;
  if (read_page_address(request, address, result) != SYSINFO_RET_OK) return SYSINFO_RET_FAIL;
  fetched = web_page_fetch(address.host.c_str(), address.path.c_str(), address.port, kPageBuffer, page, clock) ==
            SUCCEED;
  return SYSINFO_RET_OK;
}

}  // namespace

int web_page_get(const item_request& request, item_result& result) {
  const probe_clock clock;
  std::string page;
  bool fetched = false;
  if (fetch_checked(request, result, clock, page, fetched) != SYSINFO_RET_OK) return SYSINFO_RET_FAIL;
  if (fetched) {
    trv_rtrim(page, "\r\n");
  } else {
    page.clear();
  }
  set_result_text(result, std::move(page));
  return SYSINFO_RET_OK;
}

int web_page_perf(const item_request& request, item_result& result) {
  const probe_clock clock;
  std::string page;
  bool fetched = false;
  if (fetch_checked(request, result, clock, page, fetched) != SYSINFO_RET_OK) return SYSINFO_RET_FAIL;
  set_result_double(result, fetched ? clock.elapsed_seconds() : 0.0);
  return SYSINFO_RET_OK;
}

int web_page_regexp(const item_request& request, item_result& result) {
  const probe_clock clock;
  if (request.nparam() > 6) return fail(result, "Too many parameters.");
  if (request.nparam() < 4) return fail(result, "Invalid number of parameters.");
  page_address address;
  if (read_page_address(request, address, result) != SYSINFO_RET_OK) return SYSINFO_RET_FAIL;
  long long length = 65535;  // checked, and otherwise without effect
  if (const char* fifth = request.param(4); fifth != nullptr && *fifth != '\0' &&
                                            !parse_bounded(fifth, 2147483646, length)) {
    return fail(result, "Invalid fifth parameter.");
  }
  const char* pattern = request.param(3);
  const char* output = request.param(5);
  if (output == nullptr || *output == '\0') output = "\\0";

  std::string page;
  std::string value;
  if (web_page_fetch(address.host.c_str(), address.path.c_str(), address.port, kRegexpPageBuffer, page, clock) ==
      SUCCEED) {
    size_t start = 0;
    while (start <= page.size()) {
      size_t end = page.find('\n', start);
      if (end == std::string::npos) end = page.size();
      std::string line = page.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto match = trv_regexp_substitute(line.c_str(), pattern, output)) {
        value = std::move(*match);
        break;
      }
      if (end == page.size()) break;
      start = end + 1;
    }
  }
  set_result_string(result, std::move(value));
  return SYSINFO_RET_OK;
}

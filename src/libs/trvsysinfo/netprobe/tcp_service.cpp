// net.tcp.port and the TCP and UDP service items: a connection, or a short
// greeting exchange for the named services.
#include <cstdio>
#include <cstring>
#include <string>

#include "netprobe/service_checks.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/net_probe_items.h"

namespace netprobe {

namespace {

bool starts_with(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

// A multi-line greeting: "220-" lines go on, "220" alone or followed by a blank ends it.
int validate_smtp(const char* line) {
  // This check must come first: once "220" has matched, line[3] is at worst the terminating zero.
  // "220-hi" is skipped, "220 hi" and "220" succeed, "2201" fails.
  if (!starts_with(line, "220")) return LINE_FAIL;
  if (line[3] == '-') return LINE_SKIP;
  return line[3] == ' ' || line[3] == '\0' ? LINE_SUCCEED : LINE_FAIL;
}

// Any line but "220 " is skipped, not refused, so the text lines of a long greeting pass. An error
// greeting is therefore read past too, and tcp_expect reports the service down when the lines end.
int validate_ftp(const char* line) { return starts_with(line, "220 ") ? LINE_SUCCEED : LINE_SKIP; }

int validate_pop(const char* line) { return starts_with(line, "+OK") ? LINE_SUCCEED : LINE_FAIL; }

// 200 and 201 differ only in whether posting is allowed; the server is up in both cases.
int validate_nntp(const char* line) {
  return starts_with(line, "200") || starts_with(line, "201") ? LINE_SUCCEED : LINE_FAIL;
}

int validate_imap(const char* line) { return starts_with(line, "* OK") ? LINE_SUCCEED : LINE_FAIL; }

// Selects the exchange in service_value; `unsupported` is answered with a message before any
// connection is made.
enum class check_kind { expect, ssh, telnet, unsupported };

struct tcp_service {
  const char* name;
  uint16_t default_port;  // 0: the port parameter is required
  check_kind kind;
  // Null when an open connection alone proves the service up.
  line_validator validator;
  // The protocol's own goodbye, sent once the greeting was accepted; null sends nothing.
  const char* on_success;
  const char* unsupported_message;
};

// The ldap and https rows exist so that these names get their own message instead of "Invalid
// first parameter."
constexpr tcp_service kTcpServices[] = {
    {"ssh", 22, check_kind::ssh, nullptr, nullptr, nullptr},
    {"smtp", 25, check_kind::expect, validate_smtp, "QUIT\r\n", nullptr},
    {"ftp", 21, check_kind::expect, validate_ftp, "QUIT\r\n", nullptr},
    {"http", 80, check_kind::expect, nullptr, nullptr, nullptr},
    {"pop", 110, check_kind::expect, validate_pop, "QUIT\r\n", nullptr},
    {"nntp", 119, check_kind::expect, validate_nntp, "QUIT\r\n", nullptr},
    {"imap", 143, check_kind::expect, validate_imap, "a1 LOGOUT\r\n", nullptr},
    {"tcp", 0, check_kind::expect, nullptr, nullptr, nullptr},
    {"telnet", 23, check_kind::telnet, nullptr, nullptr, nullptr},
    {"ldap", 0, check_kind::unsupported, nullptr, nullptr, "Support for LDAP check was not compiled in."},
    {"https", 0, check_kind::unsupported, nullptr, nullptr, "Support for HTTPS check was not compiled in."},
};

const tcp_service* find_tcp_service(const char* name) {
  for (const tcp_service& service : kTcpServices) {
    if (strcmp(service.name, name) == 0) return &service;
  }
  return nullptr;
}

// The send result is dropped because the verdict is already reached when this is called.
void send_raw(trv_conn& conn, const char* text) { trv_comms_send(&conn, text, strlen(text), 0, 0); }

// The first line ending in a line feed that reads as an SSH identification.
bool find_ssh_version(const char* text, size_t length, int& major, int& minor) {
  size_t start = 0;
  while (start < length) {
    // Only lines that have fully arrived count: an identification without its line feed is not
    // accepted.
    const char* newline = static_cast<const char*>(memchr(text + start, '\n', length - start));
    if (newline == nullptr) return false;
    const std::string line(text + start, static_cast<size_t>(newline - (text + start)));
    // The suppressed %*s is not counted, so 2 means that both numbers were read: "SSH-2.0-x" gives
    // 2 and 0. Other lines before the identification are passed over.
    if (sscanf(line.c_str(), "SSH-%d.%d-%*s", &major, &minor) == 2) return true;
    start = static_cast<size_t>(newline - text) + 1;
  }
  return false;
}

// The parameter checks of the four service keys, then the service's own check;
// its outcome goes to `value`.
int service_value(const item_request& request, item_result& result, int& value) {
  const probe_clock clock;
  if (request.nparam() > 3) return fail(result, "Too many parameters.");
  const char* service = request.param(0);
  if (service == nullptr || *service == '\0') return fail(result, "Invalid first parameter.");
  const std::string host = host_or_loopback(request.param(1));
  const char* port_text = request.param(2);
  uint16_t port = 0;
  // Kept apart from `port` because "0" is a valid port text; port == 0 could not tell it from an
  // omitted one.
  const bool has_port = port_text != nullptr && *port_text != '\0';
  if (has_port && !parse_port(port_text, port)) return fail(result, "Invalid third parameter.");

  value = 0;
  // Compares the first 15 characters, so longer keys with this beginning also take the TCP path.
  // Any other key accepts "ntp" alone.
  if (strncmp(request.key.c_str(), "net.tcp.service", 15) != 0) {
    if (strcmp(service, "ntp") != 0) return fail(result, "Invalid first parameter.");
    check_ntp(host.c_str(), has_port ? port : 123, clock, value);
    return SYSINFO_RET_OK;
  }

  const tcp_service* known = find_tcp_service(service);
  if (known == nullptr) return fail(result, "Invalid first parameter.");
  // Tested before the port, so that ldap without a port gets this message and not a complaint
  // about the third parameter.
  if (known->kind == check_kind::unsupported) return fail(result, known->unsupported_message);
  if (!has_port) {
    if (known->default_port == 0) return fail(result, "Invalid third parameter.");
    port = known->default_port;
  }
  switch (known->kind) {
    case check_kind::ssh:
      check_ssh(host.c_str(), port, clock, value);
      break;
    case check_kind::telnet:
      check_telnet(host.c_str(), port, clock, value);
      break;
    default:
      tcp_expect(host.c_str(), port, clock, nullptr, known->validator, known->on_success, value);
      break;
  }
  // A service that is down is still a good result, with `value` 0; only bad parameters fail the
  // item.
  return SYSINFO_RET_OK;
}

}  // namespace

int tcp_expect(const char* host, uint16_t port, const probe_clock& clock, const char* request,
               line_validator validator, const char* on_success, int& value) {
  value = 0;
  trv_conn conn;
  bool network_failed = connect_probe(&conn, host, port, clock) != SUCCEED;
  if (!network_failed && request != nullptr) {
    network_failed = trv_comms_send(&conn, request, strlen(request), 0, 0) != SUCCEED;
  }

  // Without a validator this start value stands and the connection is enough. With one, the
  // verdict starts at LINE_FAIL, so a server that sends no line counts as down. For SMTP, "220-a"
  // then "220 b" gives skip, then success; "220-a" alone ends as a failure.
  int verdict = LINE_SUCCEED;
  if (!network_failed && validator != nullptr) {
    verdict = LINE_FAIL;
    while (const char* line = trv_comms_read_line(&conn)) {
      verdict = validator(line);
      if (verdict == LINE_SUCCEED) break;
      if (verdict == LINE_FAIL) {
        write_log(LEVEL_DEBUG, "TCP expect content error, received [%s]", line);
        break;
      }
    }
    if (verdict == LINE_SKIP) verdict = LINE_FAIL;  // the greeting ended without a verdict
  }

  if (!network_failed && verdict == LINE_SUCCEED) {
    if (on_success != nullptr) send_raw(conn, on_success);
    // Set whether or not the goodbye could be sent.
    value = 1;
  }
  trv_comms_close(&conn);
  if (network_failed) write_log(LEVEL_DEBUG, "TCP expect network error: %s", trv_comms_error());
  return SUCCEED;
}

int check_ssh(const char* host, uint16_t port, const probe_clock& clock, int& value) {
  value = 0;
  trv_conn conn;
  bool failed = connect_probe(&conn, host, port, clock) != SUCCEED;
  if (!failed && trv_comms_receive(&conn, 0, 0) == FAIL) failed = true;
  if (!failed) {
    int major = 0;
    int minor = 0;
    // Sent when no identification was found; `value` then stays 0.
    std::string reply = "0\n";
    if (find_ssh_version(conn.data, static_cast<size_t>(conn.received_len), major, minor)) {
      // Repeats the server's own version numbers, so that the reply matches the protocol it
      // announced.
      reply = trv_format("SSH-%d.%d-tarvos_agent\r\n", major, minor);
      // Set before the reply is sent: a failed send is logged, but the service still counts as up.
      value = 1;
    }
    failed = trv_comms_send(&conn, reply.data(), reply.size(), 0, 0) != SUCCEED;
  }
  trv_comms_close(&conn);
  if (failed) write_log(LEVEL_DEBUG, "SSH check error: %s", trv_comms_error());
  return SUCCEED;
}

}  // namespace netprobe

using namespace netprobe;

int net_tcp_port(const item_request& request, item_result& result) {
  const probe_clock clock;
  if (request.nparam() > 2) return fail(result, "Too many parameters.");
  const std::string host = host_or_loopback(request.param(0));
  uint16_t port = 0;
  if (!parse_port(request.param(1), port)) return fail(result, "Invalid second parameter.");
  int value = 0;
  // With no request, validator or goodbye, the value is 1 exactly when the connection opens.
  tcp_expect(host.c_str(), port, clock, nullptr, nullptr, nullptr, value);
  set_result_uint64(result, static_cast<uint64_t>(value));
  return SYSINFO_RET_OK;
}

int net_service(const item_request& request, item_result& result) {
  int value = 0;
  if (service_value(request, result, value) != SYSINFO_RET_OK) return SYSINFO_RET_FAIL;
  set_result_uint64(result, static_cast<uint64_t>(value));
  return SYSINFO_RET_OK;
}

int net_service_perf(const item_request& request, item_result& result) {
  // Started before service_value, which builds its own clock for the deadline, so the time
  // reported includes the parameter checks as well as the exchange.
  const probe_clock clock;
  int value = 0;
  if (service_value(request, result, value) != SYSINFO_RET_OK) return SYSINFO_RET_FAIL;
  set_result_double(result, value == 1 ? perf_seconds(clock) : 0.0);
  return SYSINFO_RET_OK;
}

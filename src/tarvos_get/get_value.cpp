#include "get_value.h"

#include <cstdio>
#include <cstring>

#include "trv/comms.h"
#include "trv/common.h"
#include "trv/tls.h"

namespace {

// A reply of "TRV_NOTSUPPORTED", a zero byte and the reason.
constexpr char kNotSupported[] = "TRV_NOTSUPPORTED";
constexpr size_t kReasonOffset = sizeof(kNotSupported);  // 17: the text and its zero byte

constexpr const char* kAccessHint = "Check access restrictions in Tarvos agent configuration";

}  // namespace

std::string reply_line(const char* data, uint64_t length) {
  if (strcmp(data, kNotSupported) == 0 && length > kReasonOffset) {
    std::string reason(data + kReasonOffset);
    trv_rtrim(reason, "\r\n");
    return trv_format("%s: %s", kNotSupported, reason.c_str());
  }
  std::string value(data);
  trv_rtrim(value, "\r\n");
  return value;
}

int get_value(const get_settings& settings, int tls_connect) {
  const char* tls_arg1 = nullptr;
  const char* tls_arg2 = nullptr;
  switch (tls_connect) {
    case TRV_CONN_UNENCRYPTED:
      break;
    case TRV_CONN_TLS_CERT:
      tls_arg1 = trv_tls_config().text(trv_tls_setting::server_cert_issuer);
      tls_arg2 = trv_tls_config().text(trv_tls_setting::server_cert_subject);
      break;
    case TRV_CONN_TLS_PSK:
      tls_arg1 = trv_tls_config().text(trv_tls_setting::psk_identity);
      break;
    default:
      TRV_THIS_SHOULD_NEVER_HAPPEN;
      return FAIL;
  }

  trv_conn conn;
  if (trv_comms_connect(&conn, settings.source_ip ? settings.source_ip->c_str() : nullptr,
                        settings.host ? settings.host->c_str() : nullptr, settings.port, GET_TIMEOUT_SEC,
                        tls_connect, tls_arg1, tls_arg2) != SUCCEED) {
    trv_print_error("Get value error: %s", trv_comms_error());
    return FAIL;
  }

  // The key goes out as plain text, the way a person would type it.
  const std::string request = (settings.key ? *settings.key : std::string()) + "\n";
  int status = FAIL;
  if (trv_comms_send(&conn, request.data(), request.size(), 0, 0) != SUCCEED) {
    trv_print_error("Get value error: %s", trv_comms_error());
    trv_print_error("%s", kAccessHint);
  } else {
    const int64_t received = trv_comms_receive(&conn, TRV_RECV_TO_CLOSE, 0);
    if (received == FAIL) {
      trv_print_error("Get value error: %s", trv_comms_error());
      trv_print_error("%s", kAccessHint);
    } else if (received == 0) {
      // The agent closed without a word, as it does for a peer not in its Server list.
      trv_print_error("%s", kAccessHint);
    } else {
      printf("%s\n", reply_line(conn.data, conn.received_len).c_str());
      status = SUCCEED;
    }
  }

  trv_comms_close(&conn);
  return status;
}

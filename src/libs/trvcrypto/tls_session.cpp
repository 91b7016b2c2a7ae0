// TLS 1.2 sessions over a connected or accepted socket: set-up, the handshake with
// its time-out, the peer checks, and read, write and close with time-outs.
#include <mbedtls/debug.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "tls_internal.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/stop_request.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kLibraryDebugThreshold = 3;
constexpr size_t kDebugTextMax = 1023;

bool timed_out(const trv_conn* conn, clock_type::time_point start) {
  if (conn->deadline != clock_type::time_point{} && clock_type::now() > conn->deadline) return true;
  if (conn->timeout_sec <= 0) return false;
  const std::chrono::duration<double> elapsed = clock_type::now() - start;
  return elapsed.count() > conn->timeout_sec;
}

// The session's transport: the socket's own calls, each preceded by a wait in short
// slices, so that a stop request ends a handshake or transfer with a silent peer at
// once. A wait that outlasts the connection's time-out fails like the socket's own
// time-out would.
int wait_for_socket(trv_tls_session& session, int direction) {
  int failure = 0;
  clock_type::time_point until = trv_wait_limit(session.timeout_sec);
  if (session.deadline != clock_type::time_point{}) until = std::min(until, session.deadline);
  const trv_wait_end end = trv_wait_watching_stop(until, [&](int slice_ms) {
    failure = mbedtls_net_poll(&session.net, static_cast<uint32_t>(direction), static_cast<uint32_t>(slice_ms));
    return failure < 0 ? -1 : failure;
  });
  if (end == trv_wait_end::ready) return 0;
  if (end == trv_wait_end::failed) return failure;
  return direction == MBEDTLS_NET_POLL_READ ? MBEDTLS_ERR_NET_RECV_FAILED : MBEDTLS_ERR_NET_SEND_FAILED;
}

int receive_watching_stop(void* context, unsigned char* buf, size_t len) {
  auto& session = *static_cast<trv_tls_session*>(context);
  if (session.pending_taken < session.pending.size()) {
    const size_t n = std::min({len, session.pending.size() - session.pending_taken, size_t{INT_MAX}});
    memcpy(buf, session.pending.data() + session.pending_taken, n);
    session.pending_taken += n;
    return static_cast<int>(n);
  }
  if (const int rc = wait_for_socket(session, MBEDTLS_NET_POLL_READ); rc != 0) return rc;
  return mbedtls_net_recv(&session.net, buf, len);
}

int send_watching_stop(void* context, const unsigned char* buf, size_t len) {
  auto& session = *static_cast<trv_tls_session*>(context);
  if (const int rc = wait_for_socket(session, MBEDTLS_NET_POLL_WRITE); rc != 0) return rc;
  return mbedtls_net_send(&session.net, buf, len);
}

bool hex_digits(const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The library's trace goes to the log, except the dumps of buffers and numbers:
// those hold secrets (the pre-master secret of a PSK session holds the key).
void library_debug(void* /*ctx*/, int level, const char* /*file*/, int /*line*/, const char* text) {
  if (!tls_debug_line_allowed(text)) return;
  std::string line(text, strnlen(text, kDebugTextMax));
  trv_rtrim(line, "\n");
  write_log(LEVEL_TRACE, "PolarSSL debug: level=%d \"%s\"", level, line.c_str());
}

// Logs the failure and hands the text to the caller.
int end_with_error(const char* function, const std::string& text, std::string* error) {
  write_log(LEVEL_DEBUG, "End of %s():%s error:'%s'", function, trv_status_name(FAIL), text.c_str());
  *error = text;
  return FAIL;
}

// A session with the settings both ends share; nullptr with the error text.
// Elliptic curves for ECDHE, fastest first: the library's own order begins with
// its largest curve, whose key exchange costs about ten times that of x25519 and
// bounded the rate of PSK connections. Every other curve stays offered after them.
const mbedtls_ecp_group_id* preferred_curves() {
  static const std::vector<mbedtls_ecp_group_id> curves = [] {
    const mbedtls_ecp_group_id kFirst[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                           MBEDTLS_ECP_DP_SECP384R1};
    std::vector<mbedtls_ecp_group_id> list;
    const mbedtls_ecp_group_id* available = mbedtls_ecp_grp_id_list();
    const auto is_available = [&](mbedtls_ecp_group_id id) {
      for (const mbedtls_ecp_group_id* p = available; *p != MBEDTLS_ECP_DP_NONE; ++p) {
        if (*p == id) return true;
      }
      return false;
    };
    for (const mbedtls_ecp_group_id id : kFirst) {
      if (is_available(id)) list.push_back(id);
    }
    for (const mbedtls_ecp_group_id* p = available; *p != MBEDTLS_ECP_DP_NONE; ++p) {
      if (std::find(list.begin(), list.end(), *p) == list.end()) list.push_back(*p);
    }
    list.push_back(MBEDTLS_ECP_DP_NONE);
    return list;
  }();
  return curves.data();
}

std::unique_ptr<trv_tls_session> new_session(trv_conn* conn, trv_tls_state& state, int endpoint,
                                             std::string* error) {
  auto session = std::make_unique<trv_tls_session>();
  mbedtls_ssl_config& conf = session->conf;
  if (const int rc = mbedtls_ssl_config_defaults(&conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                                 MBEDTLS_SSL_PRESET_DEFAULT);
      rc != 0) {
    *error = tls_library_error("ssl_init(): ", rc);
    return nullptr;
  }
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &state.drbg);
  mbedtls_ssl_conf_curves(&conf, preferred_curves());
  if (endpoint == MBEDTLS_SSL_IS_CLIENT) mbedtls_ssl_conf_session_tickets(&conf, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
  if (log_level_enabled(LEVEL_TRACE)) {
    mbedtls_ssl_conf_dbg(&conf, library_debug, nullptr);
    mbedtls_debug_set_threshold(kLibraryDebugThreshold);
  }
  mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  session->net.fd = static_cast<int>(conn->sock);
  session->timeout_sec = conn->timeout_sec;
  return session;
}

// Settings become part of the library context only here, after the configuration is complete.
int start_session(trv_tls_session& session, std::string* error) {
  if (const int rc = mbedtls_ssl_setup(&session.ssl, &session.conf); rc != 0) {
    *error = tls_library_error("ssl_init(): ", rc);
    return FAIL;
  }
  mbedtls_ssl_set_bio(&session.ssl, &session, send_watching_stop, receive_watching_stop, nullptr);
  return SUCCEED;
}

void send_close_notify(trv_tls_session& session, int timeout_sec, const char* peer) {
  const clock_type::time_point start = clock_type::now();
  session.timeout_sec = timeout_sec;
  for (;;) {
    const int rc = mbedtls_ssl_close_notify(&session.ssl);
    if (rc >= 0) return;
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (timeout_sec > 0 &&
          std::chrono::duration<double>(clock_type::now() - start).count() > timeout_sec) {
        return;
      }
      continue;
    }
    write_log(LEVEL_WARNING, "ssl_close_notify() with %s returned error code: %d", peer, rc);
    return;
  }
}

// Runs the handshake to its end. A failure is described in `error`; a session whose
// peer certificate failed verification is closed politely first.
int run_handshake(trv_conn* conn, trv_tls_session& session, std::string* error) {
  const clock_type::time_point start = clock_type::now();
  int rc = 0;
  for (;;) {
    session.timeout_sec = conn->timeout_sec;
    rc = mbedtls_ssl_handshake(&session.ssl);
    if (timed_out(conn, start)) {
      *error = "ssl_handshake() timed out";
      return FAIL;
    }
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) break;
  }
  if (rc == 0) return SUCCEED;

  if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    const uint32_t flags = mbedtls_ssl_get_verify_result(&session.ssl);
    *error = "invalid peer certificate: " + tls_verify_flags_text(flags);
    send_close_notify(session, conn->timeout_sec, conn->peer_text);
    return FAIL;
  }
  *error = tls_library_error("ssl_handshake(): ", rc);
  return FAIL;
}

void log_peer_certificate(const char* function, const trv_tls_session& session) {
  if (!log_level_enabled(LEVEL_DEBUG)) return;
  const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&session.ssl);
  if (peer == nullptr) {
    write_log(LEVEL_DEBUG, "%s() cannot obtain peer certificate", function);
    return;
  }
  std::string name_error;
  std::vector<char> issuer(TRV_TLS_DN_TEXT_SIZE), subject(TRV_TLS_DN_TEXT_SIZE);
  if (trv_tls_dn_text(&peer->issuer, issuer.data(), issuer.size(), &name_error) != SUCCEED) {
    write_log(LEVEL_DEBUG, "%s() cannot obtain peer certificate issuer: %s", function, name_error.c_str());
    return;
  }
  if (trv_tls_dn_text(&peer->subject, subject.data(), subject.size(), &name_error) != SUCCEED) {
    write_log(LEVEL_DEBUG, "%s() cannot obtain peer certificate subject: %s", function, name_error.c_str());
    return;
  }
  char serial[128];
  if (mbedtls_x509_serial_gets(serial, sizeof(serial), &peer->serial) < 0) {
    write_log(LEVEL_DEBUG, "%s() cannot obtain peer certificate serial", function);
    return;
  }
  write_log(LEVEL_DEBUG, "%s() peer certificate issuer:\"%s\" subject:\"%s\" serial:\"%s\"", function,
            issuer.data(), subject.data(), serial);
}

void log_established(const char* function, const trv_tls_session& session) {
  write_log(LEVEL_DEBUG, "End of %s():%s (established %s %s)", function, trv_status_name(SUCCEED),
            mbedtls_ssl_get_version(&session.ssl), mbedtls_ssl_get_ciphersuite(&session.ssl));
}

bool suite_uses_psk(const mbedtls_ssl_context& ssl) {
  const mbedtls_ssl_ciphersuite_t* info = mbedtls_ssl_ciphersuite_from_string(mbedtls_ssl_get_ciphersuite(&ssl));
  if (info == nullptr) return false;
  switch (info->key_exchange) {
    case MBEDTLS_KEY_EXCHANGE_PSK:
    case MBEDTLS_KEY_EXCHANGE_DHE_PSK:
    case MBEDTLS_KEY_EXCHANGE_ECDHE_PSK:
    case MBEDTLS_KEY_EXCHANGE_RSA_PSK:
      return true;
    default:
      return false;
  }
}

int set_own_certificate(trv_tls_state& state, mbedtls_ssl_config& conf, std::string* error) {
  if (const int rc = mbedtls_ssl_conf_own_cert(&conf, state.own_cert.get(), state.own_key.get()); rc != 0) {
    *error = tls_library_error("ssl_set_own_cert(): ", rc);
    return FAIL;
  }
  return SUCCEED;
}

}  // namespace

bool tls_debug_line_allowed(const char* text) {
  // A threaded library build puts the session's address before each line.
  const char* body = text;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  const char* digits = p;
  while (isxdigit(static_cast<unsigned char>(*p))) ++p;
  if (p - digits >= 8 && p[0] == ':' && p[1] == ' ') body = p + 2;

  for (const char* t : {text, body}) {
    if (strncmp(t, "dumping '", 9) == 0 || strncmp(t, "value of '", 10) == 0) return false;
    // "0000:  16 03 03 ..." lines of a buffer dump.
    if (hex_digits(t, 4) && t[4] == ':') return false;
    // " 0a 1b ..." lines of a number.
    if (t[0] == ' ' && hex_digits(t + 1, 2) && (t[3] == ' ' || t[3] == '\n' || t[3] == '\0')) return false;
  }
  return true;
}

trv_tls_session::trv_tls_session() {
  mbedtls_ssl_init(&ssl);
  mbedtls_ssl_config_init(&conf);
  mbedtls_net_init(&net);
}

trv_tls_session::~trv_tls_session() {
  // The socket belongs to the connection record: it is not closed here.
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);  // wipes the copy of the pre-shared key
}

int trv_tls_connect(trv_conn* conn, int attr, const char* arg1, const char* arg2, std::string* error) {
  constexpr const char* kFunction = "trv_tls_connect";
  trv_tls_state* state = tls_thread_state();

  if (attr == TRV_CONN_TLS_CERT) {
    write_log(LEVEL_DEBUG, "In %s(): issuer:\"%s\" subject:\"%s\"", kFunction, arg1 != nullptr ? arg1 : "",
              arg2 != nullptr ? arg2 : "");
    if (state == nullptr || state->ciphers_cert.empty()) {
      return end_with_error(kFunction, "cannot connect with TLS and certificate: no valid certificate loaded", error);
    }
  } else if (attr == TRV_CONN_TLS_PSK) {
    write_log(LEVEL_DEBUG, "In %s(): psk_identity:\"%s\"", kFunction, arg1 != nullptr ? arg1 : "");
    if (state == nullptr || state->ciphers_psk.empty()) {
      return end_with_error(kFunction, "cannot connect with TLS and PSK: no valid PSK loaded", error);
    }
  } else {
    TRV_THIS_SHOULD_NEVER_HAPPEN;
    return end_with_error(kFunction, "invalid connection parameters", error);
  }

  std::string text;
  std::unique_ptr<trv_tls_session> session = new_session(conn, *state, MBEDTLS_SSL_IS_CLIENT, &text);
  if (!session) return end_with_error(kFunction, text, error);
  mbedtls_ssl_config& conf = session->conf;

  if (attr == TRV_CONN_TLS_CERT) {
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ciphersuites(&conf, state->ciphers_cert.data());
    mbedtls_ssl_conf_ca_chain(&conf, state->ca_chain.get(), state->crl.get());
    if (set_own_certificate(*state, conf, &text) != SUCCEED) return end_with_error(kFunction, text, error);
  } else {
    mbedtls_ssl_conf_ciphersuites(&conf, state->ciphers_psk.data());
    int rc = 0;
    if (arg2 != nullptr) {
      std::vector<unsigned char> key;
      if (!trv_tls_hex_to_bytes(arg2, TRV_TLS_PSK_MAX_BYTES, &key) || key.empty()) {
        return end_with_error(kFunction, "invalid PSK", error);
      }
      rc = mbedtls_ssl_conf_psk(&conf, key.data(), key.size(), reinterpret_cast<const unsigned char*>(arg1),
                                strlen(arg1));
      tls_wipe(key.data(), key.size());
    } else {
      rc = mbedtls_ssl_conf_psk(&conf, state->psk.data(), state->psk.size(),
                                reinterpret_cast<const unsigned char*>(state->psk_identity),
                                state->psk_identity_len);
    }
    if (rc != 0) return end_with_error(kFunction, tls_library_error("ssl_set_psk(): ", rc), error);
  }
  if (start_session(*session, &text) != SUCCEED) return end_with_error(kFunction, text, error);

  if (run_handshake(conn, *session, &text) != SUCCEED) return end_with_error(kFunction, text, error);

  if (attr == TRV_CONN_TLS_CERT) {
    log_peer_certificate(kFunction, *session);
    if (tls_check_required_names(mbedtls_ssl_get_peer_cert(&session->ssl), arg1, arg2, &text) != SUCCEED) {
      send_close_notify(*session, conn->timeout_sec, conn->peer_text);
      return end_with_error(kFunction, text, error);
    }
  } else {
    const char* identity = arg2 != nullptr ? arg1 : state->psk_identity;
    write_log(LEVEL_DEBUG, "%s() PSK identity: \"%.*s\"", kFunction,
              static_cast<int>(arg2 != nullptr ? strlen(arg1) : state->psk_identity_len), identity);
  }

  conn->conn_attr = attr;
  log_established(kFunction, *session);
  conn->tls = session.release();
  return SUCCEED;
}

int trv_tls_accept(trv_conn* conn, int allowed_attrs, std::string* error) {
  constexpr const char* kFunction = "trv_tls_accept";
  write_log(LEVEL_DEBUG, "In %s()", kFunction);
  trv_tls_state* state = tls_thread_state();
  if (state == nullptr) return end_with_error(kFunction, "TLS is not set up for this thread", error);

  std::string text;
  std::unique_ptr<trv_tls_session> session = new_session(conn, *state, MBEDTLS_SSL_IS_SERVER, &text);
  if (!session) return end_with_error(kFunction, text, error);
  session->pending.assign(conn->pending_buf + conn->pending_pos, conn->pending_len);
  conn->pending_len = 0;
  mbedtls_ssl_config& conf = session->conf;

  const bool cert_allowed = (allowed_attrs & TRV_CONN_TLS_CERT) != 0;
  const bool psk_allowed = (allowed_attrs & TRV_CONN_TLS_PSK) != 0;
  const bool cert_loaded = state->own_cert != nullptr;
  if (cert_allowed) {
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    if (state->ca_chain) mbedtls_ssl_conf_ca_chain(&conf, state->ca_chain.get(), state->crl.get());
    if (cert_loaded && set_own_certificate(*state, conf, &text) != SUCCEED) {
      return end_with_error(kFunction, text, error);
    }
  }
  if (psk_allowed && !state->psk.empty()) {
    if (const int rc = mbedtls_ssl_conf_psk(&conf, state->psk.data(), state->psk.size(),
                                            reinterpret_cast<const unsigned char*>(state->psk_identity),
                                            state->psk_identity_len);
        rc != 0) {
      return end_with_error(kFunction, tls_library_error("ssl_set_psk(): ", rc), error);
    }
  }

  // Only suites whose key material is loaded are offered.
  const std::vector<int>* suites = nullptr;
  if (cert_allowed && psk_allowed) {
    suites = cert_loaded ? &state->ciphers_all : &state->ciphers_psk;
  } else if (cert_allowed && cert_loaded) {
    suites = &state->ciphers_cert;
  } else if (psk_allowed) {
    suites = &state->ciphers_psk;
  }
  if (suites == nullptr || suites->empty()) {
    return end_with_error(kFunction, "no TLS key material loaded for the accepted kinds of connection", error);
  }
  mbedtls_ssl_conf_ciphersuites(&conf, suites->data());
  if (start_session(*session, &text) != SUCCEED) return end_with_error(kFunction, text, error);

  if (run_handshake(conn, *session, &text) != SUCCEED) return end_with_error(kFunction, text, error);

  if (suite_uses_psk(session->ssl)) {
    conn->conn_attr = TRV_CONN_TLS_PSK;
    write_log(LEVEL_DEBUG, "%s() PSK identity: \"%.*s\"", kFunction, static_cast<int>(state->psk_identity_len),
              state->psk_identity != nullptr ? state->psk_identity : "");
  } else {
    conn->conn_attr = TRV_CONN_TLS_CERT;
    log_peer_certificate(kFunction, *session);
  }
  log_established(kFunction, *session);
  conn->tls = session.release();
  return SUCCEED;
}

int64_t trv_tls_recv(trv_conn* conn, char* buf, size_t size, std::string* error) {
  const clock_type::time_point start = clock_type::now();
  for (;;) {
    conn->tls->timeout_sec = conn->timeout_sec;
    conn->tls->deadline = conn->deadline;
    const int rc = mbedtls_ssl_read(&conn->tls->ssl, reinterpret_cast<unsigned char*>(buf), size);
    if (timed_out(conn, start)) {
      *error = "ssl_read() timed out";
      return -1;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ) continue;
    // The peer's close notification is the end of the data, as a closed socket is.
    if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    if (rc < 0) {
      *error = tls_library_error("ssl_read() failed: ", rc);
      return -1;
    }
    return rc;
  }
}

int64_t trv_tls_send(trv_conn* conn, const char* data, size_t len, std::string* error) {
  const clock_type::time_point start = clock_type::now();
  for (;;) {
    conn->tls->timeout_sec = conn->timeout_sec;
    conn->tls->deadline = conn->deadline;
    const int rc = mbedtls_ssl_write(&conn->tls->ssl, reinterpret_cast<const unsigned char*>(data), len);
    if (timed_out(conn, start)) {
      *error = "ssl_write() timed out";
      return -1;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (rc < 0) {
      *error = tls_library_error("ssl_write() failed: ", rc);
      return -1;
    }
    return rc;
  }
}

void trv_tls_end_session(trv_conn* conn) {
  if (conn->tls == nullptr) return;
  send_close_notify(*conn->tls, conn->timeout_sec, conn->peer_text);
  delete conn->tls;
  conn->tls = nullptr;
}

// What the TLS files share: the per-thread state, the session record and the
// helpers for library error texts and distinguished names.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "trv/tls.h"

// The TLS material of one thread, loaded once from the settings.
struct trv_tls_state {
  std::unique_ptr<mbedtls_x509_crt> ca_chain;
  std::unique_ptr<mbedtls_x509_crl> crl;
  std::unique_ptr<mbedtls_x509_crt> own_cert;
  std::unique_ptr<mbedtls_pk_context> own_key;
  std::vector<unsigned char> psk;   // wiped before it is freed
  const char* psk_identity = nullptr;  // the setting itself, not a copy
  size_t psk_identity_len = 0;
  // Zero-terminated suite lists; empty when the material they need is not loaded.
  std::vector<int> ciphers_cert;
  std::vector<int> ciphers_psk;
  std::vector<int> ciphers_all;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool random_ready = false;

  trv_tls_state();
  ~trv_tls_state();
  trv_tls_state(const trv_tls_state&) = delete;
  trv_tls_state& operator=(const trv_tls_state&) = delete;
};

// The calling thread's state, or nullptr when none is loaded or borrowed.
trv_tls_state* tls_thread_state();

// One session: the library's context with its own configuration.
struct trv_tls_session {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_net_context net;
  int timeout_sec = 0;  // the owning connection's time-out, taken again by every call
  // The owning connection's deadline (none when zero), taken again by every call.
  std::chrono::steady_clock::time_point deadline{};
  // The bytes the accept read before it knew the connection was TLS; the handshake
  // reads them first.
  std::string pending;
  size_t pending_taken = 0;

  trv_tls_session();
  ~trv_tls_session();
  trv_tls_session(const trv_tls_session&) = delete;
  trv_tls_session& operator=(const trv_tls_session&) = delete;
};

// False for the library's trace lines that show buffer or number contents, which
// can hold key material; those never reach the log.
bool tls_debug_line_allowed(const char* text);

// Overwrites key material with zero bytes before its memory is let go.
void tls_wipe(void* data, size_t size);

// "<prefix><library text>" for a library error code.
std::string tls_library_error(const char* prefix, int code);

// The texts of every set certificate verification flag, joined with ", ".
std::string tls_verify_flags_text(uint32_t flags);

// A distinguished name as text: the last relative name first, values escaped.
int trv_tls_dn_text(const mbedtls_x509_name* dn, char* buf, size_t size, std::string* error);

// The suite lists in preference order (names; the library ids are looked up).
const std::vector<const char*>& tls_cert_suite_names();
const std::vector<const char*>& tls_psk_suite_names();
const std::vector<const char*>& tls_all_suite_names();

// Outgoing certificate connections: the peer's issuer and subject against the
// required ones (nothing is checked when neither is given).
int tls_check_required_names(const mbedtls_x509_crt* peer, const char* issuer, const char* subject,
                             std::string* error);

// The content of a certificate, CRL or key file, read as the library's own file
// functions read it (which open the file by its narrow name: on Windows that is the
// ANSI code page, which cannot name every file). A PEM text ("-----BEGIN ") keeps
// its terminating zero byte in the size, as the parsers expect. 0, or the library's
// file error code. The bytes are wiped when the object goes.
class tls_file_content {
 public:
  ~tls_file_content();
  int load(const char* path);
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return size_; }

 private:
  std::vector<unsigned char> bytes_;
  size_t size_ = 0;
};

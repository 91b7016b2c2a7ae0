// TLS for every connection of the three programs: the ten settings and their
// validation, the pre-shared key file, the per-thread TLS state and the sessions
// that the connection layer uses once a state is loaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "trv/comms.h"

// The ten TLS settings, in the order validation looks at them.
enum class trv_tls_setting {
  connect,
  accept,
  ca_file,
  crl_file,
  server_cert_issuer,
  server_cert_subject,
  cert_file,
  key_file,
  psk_identity,
  psk_file,
};
constexpr int TRV_TLS_SETTING_COUNT = 10;

constexpr size_t TRV_TLS_PSK_MIN_DIGITS = 32;
constexpr size_t TRV_TLS_PSK_MAX_DIGITS = 512;
constexpr size_t TRV_TLS_PSK_MAX_BYTES = 256;
constexpr size_t TRV_TLS_PSK_IDENTITY_MAX = 512;
// Buffer for the text of an issuer or subject name, its zero byte included.
constexpr size_t TRV_TLS_DN_TEXT_SIZE = 4097;

// The process-wide TLS settings, written at start-up by the program (from its
// configuration file or command line) and read-only afterwards.
struct trv_tls_settings {
  std::optional<std::string> values[TRV_TLS_SETTING_COUNT];

  // Which directions the program uses; they decide which pairs must go together.
  // Only the agent looks at them: the sender and the get program always connect.
  bool has_active_servers = false;  // the agent connects to at least one server
  bool has_listeners = false;       // the agent listens (StartAgents is not 0)

  // Derived by validation.
  int connect_attr = TRV_CONN_UNENCRYPTED;
  int accept_attrs = TRV_CONN_UNENCRYPTED;

  std::optional<std::string>& operator[](trv_tls_setting s) { return values[static_cast<int>(s)]; }
  const std::optional<std::string>& operator[](trv_tls_setting s) const { return values[static_cast<int>(s)]; }
  bool any_present() const;
  // Text of a setting, or nullptr when absent.
  const char* text(trv_tls_setting s) const;
};

trv_tls_settings& trv_tls_config();

// The name a message uses for a setting: form 0 the configuration name, form 1 the
// option name (the get program's names for the issuer and subject when the
// program role is get).
const char* trv_tls_setting_name(int form, trv_tls_setting setting);

// Validates the settings for the current program role and fills the derived
// connect mode and accept set. SUCCEED, or FAIL with the message.
int trv_tls_validate_settings(trv_tls_settings& settings, std::string* error);
// Validates trv_tls_config(); on error logs the message at critical level,
// releases the TLS state and ends the program with status 1.
void trv_tls_check_settings();

// Reads the key from the first line of a pre-shared key file. SUCCEED with the key
// bytes, or FAIL with the message. The caller owns (and wipes) the bytes.
int trv_tls_read_psk_file(const char* path, std::vector<unsigned char>* key, std::string* error);
// Hexadecimal digit pairs into at most `max_bytes` bytes; false on a character that
// is not a hexadecimal digit, an odd number of digits or too many of them.
bool trv_tls_hex_to_bytes(const char* hex, size_t max_bytes, std::vector<unsigned char>* bytes);

// Loads the calling thread's TLS state from trv_tls_config(); ends the program
// with status 1 on any error.
void trv_tls_init_child();
// Releases the calling thread's TLS state (a borrowed state is only let go).
void trv_tls_teardown();
// True when the calling thread has a TLS state.
bool trv_tls_state_loaded();

// The TLS state a thread lends another one (the sender's worker) while it waits.
struct trv_tls_state_holder {
  void* state = nullptr;
};
void trv_tls_pass_state(trv_tls_state_holder* holder);
void trv_tls_take_state(const trv_tls_state_holder& holder);

// Sessions over a connected or accepted socket; the connection layer calls them.
int trv_tls_connect(trv_conn* conn, int attr, const char* arg1, const char* arg2, std::string* error);
int trv_tls_accept(trv_conn* conn, int allowed_attrs, std::string* error);
int64_t trv_tls_recv(trv_conn* conn, char* buf, size_t size, std::string* error);
int64_t trv_tls_send(trv_conn* conn, const char* data, size_t len, std::string* error);
void trv_tls_end_session(trv_conn* conn);
// Checks an accepted certificate connection against the required issuer and subject.
int trv_tls_check_issuer_subject(const trv_conn* conn, std::string* error);

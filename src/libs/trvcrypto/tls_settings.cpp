// The validation of the ten TLS settings, which every program runs before any TLS
// work; their names in messages come from the table of the settings (tls_options.cpp).
#include <cstdlib>
#include <cstring>

#include "trv/common.h"
#include "trv/encoding.h"
#include "trv/log.h"
#include "trv/tls.h"

namespace {

using S = trv_tls_setting;

// True for an empty string as well, since find_first_not_of finds nothing in either case.
// trv_tls_validate_settings uses it to refuse a setting that is present but holds only white
// space.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// One attribute text, or 0 when it is none of them.
int attribute_of(const std::string& text) {
  // The comparison is exact, so "PSK" or " psk" gives 0. The callers read 0 as "not an attribute".
  if (text == "unencrypted") return TRV_CONN_UNENCRYPTED;
  if (text == "psk") return TRV_CONN_TLS_PSK;
  if (text == "cert") return TRV_CONN_TLS_CERT;
  return 0;
}

// The sender names both the configuration parameter and its option; the get
// program only has options; the agent only has its configuration file.
bool two_names() { return program_role == PROGRAM_ROLE_SENDER; }
// Name table 1 holds the options and table 0 the configuration parameters, so a role other than
// the get program gets the parameter name. The sender's messages ask for both tables themselves.
const char* one_name(S s) { return trv_tls_setting_name(program_role == PROGRAM_ROLE_GET ? 1 : 0, s); }

std::string msg_empty(S s) {
  if (two_names()) {
    return trv_format("configuration parameter \"%s\" or \"%s\" is defined but empty", trv_tls_setting_name(0, s),
                      trv_tls_setting_name(1, s));
  }
  return trv_format("configuration parameter \"%s\" is defined but empty", one_name(s));
}

std::string msg_invalid(S s) {
  if (two_names()) {
    return trv_format("invalid value of \"%s\" or \"%s\" parameter", trv_tls_setting_name(0, s),
                      trv_tls_setting_name(1, s));
  }
  return trv_format("invalid value of \"%s\" parameter", one_name(s));
}

// The argument order matters: the setting that was given comes first, the one it needs second.
std::string msg_missing(S present, S absent) {
  if (two_names()) {
    return trv_format("parameter \"%s\" or \"%s\" is defined, but neither \"%s\" nor \"%s\" is defined",
                      trv_tls_setting_name(0, present), trv_tls_setting_name(1, present),
                      trv_tls_setting_name(0, absent), trv_tls_setting_name(1, absent));
  }
  return trv_format("parameter \"%s\" is defined, but \"%s\" is not defined", one_name(present), one_name(absent));
}

// Unlike msg_missing, this is for a setting whose value, not its mere presence, calls for another
// one, such as connect set to "cert" without a certificate file.
std::string msg_requires(S setting, S needed) {
  if (two_names()) {
    return trv_format("parameter \"%s\" or \"%s\" value requires \"%s\" or \"%s\", but neither of them is defined",
                      trv_tls_setting_name(0, setting), trv_tls_setting_name(1, setting),
                      trv_tls_setting_name(0, needed), trv_tls_setting_name(1, needed));
  }
  return trv_format("parameter \"%s\" value requires \"%s\", but it is not defined", one_name(setting),
                    one_name(needed));
}

std::string msg_not_utf8(S s) {
  if (two_names()) {
    return trv_format("parameter \"%s\" or \"%s\" value is not a valid UTF-8 string", trv_tls_setting_name(0, s),
                      trv_tls_setting_name(1, s));
  }
  return trv_format("parameter \"%s\" value is not a valid UTF-8 string", one_name(s));
}

// Returns FAIL so that a check can store its message and leave in one statement. The pointer is
// written without a test, so it must not be null.
int fail_with(std::string* error, std::string message) {
  *error = std::move(message);
  return FAIL;
}

// The certificate, its key and the CA file are accepted only together. The CRL, issuer and subject
// are optional, but each needs the certificate file.
int check_certificate_group(const trv_tls_settings& t, std::string* error) {
  if (t[S::cert_file]) {
    if (!t[S::key_file]) return fail_with(error, msg_missing(S::cert_file, S::key_file));
    if (!t[S::ca_file]) return fail_with(error, msg_missing(S::cert_file, S::ca_file));
    return SUCCEED;
  }
  // Without a certificate file, any of these is an error, and the list order decides which one is
  // named: with both key_file and crl_file set, the message is about key_file.
  for (S s : {S::key_file, S::ca_file, S::crl_file, S::server_cert_issuer, S::server_cert_subject}) {
    if (t[s]) return fail_with(error, msg_missing(s, S::cert_file));
  }
  return SUCCEED;
}

// The PSK file and its identity must both be set or both be absent. The identity's encoding is
// checked only once the pair is complete.
int check_psk_group(const trv_tls_settings& t, std::string* error) {
  if (t[S::psk_file]) {
    if (!t[S::psk_identity]) return fail_with(error, msg_missing(S::psk_file, S::psk_identity));
    if (trv_utf8_valid(t[S::psk_identity]->c_str()) != SUCCEED) return fail_with(error, msg_not_utf8(S::psk_identity));
  } else if (t[S::psk_identity]) {
    return fail_with(error, msg_missing(S::psk_identity, S::psk_file));
  }
  return SUCCEED;
}

// An agent connects out only when it has active servers, while the sender, the get program and an
// active proxy do so regardless of their settings. Any other role skips check_outgoing.
bool checks_outgoing(const trv_tls_settings& t) {
  switch (program_role) {
    case PROGRAM_ROLE_AGENT: return t.has_active_servers;
    case PROGRAM_ROLE_SENDER:
    case PROGRAM_ROLE_GET:
    case PROGRAM_ROLE_PROXY_ACTIVE: return true;
    default: return false;
  }
}

bool checks_incoming(const trv_tls_settings& t) {
  return (program_role == PROGRAM_ROLE_AGENT && t.has_listeners) || program_role == PROGRAM_ROLE_PROXY_PASSIVE;
}

// Checks both directions: credentials need a connect setting, and a connect value needs its
// credentials. With connect "psk" and only certificate files, the first two tests pass and the
// last one fails. With connect "unencrypted", configured credentials are accepted.
int check_outgoing(const trv_tls_settings& t, std::string* error) {
  if (t[S::cert_file] && !t[S::connect]) return fail_with(error, msg_missing(S::cert_file, S::connect));
  if (t[S::psk_file] && !t[S::connect]) return fail_with(error, msg_missing(S::psk_file, S::connect));
  if (t.connect_attr == TRV_CONN_TLS_CERT && !t[S::cert_file]) {
    return fail_with(error, msg_requires(S::connect, S::cert_file));
  }
  if (t.connect_attr == TRV_CONN_TLS_PSK && !t[S::psk_file]) {
    return fail_with(error, msg_requires(S::connect, S::psk_file));
  }
  return SUCCEED;
}

// The same rules as check_outgoing, but accept_attrs is a set of bits, so each is tested
// separately: "cert,psk" needs both the certificate file and the PSK file.
int check_incoming(const trv_tls_settings& t, std::string* error) {
  if (t[S::cert_file] && !t[S::accept]) return fail_with(error, msg_missing(S::cert_file, S::accept));
  if (t[S::psk_file] && !t[S::accept]) return fail_with(error, msg_missing(S::psk_file, S::accept));
  if ((t.accept_attrs & TRV_CONN_TLS_CERT) != 0 && !t[S::cert_file]) {
    return fail_with(error, msg_requires(S::accept, S::cert_file));
  }
  if ((t.accept_attrs & TRV_CONN_TLS_PSK) != 0 && !t[S::psk_file]) {
    return fail_with(error, msg_requires(S::accept, S::psk_file));
  }
  return SUCCEED;
}

}  // namespace

bool trv_tls_settings::any_present() const {
  for (const auto& value : values) {
    if (value) return true;
  }
  return false;
}

// Null stands for an absent setting, which lets load_certificates and load_psk test for a file and
// fetch its name in one step.
const char* trv_tls_settings::text(trv_tls_setting s) const {
  const auto& value = (*this)[s];
  return value ? value->c_str() : nullptr;
}

// One object for the whole process, built on the first call. trv_tls_check_settings validates it
// and fills in its attributes, and each thread's trv_tls_init_child reads it.
trv_tls_settings& trv_tls_config() {
  static trv_tls_settings settings;
  return settings;
}

// Stops at the first problem, so one message is reported at a time. The attributes in `t` are
// rewritten along the way and are meaningful only after SUCCEED.
int trv_tls_validate_settings(trv_tls_settings& t, std::string* error) {
  for (int i = 0; i < TRV_TLS_SETTING_COUNT; ++i) {
    // The cast relies on the enum values being the indexes of `values`. Past this loop, every
    // setting that is present has visible text.
    if (t.values[i] && blank(*t.values[i])) return fail_with(error, msg_empty(static_cast<S>(i)));
  }

  // An absent connect setting means unencrypted; the same default applies to accept below.
  t.connect_attr = TRV_CONN_UNENCRYPTED;
  if (t[S::connect]) {
    t.connect_attr = attribute_of(*t[S::connect]);
    if (t.connect_attr == 0) return fail_with(error, msg_invalid(S::connect));
  }

  t.accept_attrs = TRV_CONN_UNENCRYPTED;
  if (t[S::accept]) {
    // Pieces are taken as written: "unencrypted, psk" is not a valid set.
    t.accept_attrs = 0;
    const std::string& text = *t[S::accept];
    // Each pass takes the text up to the next comma. For "psk,cert" the first piece is "psk" with
    // the comma at 3, then start becomes 4 and the rest, "cert", ends the loop. A trailing comma
    // leaves an empty last piece, which is refused; a repeated piece sets the same bit again.
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      const int attr = attribute_of(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (attr == 0) return fail_with(error, msg_invalid(S::accept));
      t.accept_attrs |= attr;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // The group checks come first because the direction checks look only at cert_file and psk_file;
  // by then each of these implies the rest of its group.
  if (check_certificate_group(t, error) != SUCCEED) return FAIL;
  if (check_psk_group(t, error) != SUCCEED) return FAIL;
  // An agent with both active servers and listeners goes through both direction checks.
  if (checks_outgoing(t) && check_outgoing(t, error) != SUCCEED) return FAIL;
  if (checks_incoming(t) && check_incoming(t, error) != SUCCEED) return FAIL;
  return SUCCEED;
}

// Returns only when the settings are valid; otherwise it logs the reason, releases this thread's
// TLS state and ends the process.
void trv_tls_check_settings() {
  std::string error;
  if (trv_tls_validate_settings(trv_tls_config(), &error) == SUCCEED) return;
  write_log(LEVEL_CRITICAL, "%s", error.c_str());
  trv_tls_teardown();
  exit(EXIT_FAILURE);
}

// Validation of the ten TLS settings, with the message forms of the agent, the
// sender and the get program.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "trv/common.h"
#include "trv/tls.h"

namespace {

using S = trv_tls_setting;

// Switches the global program_role for the length of a scope. The messages under test depend on
// that global, so a role left behind would change the wording expected by whatever runs next in
// the process.
struct role_guard {
  // The default member initializer runs before the constructor body, so this holds the old role by
  // the time program_role is overwritten.
  unsigned saved = program_role;
  explicit role_guard(unsigned role) { program_role = role; }
  // Restoring in the destructor also covers a scope that is left early. Guards that nest unwind in
  // reverse order, so the outermost one puts back the first value.
  ~role_guard() { program_role = saved; }
};

// One row of the table: the inputs to a validation and the single outcome expected from it. Rows
// are filled by position, so a new field in the middle shifts the meaning of each value after it.
struct validation_case {
  const char* what;
  // Selects the message form as well as the rules. The agent rows expect the configuration
  // parameter name alone, the sender rows expect that name together with the command line flag,
  // and the get rows expect the flag alone.
  unsigned role;
  // Only the settings listed here are assigned. Leaving one out differs from giving it an empty
  // string: the row with psk_file set to "" expects "defined but empty", while an absent one is
  // accepted or reported as not defined. The list does not own its pairs; they live as long as the
  // table does, and copying a row would not copy them.
  std::initializer_list<std::pair<S, const char*>> values;
  // This flag and the next decide whether an agent must be able to use its modes. Connect mode
  // "cert" with no certificate fails when active_servers is true, yet passes with
  // TRV_CONN_TLS_CERT when it is false. The sender rows leave both flags false and still expect
  // "psk" without a key file to fail.
  bool active_servers;
  bool listeners;
  const char* message;  // nullptr: valid
  // Compared only for valid rows, as is accept_attrs; the zeros in failing rows are fillers.
  int connect_attr;
  // A bit set, unlike the single connect mode: "unencrypted,psk" gives TRV_CONN_UNENCRYPTED |
  // TRV_CONN_TLS_PSK. With no accept value the expected set is TRV_CONN_UNENCRYPTED.
  int accept_attrs;
};

// Several rows break two rules at once to pin down which is reported first. With connect "bad" and
// psk_file "", the expected message is the one for the empty file, so the check for empty values
// has to cover all settings before modes are parsed. Keep both faults when editing such a row, or
// it no longer tests order.
const validation_case kCases[] = {
    {"nothing set", PROGRAM_ROLE_AGENT, {}, true, true, nullptr, TRV_CONN_UNENCRYPTED, TRV_CONN_UNENCRYPTED},
    {"accept set of two kinds", PROGRAM_ROLE_AGENT,
     {{S::accept, "unencrypted,psk"}, {S::psk_file, "k"}, {S::psk_identity, "id"}}, false, true, nullptr,
     TRV_CONN_UNENCRYPTED, TRV_CONN_UNENCRYPTED | TRV_CONN_TLS_PSK},
    {"space after the comma", PROGRAM_ROLE_AGENT,
     {{S::accept, "unencrypted, psk"}, {S::psk_file, "k"}, {S::psk_identity, "id"}}, false, true,
     "invalid value of \"TLSAccept\" parameter", 0, 0},
    {"empty piece", PROGRAM_ROLE_AGENT, {{S::accept, "psk,"}}, false, true, "invalid value of \"TLSAccept\" parameter",
     0, 0},
    {"connect mode in capitals", PROGRAM_ROLE_AGENT, {{S::connect, "CERT"}}, true, false,
     "invalid value of \"TLSConnect\" parameter", 0, 0},
    {"white space only", PROGRAM_ROLE_AGENT, {{S::connect, "psk"}, {S::ca_file, " \t\r\n\v\f"}}, true, false,
     "configuration parameter \"TLSCAFile\" is defined but empty", 0, 0},
    {"empty comes before invalid", PROGRAM_ROLE_AGENT, {{S::connect, "bad"}, {S::psk_file, ""}}, true, false,
     "configuration parameter \"TLSPSKFile\" is defined but empty", 0, 0},
    {"certificate without key", PROGRAM_ROLE_AGENT, {{S::cert_file, "c"}, {S::ca_file, "a"}}, false, false,
     "parameter \"TLSCertFile\" is defined, but \"TLSKeyFile\" is not defined", 0, 0},
    {"certificate without CA", PROGRAM_ROLE_AGENT, {{S::cert_file, "c"}, {S::key_file, "k"}}, false, false,
     "parameter \"TLSCertFile\" is defined, but \"TLSCAFile\" is not defined", 0, 0},
    {"CRL without certificate", PROGRAM_ROLE_AGENT, {{S::crl_file, "r"}, {S::server_cert_subject, "CN=x"}}, false,
     false, "parameter \"TLSCRLFile\" is defined, but \"TLSCertFile\" is not defined", 0, 0},
    {"subject without certificate", PROGRAM_ROLE_AGENT, {{S::server_cert_subject, "CN=x"}}, false, false,
     "parameter \"TLSServerCertSubject\" is defined, but \"TLSCertFile\" is not defined", 0, 0},
    {"PSK file without identity", PROGRAM_ROLE_AGENT, {{S::psk_file, "k"}}, false, false,
     "parameter \"TLSPSKFile\" is defined, but \"TLSPSKIdentity\" is not defined", 0, 0},
    {"identity without PSK file", PROGRAM_ROLE_AGENT, {{S::psk_identity, "id"}}, false, false,
     "parameter \"TLSPSKIdentity\" is defined, but \"TLSPSKFile\" is not defined", 0, 0},
    {"identity not UTF-8", PROGRAM_ROLE_AGENT, {{S::psk_identity, "a\xC3"}, {S::psk_file, "k"}}, false, false,
     "parameter \"TLSPSKIdentity\" value is not a valid UTF-8 string", 0, 0},
    {"agent with servers: PSK file without connect mode", PROGRAM_ROLE_AGENT,
     {{S::psk_file, "k"}, {S::psk_identity, "id"}}, true, false,
     "parameter \"TLSPSKFile\" is defined, but \"TLSConnect\" is not defined", 0, 0},
    {"agent with servers: connect cert without certificate", PROGRAM_ROLE_AGENT, {{S::connect, "cert"}}, true, false,
     "parameter \"TLSConnect\" value requires \"TLSCertFile\", but it is not defined", 0, 0},
    {"agent without servers: connect mode not needed", PROGRAM_ROLE_AGENT, {{S::connect, "cert"}}, false, false,
     nullptr, TRV_CONN_TLS_CERT, TRV_CONN_UNENCRYPTED},
    {"agent with listeners: certificate without accept set", PROGRAM_ROLE_AGENT,
     {{S::cert_file, "c"}, {S::key_file, "k"}, {S::ca_file, "a"}}, false, true,
     "parameter \"TLSCertFile\" is defined, but \"TLSAccept\" is not defined", 0, 0},
    {"agent with listeners: accept psk without PSK file", PROGRAM_ROLE_AGENT, {{S::accept, "psk"}}, false, true,
     "parameter \"TLSAccept\" value requires \"TLSPSKFile\", but it is not defined", 0, 0},
    {"agent without listeners or servers: accept cert passes", PROGRAM_ROLE_AGENT, {{S::accept, "cert"}}, false,
     false, nullptr, TRV_CONN_UNENCRYPTED, TRV_CONN_TLS_CERT},
    {"sender: connect psk without PSK file", PROGRAM_ROLE_SENDER, {{S::connect, "psk"}}, false, false,
     "parameter \"TLSConnect\" or \"--tls-connect\" value requires \"TLSPSKFile\" or \"--tls-psk-file\", but "
     "neither of them is defined",
     0, 0},
    {"sender: empty", PROGRAM_ROLE_SENDER, {{S::key_file, " "}}, false, false,
     "configuration parameter \"TLSKeyFile\" or \"--tls-key-file\" is defined but empty", 0, 0},
    {"sender: invalid", PROGRAM_ROLE_SENDER, {{S::connect, "tls"}}, false, false,
     "invalid value of \"TLSConnect\" or \"--tls-connect\" parameter", 0, 0},
    {"sender: missing", PROGRAM_ROLE_SENDER, {{S::server_cert_issuer, "CN=a"}}, false, false,
     "parameter \"TLSServerCertIssuer\" or \"--tls-server-cert-issuer\" is defined, but neither \"TLSCertFile\" nor "
     "\"--tls-cert-file\" is defined",
     0, 0},
    {"sender: not UTF-8", PROGRAM_ROLE_SENDER, {{S::psk_identity, "\xFF"}, {S::psk_file, "k"}}, false, false,
     "parameter \"TLSPSKIdentity\" or \"--tls-psk-identity\" value is not a valid UTF-8 string", 0, 0},
    {"sender: PSK without connect mode", PROGRAM_ROLE_SENDER, {{S::psk_identity, "i"}, {S::psk_file, "k"}}, false,
     false,
     "parameter \"TLSPSKFile\" or \"--tls-psk-file\" is defined, but neither \"TLSConnect\" nor \"--tls-connect\" is "
     "defined",
     0, 0},
    {"sender: valid PSK", PROGRAM_ROLE_SENDER, {{S::connect, "psk"}, {S::psk_identity, "i"}, {S::psk_file, "k"}},
     false, false, nullptr, TRV_CONN_TLS_PSK, TRV_CONN_UNENCRYPTED},
    {"get: issuer without certificate", PROGRAM_ROLE_GET, {{S::server_cert_issuer, "CN=a"}}, false, false,
     "parameter \"--tls-agent-cert-issuer\" is defined, but \"--tls-cert-file\" is not defined", 0, 0},
    {"get: connect cert without certificate", PROGRAM_ROLE_GET, {{S::connect, "cert"}}, false, false,
     "parameter \"--tls-connect\" value requires \"--tls-cert-file\", but it is not defined", 0, 0},
    {"get: empty subject", PROGRAM_ROLE_GET, {{S::server_cert_subject, ""}}, false, false,
     "configuration parameter \"--tls-agent-cert-subject\" is defined but empty", 0, 0},
    {"get: valid certificate", PROGRAM_ROLE_GET,
     {{S::connect, "cert"}, {S::cert_file, "c"}, {S::key_file, "k"}, {S::ca_file, "a"}}, false, false, nullptr,
     TRV_CONN_TLS_CERT, TRV_CONN_UNENCRYPTED},
};

// Runs each row on its own settings object. The checks are EXPECT ones, so a failing row does not
// stop those after it.
TEST(TlsSettings, ValidationInOrderWithEveryMessageForm) {
  for (const validation_case& c : kCases) {
    // Adds the row's description to a failure, which would otherwise show only a line shared by
    // the whole table.
    SCOPED_TRACE(c.what);
    // Must be in place before the validation call, and is undone at the end of each pass.
    role_guard role(c.role);
    trv_tls_settings settings;
    // Values are stored by setting, so their order within a row has no effect on which error comes
    // first.
    for (const auto& [setting, value] : c.values) settings[setting] = value;
    settings.has_active_servers = c.active_servers;
    settings.has_listeners = c.listeners;
    std::string error;
    const int status = trv_tls_validate_settings(settings, &error);
    if (c.message == nullptr) {
      EXPECT_EQ(status, SUCCEED) << error;
      EXPECT_EQ(settings.connect_attr, c.connect_attr);
      EXPECT_EQ(settings.accept_attrs, c.accept_attrs);
    } else {
      EXPECT_EQ(status, FAIL);
      // The whole text is compared, so a change of quotes or wording in a message breaks its rows.
      EXPECT_EQ(error, c.message);
    }
  }
}

// The first argument picks the form: 0 gives the configuration file name, 1 the command line flag.
TEST(TlsSettings, NamesByFormAndProgram) {
  {
    // The inner block ends this guard before the next one starts, and lets the same variable name
    // be used again.
    role_guard role(PROGRAM_ROLE_SENDER);
    EXPECT_STREQ(trv_tls_setting_name(0, S::server_cert_issuer), "TLSServerCertIssuer");
    EXPECT_STREQ(trv_tls_setting_name(1, S::server_cert_issuer), "--tls-server-cert-issuer");
    EXPECT_STREQ(trv_tls_setting_name(1, S::accept), "--tls-accept");
  }
  role_guard role(PROGRAM_ROLE_GET);
  // Under the get role the flag says "agent" where the sender's says "server", since the peer is
  // an agent there.
  EXPECT_STREQ(trv_tls_setting_name(1, S::server_cert_subject), "--tls-agent-cert-subject");
  // The role leaves the configuration file form unchanged.
  EXPECT_STREQ(trv_tls_setting_name(0, S::server_cert_subject), "TLSServerCertSubject");
  // A flag that does not name the peer stays the same under the get role.
  EXPECT_STREQ(trv_tls_setting_name(1, S::psk_file), "--tls-psk-file");
}

}  // namespace

// The per-thread TLS state: certificates, keys, the pre-shared key, the suite lists
// and the random generator, loaded once by each thread that uses TLS.
#include <mbedtls/error.h>
#include <mbedtls/sha512.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "tls_internal.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/platform.h"

namespace {

// The pointer and its ownership flag change together. An empty slot, as trv_tls_teardown leaves
// it, means that the thread has no TLS state.
struct thread_slot {
  trv_tls_state* state = nullptr;
  bool owned = false;  // false for a state lent by another thread
};

// The slot has no destructor that frees the state, so an owned state lives until trv_tls_teardown
// is called on the same thread.
thread_local thread_slot t_slot;

// Library errors are written after a prefix; the library's texts fit in 128 bytes.
constexpr size_t kLibraryErrorSize = 128;

// Never returns, so the loaders continue after a failed check without a return of their own. The
// teardown comes before exit because the state is a heap object that exit would not destroy, and
// its destructor wipes the key.
[[noreturn]] void fail_start(const std::string& message) {
  write_log(LEVEL_CRITICAL, "%s", message.c_str());
  trv_tls_teardown();
  exit(EXIT_FAILURE);
}

// Turns names into the zero-terminated id list that the library expects, keeping their order. A
// name that the library was built without gives id 0 and is skipped; pushed in the middle, it
// would cut the list short. If no name is known, the result is just the terminator.
std::vector<int> suite_ids(const std::vector<const char*>& names) {
  std::vector<int> ids;
  for (const char* name : names) {
    if (const int id = mbedtls_ssl_get_ciphersuite_id(name); id != 0) ids.push_back(id);
  }
  ids.push_back(0);
  return ids;
}

// The level is tested first so that the line is not built for nothing. The terminating 0 is not a
// suite and is left out.
void log_suites(const char* kind, const std::vector<int>& ids) {
  if (!log_level_enabled(LEVEL_DEBUG)) return;
  std::string line = trv_format("%s() %s ciphersuites:", "trv_tls_init_child", kind);
  for (const int id : ids) {
    if (id != 0) line += trv_format(" %s", mbedtls_ssl_get_ciphersuite_name(id));
  }
  write_log(LEVEL_DEBUG, "%s", line.c_str());
}

// Each file is loaded only if its setting is present. Every context is initialised before anything
// can fail, because fail_start destroys the state and the destructor frees any context that
// exists, even one whose parsing failed.
void load_certificates(trv_tls_state& state, const trv_tls_settings& t) {
  using S = trv_tls_setting;
  if (const char* file = t.text(S::ca_file)) {
    state.ca_chain = std::make_unique<mbedtls_x509_crt>();
    mbedtls_x509_crt_init(state.ca_chain.get());
    tls_file_content content;
    int rc = content.load(file);
    // For PEM text the library needs a terminating null byte that is counted in the size, so
    // content.size() has to include it.
    if (rc == 0) rc = mbedtls_x509_crt_parse(state.ca_chain.get(), content.data(), content.size());
    if (rc < 0) fail_start(trv_format("cannot parse CA certificate(s) in file \"%s\": %s", file,
                                      tls_library_error("", rc).c_str()));
    // A positive result is the number of certificates that could not be parsed while others were.
    // With three in the file and one bad, rc is 1 and the start fails instead of going on with a
    // partial chain.
    if (rc > 0) fail_start(trv_format("cannot parse %d CA certificate(s) in file \"%s\"", rc, file));
    write_log(LEVEL_DEBUG, "%s() loaded CA certificate(s) from file \"%s\"", "trv_tls_init_child", file);
  }
  if (const char* file = t.text(S::crl_file)) {
    state.crl = std::make_unique<mbedtls_x509_crl>();
    mbedtls_x509_crl_init(state.crl.get());
    tls_file_content content;
    int rc = content.load(file);
    if (rc == 0) rc = mbedtls_x509_crl_parse(state.crl.get(), content.data(), content.size());
    // The CRL parser has no partial count like the certificate parser, so anything but 0 is
    // handled as an error code.
    if (rc != 0) {
      fail_start(trv_format("cannot parse CRL file \"%s\": %s", file, tls_library_error("", rc).c_str()));
    }
    write_log(LEVEL_DEBUG, "%s() loaded CRL(s) from file \"%s\"", "trv_tls_init_child", file);
  }
  if (const char* file = t.text(S::cert_file)) {
    state.own_cert = std::make_unique<mbedtls_x509_crt>();
    mbedtls_x509_crt_init(state.own_cert.get());
    tls_file_content content;
    int rc = content.load(file);
    if (rc == 0) rc = mbedtls_x509_crt_parse(state.own_cert.get(), content.data(), content.size());
    if (rc < 0) fail_start(trv_format("cannot parse certificate(s) in file \"%s\": %s", file,
                                      tls_library_error("", rc).c_str()));
    if (rc > 0) fail_start(trv_format("cannot parse %d certificate(s) in file \"%s\"", rc, file));
    write_log(LEVEL_DEBUG, "%s() loaded certificate from file \"%s\"", "trv_tls_init_child", file);
  }
  if (const char* file = t.text(S::key_file)) {
    state.own_key = std::make_unique<mbedtls_pk_context>();
    mbedtls_pk_init(state.own_key.get());
    tls_file_content content;
    int rc = content.load(file);
    // An empty password, as the library's own key file function is given it.
    if (rc == 0) rc = mbedtls_pk_parse_key(state.own_key.get(), content.data(), content.size(),
                                           reinterpret_cast<const unsigned char*>(""), 0);
    if (rc != 0) {
      fail_start(trv_format("cannot parse the private key in file \"%s\": %s", file,
                            tls_library_error("", rc).c_str()));
    }
    write_log(LEVEL_DEBUG, "%s() loaded %" PRIu64 "-bit %s private key from file \"%s\"", "trv_tls_init_child",
              static_cast<uint64_t>(mbedtls_pk_get_bitlen(state.own_key.get())),
              mbedtls_pk_get_name(state.own_key.get()), file);
  }
}

// Does nothing without a PSK file. In validated settings the identity is present whenever the file
// is, as check_psk_group demands.
void load_psk(trv_tls_state& state, const trv_tls_settings& t) {
  using S = trv_tls_setting;
  const char* file = t.text(S::psk_file);
  if (file == nullptr) return;
  std::string error;
  if (trv_tls_read_psk_file(file, &state.psk, &error) != SUCCEED) fail_start(error);
  write_log(LEVEL_DEBUG, "%s() loaded PSK from file \"%s\"", "trv_tls_init_child", file);

  if (const char* identity = t.text(S::psk_identity)) {
    // The limit counts bytes, not characters: a UTF-8 character of two bytes uses up two. A length
    // equal to the maximum is still accepted.
    const size_t length = strlen(identity);
    if (length > TRV_TLS_PSK_IDENTITY_MAX) {
      fail_start(trv_format("PSK identity length %" PRIu64 " exceeds the maximum length of %d bytes.",
                            static_cast<uint64_t>(length), static_cast<int>(TRV_TLS_PSK_IDENTITY_MAX)));
    }
    state.psk_identity = identity;
    state.psk_identity_len = length;
    write_log(LEVEL_DEBUG, "%s() loaded PSK identity \"%s\"", "trv_tls_init_child", identity);
  }
}

// The generator is personalised with a digest of the thread id and the time, so
// that threads started together still draw different numbers.
void seed_random(trv_tls_state& state) {
  // Bytes 0 to 3 hold the thread id and bytes 4 to 7 the nanoseconds. input_len says how many are
  // filled, so that the digest does not read uninitialised bytes.
  unsigned char input[8];
  size_t input_len = 4;
  const uint32_t thread_id = static_cast<uint32_t>(trv_thread_id());
  memcpy(input, &thread_id, 4);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The remainder is at most 999999999, which fits in 32 bits.
  const uint32_t nanoseconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
  if (nanoseconds != 0) {
    memcpy(input + 4, &nanoseconds, 4);
    input_len = 8;
  }
  unsigned char personal[64];  // SHA-384 fills the first 48 bytes
  // The last argument, 1, selects SHA-384 instead of SHA-512, which is why 48 bytes are passed on
  // to the seeding.
  mbedtls_sha512_ret(input, input_len, personal, 1);

  // The seed itself comes from the entropy context; the digest is only mixed in. The generator
  // keeps a pointer to state.entropy for later reseeding, so the state must stay at its address.
  const int rc = mbedtls_ctr_drbg_seed(&state.drbg, mbedtls_entropy_func, &state.entropy, personal, 48);
  // The buffers are wiped before rc is tested, because fail_start does not return.
  tls_wipe(personal, sizeof(personal));
  tls_wipe(input, sizeof(input));
  if (rc != 0) fail_start(tls_library_error("cannot initialize random number generator: ", rc));
  state.random_ready = true;
}

// The connection layer reaches the sessions through these.
const trv_tls_ops kOps = {trv_tls_connect, trv_tls_accept, trv_tls_recv, trv_tls_send, trv_tls_end_session};

}  // namespace

// Both contexts are initialised here so that the destructor can free them even when loading fails
// before seed_random runs.
trv_tls_state::trv_tls_state() {
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
}

// The generator is freed before the entropy context it points to. The library's free functions
// release only what the contexts hold; the structures themselves go with their smart pointers
// afterwards. The key bytes are overwritten while the vector still owns them.
trv_tls_state::~trv_tls_state() {
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  if (!psk.empty()) tls_wipe(psk.data(), psk.size());
  if (own_key) mbedtls_pk_free(own_key.get());
  if (own_cert) mbedtls_x509_crt_free(own_cert.get());
  if (crl) mbedtls_x509_crl_free(crl.get());
  if (ca_chain) mbedtls_x509_crt_free(ca_chain.get());
}

// Writing through a volatile pointer keeps the compiler from dropping the writes as useless when
// the memory is about to be released.
void tls_wipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

std::string tls_library_error(const char* prefix, int code) {
  char text[kLibraryErrorSize];
  mbedtls_strerror(code, text, sizeof(text));
  return std::string(prefix) + text;
}

// The caller borrows the pointer: it is null before loading and stops being valid at this thread's
// next teardown, or at the owner's if the state was lent.
trv_tls_state* tls_thread_state() { return t_slot.state; }

bool trv_tls_state_loaded() { return t_slot.state != nullptr; }

// Builds this thread's state from the shared settings, which must have been validated before. An
// earlier state is dropped first, so a repeated call reloads everything. The new state goes into
// the slot before any loading so that teardown in fail_start can find and release it.
void trv_tls_init_child() {
  write_log(LEVEL_DEBUG, "In %s()", "trv_tls_init_child");
  trv_tls_teardown();
  t_slot.state = new trv_tls_state;
  t_slot.owned = true;
  trv_tls_state& state = *t_slot.state;
  const trv_tls_settings& settings = trv_tls_config();

  load_certificates(state, settings);
  load_psk(state, settings);

  // These flags reflect what was actually loaded. The combined list is built only when both kinds
  // of credentials exist; a list that does not apply stays empty.
  const bool with_cert = state.own_cert != nullptr;
  const bool with_psk = !state.psk.empty();
  if (with_cert) {
    state.ciphers_cert = suite_ids(tls_cert_suite_names());
    log_suites("certificate", state.ciphers_cert);
  }
  if (with_psk) {
    state.ciphers_psk = suite_ids(tls_psk_suite_names());
    log_suites("PSK", state.ciphers_psk);
  }
  if (with_cert && with_psk) {
    state.ciphers_all = suite_ids(tls_all_suite_names());
    log_suites("certificate and PSK", state.ciphers_all);
  }

  seed_random(state);
  // Registered last, so this call hands over the session functions only after the thread's state
  // is complete. The table has static storage, so the pointer stays valid.
  trv_comms_set_tls_ops(&kOps);
  write_log(LEVEL_DEBUG, "End of %s()", "trv_tls_init_child");
}

// A lent state is only forgotten, since its owner will delete it. Clearing the slot makes a second
// call harmless.
void trv_tls_teardown() {
  if (t_slot.owned) delete t_slot.state;
  t_slot = thread_slot{};
}

// Hands over a plain pointer while ownership stays here, so this thread must keep its state until
// the borrower has finished with it. Without a loaded state, the holder receives null.
void trv_tls_pass_state(trv_tls_state_holder* holder) { holder->state = t_slot.state; }

// The thread's own state is released first, so the holder must not carry a state that this same
// thread owns. Marking the slot as not owned leaves the deletion to the lender.
void trv_tls_take_state(const trv_tls_state_holder& holder) {
  trv_tls_teardown();
  t_slot.state = static_cast<trv_tls_state*>(holder.state);
  t_slot.owned = false;
}

// The order is the order of preference and survives suite_ids: suites with an ephemeral key
// exchange come before those with plain RSA.
const std::vector<const char*>& tls_cert_suite_names() {
  static const std::vector<const char*> names = {
      "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256",
      "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA",    "TLS-RSA-WITH-AES-128-GCM-SHA256",
      "TLS-RSA-WITH-AES-128-CBC-SHA256",       "TLS-RSA-WITH-AES-128-CBC-SHA"};
  return names;
}

const std::vector<const char*>& tls_psk_suite_names() {
  static const std::vector<const char*> names = {
      "TLS-ECDHE-PSK-WITH-AES-128-CBC-SHA256", "TLS-ECDHE-PSK-WITH-AES-128-CBC-SHA",
      "TLS-PSK-WITH-AES-128-GCM-SHA256", "TLS-PSK-WITH-AES-128-CBC-SHA256", "TLS-PSK-WITH-AES-128-CBC-SHA"};
  return names;
}

// Holds the six certificate suites and the five PSK suites, but not simply joined: the ephemeral
// ones of both kinds come first. A change to either of the other lists has to be repeated here at
// the right place.
const std::vector<const char*>& tls_all_suite_names() {
  static const std::vector<const char*> names = {
      "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256",
      "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA",    "TLS-ECDHE-PSK-WITH-AES-128-CBC-SHA256",
      "TLS-ECDHE-PSK-WITH-AES-128-CBC-SHA",    "TLS-RSA-WITH-AES-128-GCM-SHA256",
      "TLS-RSA-WITH-AES-128-CBC-SHA256",       "TLS-RSA-WITH-AES-128-CBC-SHA",
      "TLS-PSK-WITH-AES-128-GCM-SHA256",       "TLS-PSK-WITH-AES-128-CBC-SHA256",
      "TLS-PSK-WITH-AES-128-CBC-SHA"};
  return names;
}

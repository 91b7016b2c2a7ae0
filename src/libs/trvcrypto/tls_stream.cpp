// Non-blocking TLS server sessions: the library's own socket calls on a socket that
// never blocks, so every call returns at once with "want read" or "want write"
// instead of waiting; the caller's poll decides when to call again.
#include "trv/tls_stream.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/sha512.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "tls_internal.h"
#include "trv/common.h"

// What all sessions of one server share. The configuration keeps pointers to the certificate, key
// and generator beside it, so the object must not move and must outlive every stream opened from
// it.
struct trv_tls_server {
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;

  // Every context is initialised at once so that the destructor can run after trv_tls_server_load
  // gives up at any step.
  trv_tls_server() {
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~trv_tls_server() {
    // The configuration goes first because it refers to the other members, and the generator goes
    // before its entropy source.
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  trv_tls_server(const trv_tls_server&) = delete;
  trv_tls_server& operator=(const trv_tls_server&) = delete;
};

// One session and the socket wrapper it reads and writes through. The session stores the address
// of `net`, which is why copying is disabled.
struct trv_tls_stream {
  mbedtls_ssl_context ssl;
  mbedtls_net_context net;

  trv_tls_stream() {
    mbedtls_ssl_init(&ssl);
    mbedtls_net_init(&net);
  }
  // The socket is the caller's: only the session is freed.
  ~trv_tls_stream() { mbedtls_ssl_free(&ssl); }
  trv_tls_stream(const trv_tls_stream&) = delete;
  trv_tls_stream& operator=(const trv_tls_stream&) = delete;
};

// The deleters are defined here because the two structures are complete only in this file.
void trv_tls_server_deleter::operator()(trv_tls_server* server) const { delete server; }
void trv_tls_stream_deleter::operator()(trv_tls_stream* stream) const { delete stream; }

// Returns a ready server, or null with the reason in `error`; on each early return the smart
// pointer frees what was set up so far.
trv_tls_server_ptr trv_tls_server_load(const char* cert_file, const char* key_file, std::string* error) {
  trv_tls_server_ptr server(new trv_tls_server);
  // Personalised with the time, so that two agents started together draw apart.
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  unsigned char personal[64];
  mbedtls_sha512_ret(reinterpret_cast<const unsigned char*>(&now), sizeof(now), personal, 1);
  int rc = mbedtls_ctr_drbg_seed(&server->drbg, mbedtls_entropy_func, &server->entropy, personal, 48);
  tls_wipe(personal, sizeof(personal));
  if (rc != 0) {
    *error = tls_library_error("cannot initialize random number generator: ", rc);
    return nullptr;
  }
  // A positive result, meaning that some certificates in the file did not parse, is refused as
  // well.
  if ((rc = mbedtls_x509_crt_parse_file(&server->cert, cert_file)) != 0) {
    *error = trv_format("cannot load certificate from file \"%s\": %s", cert_file, tls_library_error("", rc).c_str());
    return nullptr;
  }
  // The null password means that the key file must not be encrypted.
  if ((rc = mbedtls_pk_parse_keyfile(&server->key, key_file, nullptr)) != 0) {
    *error = trv_format("cannot load private key from file \"%s\": %s", key_file, tls_library_error("", rc).c_str());
    return nullptr;
  }
  mbedtls_ssl_config& conf = server->conf;
  // The defaults come first because they would overwrite the settings made below. rc keeps the
  // result of whichever call failed, as the second runs only if the first succeeded.
  if ((rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT)) != 0 ||
      (rc = mbedtls_ssl_conf_own_cert(&conf, &server->cert, &server->key)) != 0) {
    *error = tls_library_error("cannot set up TLS: ", rc);
    return nullptr;
  }
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &server->drbg);
  // Major 3, minor 3 is the protocol's own number for TLS 1.2, so older versions are refused.
  mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  // Scrapers do not present certificates.
  mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
  return server;
}

// No handshake happens here: the library performs it within the first reads or writes. The caller
// keeps ownership of the socket, which must already be non-blocking.
trv_tls_stream_ptr trv_tls_stream_open(trv_tls_server* server, trv_socket sock, std::string* error) {
  trv_tls_stream_ptr stream(new trv_tls_stream);
  if (const int rc = mbedtls_ssl_setup(&stream->ssl, &server->conf); rc != 0) {
    *error = tls_library_error("ssl_setup(): ", rc);
    return nullptr;
  }
  stream->net.fd = static_cast<int>(sock);
  // The last argument would be a receive function with a timeout; null makes the library use the
  // plain one, which returns at once on a non-blocking socket.
  mbedtls_ssl_set_bio(&stream->ssl, &stream->net, mbedtls_net_send, mbedtls_net_recv, nullptr);
  return stream;
}

namespace {

// Translates a library result for the caller: counts pass through, and a "want" result becomes
// TRV_IO_WOULD_BLOCK. `wants_write` is set only in that case and names the direction to poll for,
// which can differ from the call made: a read may have to send handshake data first.
int64_t stream_outcome(int rc, bool* wants_write, std::string* error, const char* what) {
  if (rc >= 0) return rc;
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    *wants_write = rc == MBEDTLS_ERR_SSL_WANT_WRITE;
    return TRV_IO_WOULD_BLOCK;
  }
  // An orderly close by the peer looks to the caller like the end of the stream, not like an
  // error.
  if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
  *error = tls_library_error(what, rc);
  return FAIL;
}

}  // namespace

int64_t trv_tls_stream_read(trv_tls_stream* stream, char* buf, size_t size, bool* wants_write, std::string* error) {
  // The library returns its count as an int, so a larger request is cut: 3000000000 bytes become
  // 2147483647. Callers go by the returned count.
  const size_t chunk = size > INT_MAX ? INT_MAX : size;
  return stream_outcome(mbedtls_ssl_read(&stream->ssl, reinterpret_cast<unsigned char*>(buf), chunk), wants_write,
                        error, "ssl_read(): ");
}

// May take fewer bytes than offered, so the caller continues from the returned count. After
// TRV_IO_WOULD_BLOCK, the library requires the call to be repeated with the same data and size.
int64_t trv_tls_stream_write(trv_tls_stream* stream, const char* data, size_t size, bool* wants_write,
                             std::string* error) {
  const size_t chunk = size > INT_MAX ? INT_MAX : size;
  return stream_outcome(mbedtls_ssl_write(&stream->ssl, reinterpret_cast<const unsigned char*>(data), chunk),
                        wants_write, error, "ssl_write(): ");
}

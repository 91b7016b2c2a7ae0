// TLS for a server that serves every connection from one thread (the metrics
// endpoint): a certificate and key loaded once, and sessions over non-blocking
// sockets whose calls never wait. The handshake runs inside the first reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "trv/comms.h"

struct trv_tls_server;
struct trv_tls_stream;

struct trv_tls_server_deleter {
  void operator()(trv_tls_server* server) const;
};
struct trv_tls_stream_deleter {
  void operator()(trv_tls_stream* stream) const;
};
using trv_tls_server_ptr = std::unique_ptr<trv_tls_server, trv_tls_server_deleter>;
using trv_tls_stream_ptr = std::unique_ptr<trv_tls_stream, trv_tls_stream_deleter>;

// Loads the certificate (or chain) and its private key; nullptr with the reason.
trv_tls_server_ptr trv_tls_server_load(const char* cert_file, const char* key_file, std::string* error);

// A session over an accepted non-blocking socket (which stays the caller's to close);
// nullptr with the reason. The server must outlive it.
trv_tls_stream_ptr trv_tls_stream_open(trv_tls_server* server, trv_socket sock, std::string* error);

// One read or write that does not wait: the byte count (0 from a read: the peer
// closed), TRV_IO_WOULD_BLOCK with `*wants_write` telling which readiness to wait
// for, or FAIL with the reason.
int64_t trv_tls_stream_read(trv_tls_stream* stream, char* buf, size_t size, bool* wants_write, std::string* error);
int64_t trv_tls_stream_write(trv_tls_stream* stream, const char* data, size_t size, bool* wants_write,
                             std::string* error);

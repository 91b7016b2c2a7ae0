// Load generator for request/reply servers on loopback: N client threads each open
// a connection per request (as passive checks do), send one request, read the reply
// until it is complete (HTTP: until the server closes), check it and record the
// latency. Runs for a fixed time and prints one line of key=value figures: requests
// per second and latency percentiles.
//
// Modes:
//   framed    agent key in a framed message         (agent, bare reference servers)
//   plain     agent key followed by a line feed
//   psk       framed key over TLS with a pre-shared key, through the agent's own TLS layer
//   nrpe      a version 2 query packet               (NRPE without TLS)
//   nrpe-tls  the same over TLS (certificate not checked: the peer's own test set-up)
//   http      GET of a path, HTTP/1.0                (metrics exporters)
//
// A measurement tool of the comparison script, for Linux only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trv/comms.h"
#include "trv/common.h"
#include "trv/tls.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Filled once by parse_options and then shared read-only by the client threads, which hold it by
// reference until main has joined them.
struct options {
  std::string mode = "framed";
  std::string host = "127.0.0.1";
  int port = 10050;
  int clients = 1;
  double seconds = 10;
  std::string key = "agent.ping";
  std::string expect = "1";  // expected reply payload (framed, plain, psk)
  std::string path = "/metrics";
  std::string psk_identity;
  std::string psk_file;
};

[[noreturn]] void usage(const char* message) {
  fprintf(stderr,
          "%s\nusage: passive_load --mode framed|plain|psk|nrpe|nrpe-tls|http [--host IP] --port N\n"
          "       [--clients N] [--seconds S] [--key KEY] [--expect TEXT] [--path PATH]\n"
          "       [--psk-identity ID --psk-file FILE]\n",
          message);
  exit(2);
}

options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // No option works without a value, so a name in last place is refused before argv[++i] would
    // step past the arguments.
    if (i + 1 >= argc) usage(("missing value of " + name).c_str());
    const char* value = argv[++i];
    if (name == "--mode") o.mode = value;
    else if (name == "--host") o.host = value;
    else if (name == "--port") o.port = atoi(value);
    else if (name == "--clients") o.clients = atoi(value);
    else if (name == "--seconds") o.seconds = atof(value);
    else if (name == "--key") o.key = value;
    else if (name == "--expect") o.expect = value;
    else if (name == "--path") o.path = value;
    else if (name == "--psk-identity") o.psk_identity = value;
    else if (name == "--psk-file") o.psk_file = value;
    else usage(("unknown option " + name).c_str());
  }
  // atoi and atof give 0 for text that is not a number, so these range checks also refuse input
  // such as "--port abc".
  if (o.port <= 0 || o.port > 65535) usage("bad port");
  if (o.clients < 1 || o.clients > 1024) usage("clients must be 1..1024");
  if (o.seconds <= 0 || o.seconds > 3600) usage("seconds must be in (0, 3600]");
  return o;
}

// Latencies in microseconds: one bucket per microsecond below 10 ms, one per 100
// microseconds from there to 10 s; slower requests share the last bucket.
class latency_histogram {
 public:
  static constexpr uint64_t kFineLimit = 10000;
  static constexpr uint64_t kCoarseStep = 100;
  static constexpr uint64_t kLimit = 10000000;
  // 10000 fine buckets plus (10000000 - 10000) / 100 = 99900 coarse ones make 109900. The
  // constructor adds one more, index 109900, for latencies of kLimit and above.
  static constexpr size_t kBuckets = kFineLimit + (kLimit - kFineLimit) / kCoarseStep;
  latency_histogram() : counts_(kBuckets + 1, 0) {}
  // Clamping to kLimit keeps the index inside counts_: a request of 12 s counts as 10000000 and
  // lands in bucket 109900.
  void add(uint64_t micros) { ++counts_[bucket_of(std::min(micros, kLimit))]; }
  // Every histogram has the same bucket layout, so adding bucket by bucket gives the counts a
  // single shared histogram would have had, without locking during the run.
  void merge(const latency_histogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  }
  uint64_t total() const {
    uint64_t n = 0;
    for (uint64_t c : counts_) n += c;
    return n;
  }
  // The smallest latency that at least `fraction` of the requests did not exceed
  // (the lower end of its bucket).
  uint64_t percentile(double fraction) const {
    const uint64_t n = total();
    if (n == 0) return 0;
    // The rank is rounded up: 150 requests at 0.99 give 148.5, so the 149th is wanted. The minimum
    // of 1 matters for tiny fractions, since rank 0 would be met by bucket 0 even when it is
    // empty.
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(fraction * static_cast<double>(n) + 0.999999));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return lower_end(i);
    }
    return kLimit;
  }

 private:
  // 12345 microseconds go to bucket 10000 + 2345 / 100 = 10023, which lower_end turns back into
  // 12300. The two functions must change together.
  static size_t bucket_of(uint64_t micros) {
    return micros < kFineLimit ? micros : kFineLimit + (micros - kFineLimit) / kCoarseStep;
  }
  static uint64_t lower_end(size_t bucket) {
    return bucket < kFineLimit ? bucket : kFineLimit + (bucket - kFineLimit) * kCoarseStep;
  }

 private:
  std::vector<uint64_t> counts_;
};

// Each client thread writes to its own element and main reads it only after the join, so no field
// needs a lock or an atomic.
struct client_result {
  latency_histogram latencies;
  uint64_t errors = 0;
  std::string first_error;
};

void note_error(client_result& r, const std::string& text) {
  // The old count is tested, so only the first failure leaves its text and later ones are just
  // counted.
  if (r.errors++ == 0) r.first_error = text;
}

// Returns a connected socket that the caller must close, or -1 with *error set. The host is a
// dotted IPv4 address; no name is looked up.
int connect_plain(const options& o, std::string* error) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &to.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    *error = std::string("connect: ") + strerror(errno);
    // The message is built before this call because close may change errno.
    close(s);
    return -1;
  }
  return s;
}

bool send_all(int s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; the default
    // SIGPIPE would end the whole program. send may also take only part of the data, hence the
    // loop.
    const ssize_t n = send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// How many bytes make the whole reply, once enough of it has arrived to tell; 0
// while unknown (and for replies that end when the server closes).
using reply_size_fn = size_t (*)(const std::string& reply);

// Reads until the reply is complete or the server closes, as a client that has its
// answer stops reading.
bool read_reply(int s, reply_size_fn reply_size, std::string* reply) {
  char buf[16384];
  // run_client passes the same string for each request, so the previous reply must go first.
  reply->clear();
  for (;;) {
    const ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n < 0) return false;
    // A close by the server counts as success even when the reply is short; judging the content is
    // left to the caller's check. For HTTP, which passes no size function, this is the normal end.
    if (n == 0) return true;
    reply->append(buf, static_cast<size_t>(n));
    if (reply_size != nullptr) {
      // Asked again after every read, because the header that holds the length may itself arrive
      // in pieces.
      const size_t whole = reply_size(*reply);
      if (whole != 0 && reply->size() >= whole) return true;
    }
  }
}

size_t framed_reply_size(const std::string& reply) {
  if (reply.size() < TRV_FRAME_HEADER_SIZE) return 0;
  uint64_t length = 0;
  // The length is little-endian after 4 bytes of magic and 1 of version, so it is read from the
  // highest byte down: 2c 01 followed by zeros gives 0x012c = 300. The cast to unsigned char keeps
  // bytes from 0x80 up from being sign-extended.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(reply[5 + static_cast<size_t>(i)]);
  return TRV_FRAME_HEADER_SIZE + static_cast<size_t>(length);
}

// Layout: magic, version, 64-bit little-endian length, payload. For "agent.ping" the length bytes
// are 0a and seven zeros. It builds both the requests and the replies they are compared with.
std::string framed(const std::string& payload) {
  std::string message(TRV_FRAME_MAGIC, 4);
  message += static_cast<char>(TRV_FRAME_VERSION);
  for (int i = 0; i < 8; ++i) message += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  return message + payload;
}

// --- NRPE version 2 packets: version, type, CRC-32, result code, 1024-byte buffer, 2 bytes padding.
constexpr size_t kNrpePacketSize = 1036;

uint32_t crc32_of(const unsigned char* data, size_t size) {
  static uint32_t table[256];
  // Initialising a static local is thread-safe and happens once, so clients starting together all
  // find the table complete before they use it.
  static const bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string nrpe_query(const std::string& command) {
  std::string packet(kNrpePacketSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(packet.data());
  p[1] = 2;  // version 2
  p[3] = 1;  // query
  // At most 1023 bytes are copied, so the 1024-byte buffer always keeps a terminating zero from
  // the zero-filled packet.
  memcpy(p + 10, command.data(), std::min<size_t>(command.size(), 1023));
  // The checksum covers the whole packet with its own field still zero, so it has to be computed
  // after the other fields are set and before bytes 4 to 7 are written. It is stored high byte
  // first.
  const uint32_t crc = crc32_of(p, packet.size());
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  return packet;
}

size_t nrpe_reply_size(const std::string&) { return kNrpePacketSize; }

// The text starts at offset 10 and ends at the first zero byte or the end of the reply. It only
// has to begin with the expected text, so "1" also accepts "1 user"; the framed modes need an
// exact match.
bool nrpe_reply_ok(const std::string& reply, const std::string& expect, std::string* error) {
  if (reply.size() < 10 || reply[3] != 2) {
    *error = "not an NRPE response (" + std::to_string(reply.size()) + " bytes)";
    return false;
  }
  const std::string text(reply.c_str() + 10, strnlen(reply.c_str() + 10, reply.size() - 10));
  if (text.compare(0, expect.size(), expect) != 0) {
    *error = "unexpected reply [" + text + "]";
    return false;
  }
  return true;
}

// --- One request of each mode; true when the reply is the expected one.

bool request_socket(const options& o, const std::string& message, reply_size_fn reply_size, std::string* reply,
                    std::string* error) {
  const int s = connect_plain(o, error);
  if (s < 0) return false;
  const bool ok = send_all(s, message) && read_reply(s, reply_size, reply);
  if (!ok) *error = std::string("transfer: ") + strerror(errno);
  close(s);
  return ok;
}

// Comparing with a freshly framed message checks magic, version, length and payload at once, and
// also refuses surplus bytes.
bool check_framed_reply(const std::string& reply, const std::string& expect, std::string* error) {
  if (reply == framed(expect)) return true;
  *error = "unexpected reply of " + std::to_string(reply.size()) + " bytes";
  return false;
}

bool request_psk(const options& o, std::string* error) {
  trv_conn conn;
  if (trv_comms_connect(&conn, nullptr, o.host.c_str(), static_cast<uint16_t>(o.port), 30, TRV_CONN_TLS_PSK,
                        o.psk_identity.c_str(), nullptr) != SUCCEED) {
    *error = trv_comms_error();
    return false;
  }
  bool ok = trv_comms_send(&conn, o.key.data(), o.key.size(), TRV_SEND_FRAMED, 0) == SUCCEED &&
            trv_comms_receive(&conn, 0, 0) != FAIL;
  if (!ok) {
    *error = trv_comms_error();
  } else if (std::string(conn.data, conn.received_len) != o.expect) {
    *error = "unexpected reply [" + std::string(conn.data, conn.received_len) + "]";
    ok = false;
  }
  trv_comms_close(&conn);
  return ok;
}

// TLS for NRPE through mbed TLS, one configuration shared by a thread's requests.
class nrpe_tls_client {
 public:
  // The configuration keeps a pointer to drbg_, and drbg_ one to entropy_. The destructor
  // therefore frees them in the order user before used, and the object must not be copied.
  nrpe_tls_client() {
    mbedtls_ssl_config_init(&config_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    // Has to follow mbedtls_ssl_config_defaults, which for a client sets certificate verification
    // to required.
    mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
  }
  ~nrpe_tls_client() {
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  nrpe_tls_client(const nrpe_tls_client&) = delete;
  nrpe_tls_client& operator=(const nrpe_tls_client&) = delete;

  bool request(const options& o, const std::string& message, std::string* reply, std::string* error) {
    int s = connect_plain(o, error);
    if (s < 0) return false;
    mbedtls_net_context net;
    net.fd = s;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    bool ok = mbedtls_ssl_setup(&ssl, &config_) == 0;
    mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    int rc = 0;
    // WANT_READ and WANT_WRITE only mean that the step must be repeated; any other code ends the
    // handshake and stays in rc for the error text.
    while (ok && (rc = mbedtls_ssl_handshake(&ssl)) != 0) {
      if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) ok = false;
    }
    size_t written = 0;
    while (ok && written < message.size()) {
      rc = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(message.data()) + written,
                             message.size() - written);
      if (rc > 0) written += static_cast<size_t>(rc);
      else if (rc != MBEDTLS_ERR_SSL_WANT_WRITE) ok = false;
    }
    reply->clear();
    unsigned char buf[4096];
    // Stops at a full packet or when the server closes. A reply cut short by a close is still
    // returned as ok here and left to nrpe_reply_ok.
    while (ok && reply->size() < kNrpePacketSize) {
      rc = mbedtls_ssl_read(&ssl, buf, sizeof(buf));
      if (rc > 0) reply->append(reinterpret_cast<char*>(buf), static_cast<size_t>(rc));
      else if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) break;
      else if (rc != MBEDTLS_ERR_SSL_WANT_READ) ok = false;
    }
    if (!ok) *error = "TLS error " + std::to_string(rc);
    // The closing alert travels over the socket, so it is sent before the context is freed and the
    // descriptor closed.
    mbedtls_ssl_close_notify(&ssl);
    mbedtls_ssl_free(&ssl);
    close(s);
    return ok;
  }

 private:
  mbedtls_ssl_config config_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
};

// Repeats the chosen mode's request until the deadline. The deadline is looked at only between
// requests, so one already started runs to its end. The messages are built once, outside the
// measured time.
void run_client(const options& o, clock_type::time_point deadline, client_result* result) {
  const std::string framed_request = framed(o.key);
  const std::string plain_request = o.key + "\n";
  const std::string nrpe_request = nrpe_query(o.key);
  const std::string http_request = "GET " + o.path + " HTTP/1.0\r\nHost: " + o.host + "\r\n\r\n";
  std::unique_ptr<nrpe_tls_client> tls;
  if (o.mode == "nrpe-tls") tls = std::make_unique<nrpe_tls_client>();
  if (o.mode == "psk") trv_tls_init_child();

  std::string reply;
  while (clock_type::now() < deadline) {
    const clock_type::time_point start = clock_type::now();
    std::string error;
    bool ok = false;
    if (o.mode == "framed") {
      ok = request_socket(o, framed_request, framed_reply_size, &reply, &error) && check_framed_reply(reply, o.expect, &error);
    } else if (o.mode == "plain") {
      // Only the request is bare in this mode; the reply is expected in a frame, as in framed
      // mode.
      ok = request_socket(o, plain_request, framed_reply_size, &reply, &error) && check_framed_reply(reply, o.expect, &error);
    } else if (o.mode == "psk") {
      ok = request_psk(o, &error);
    } else if (o.mode == "nrpe") {
      ok = request_socket(o, nrpe_request, nrpe_reply_size, &reply, &error) && nrpe_reply_ok(reply, o.expect, &error);
    } else if (o.mode == "nrpe-tls") {
      ok = tls->request(o, nrpe_request, &reply, &error) && nrpe_reply_ok(reply, o.expect, &error);
    } else {
      ok = request_socket(o, http_request, nullptr, &reply, &error);
      // Both versions are accepted because a server may answer an HTTP/1.0 request with an
      // HTTP/1.1 status line. The 12 characters compared are the version, a space and the code.
      if (ok && reply.compare(0, 12, "HTTP/1.0 200") != 0 && reply.compare(0, 12, "HTTP/1.1 200") != 0) {
        error = "HTTP status [" + reply.substr(0, reply.find('\r')) + "]";
        ok = false;
      }
    }
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start).count();
    // The time covers connecting, any TLS handshake, the transfer, the check and the close.
    // Failures are kept out of the histogram, so quick refusals cannot lower the percentiles.
    if (ok) {
      result->latencies.add(static_cast<uint64_t>(micros));
    } else {
      note_error(*result, error);
      // A refused or failing server is not hammered in a tight loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (o.mode == "psk") trv_tls_teardown();
}

// Writes the process-wide TLS settings, so main calls it before any client thread starts and runs
// trv_tls_init_child.
void configure_psk(const options& o) {
  if (o.psk_identity.empty() || o.psk_file.empty()) usage("psk needs --psk-identity and --psk-file");
  using S = trv_tls_setting;
  trv_tls_settings& tls = trv_tls_config();
  tls[S::connect] = "psk";
  tls[S::psk_identity] = o.psk_identity;
  tls[S::psk_file] = o.psk_file;
  trv_tls_check_settings();
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  const std::vector<std::string> modes = {"framed", "plain", "psk", "nrpe", "nrpe-tls", "http"};
  // Needed because run_client treats every mode it does not recognise as HTTP.
  if (std::find(modes.begin(), modes.end(), o.mode) == modes.end()) usage("unknown mode");
  if (o.mode == "psk") configure_psk(o);

  // Sized before the threads start and never resized, since each thread holds a pointer to its
  // element.
  std::vector<client_result> results(static_cast<size_t>(o.clients));
  std::vector<std::thread> clients;
  const clock_type::time_point start = clock_type::now();
  const clock_type::time_point deadline =
      start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.seconds));
  for (client_result& r : results) clients.emplace_back(run_client, std::cref(o), deadline, &r);
  for (std::thread& t : clients) t.join();
  // Taken after the joins, so it includes requests that ran past the deadline. The rate is divided
  // by this time and not by the seconds asked for.
  const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();

  latency_histogram all;
  uint64_t errors = 0;
  std::string first_error;
  for (const client_result& r : results) {
    all.merge(r.latencies);
    errors += r.errors;
    // This is the first error of the lowest-numbered client that had one, not necessarily the
    // earliest in time.
    if (first_error.empty()) first_error = r.first_error;
  }
  const uint64_t done = all.total();
  printf("mode=%s clients=%d seconds=%.2f requests=%llu errors=%llu req_per_s=%.0f p50_us=%llu p99_us=%llu\n",
         o.mode.c_str(), o.clients, elapsed, static_cast<unsigned long long>(done),
         static_cast<unsigned long long>(errors), static_cast<double>(done) / elapsed,
         static_cast<unsigned long long>(all.percentile(0.50)),
         static_cast<unsigned long long>(all.percentile(0.99)));
  if (errors != 0) fprintf(stderr, "first error: %s\n", first_error.c_str());
  // One successful request is enough for exit code 0, even if others failed; 1 means that none
  // succeeded, and usage errors exit with 2.
  return done > 0 ? 0 : 1;
}

// The endpoint's connection thread. One wait covers every listening socket and
// every connection; a connection only ever costs a buffer, so clients that send
// half a request and stall, or a flood of connections, hold no thread. Complete
// requests for /metrics are answered from the evaluation thread's latest
// exposition, or wait (without blocking anyone) for the next one.
#include "endpoint.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "agent_run.h"
#include "exposition_source.h"
#include "gzip_body.h"
#include "http_request.h"
#include "metrics_config.h"
#include "trv/common.h"
#include "trv/comms.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "trv/tls_stream.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t kMaxClients = 256;
// How long one wait lasts: short while a scrape waits for its evaluation, so that
// the answer goes out as soon as it is ready; when idle, until the nearest deadline
// of a connection or a second (each wake-up costs the host a little, and the stop
// wakes the wait by connecting to it).
constexpr int kIdleWaitMs = 1000;
constexpr int kScrapeWaitMs = 5;
constexpr size_t kReadChunk = 16384;
constexpr int kMaxAcceptsPerWait = 64;
// An idle kept-alive connection is closed after this; scrapers reconnect.
constexpr auto kKeepAliveIdle = std::chrono::seconds(300);
// A reply the peer does not take within this is abandoned.
constexpr auto kReplyLimit = std::chrono::seconds(30);
// Scrapes within this of an evaluation's start share it.
constexpr auto kShareWindow = std::chrono::seconds(1);

constexpr const char* kContentType = "text/plain; version=0.0.4";

// One scraper's connection.
struct client {
  trv_socket sock = TRV_INVALID_SOCKET;
  std::string peer;
  http_request_reader reader;
  std::string out;  // the reply being written
  size_t out_pos = 0;
  bool close_after_reply = false;
  // A request for /metrics waiting for an evaluation newer than `after_generation`.
  bool waiting = false;
  uint64_t after_generation = 0;
  http_request pending;
  // The current phase (reading a started request, writing a reply) must end by then.
  steady::time_point deadline{};
  steady::time_point last_activity{};
  // HTTPS: the session, and whether its last call waits for the socket to be writable.
  trv_tls_stream_ptr tls;
  bool tls_wants_write = false;
};

std::vector<trv_conn>& listen_records() {
  static std::vector<trv_conn> records;
  return records;
}

// The certificate and key when the endpoint serves HTTPS; loaded with the sockets.
trv_tls_server_ptr& tls_server() {
  static trv_tls_server_ptr server;
  return server;
}

// One read or write of a connection, through its TLS session when it has one.
int64_t client_io(client& c, char* read_buf, const char* write_data, size_t size) {
  if (!c.tls) {
    return read_buf != nullptr ? trv_comms_read_now(c.sock, read_buf, size)
                               : trv_comms_write_now(c.sock, write_data, size);
  }
  std::string error;
  bool wants_write = false;
  const int64_t n = read_buf != nullptr ? trv_tls_stream_read(c.tls.get(), read_buf, size, &wants_write, &error)
                                        : trv_tls_stream_write(c.tls.get(), write_data, size, &wants_write, &error);
  c.tls_wants_write = n == TRV_IO_WOULD_BLOCK && wants_write;
  if (n == FAIL) write_log(LEVEL_DEBUG, "metrics endpoint: connection from %s: %s", c.peer.c_str(), error.c_str());
  return n;
}

std::string reply_head(int status, size_t length, bool keep_alive, bool http10, const char* extra_headers) {
  std::string head = trv_format("HTTP/1.1 %d %s\r\n", status, http_reason(status));
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += extra_headers;
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

class endpoint {
 public:
  endpoint() : source_(&refused_) {}

  void run();

 private:
  void accept_from(trv_socket listening);
  bool make_room();
  // Reads what has come; false when the connection is to be closed.
  bool read_from(client& c);
  // Passes the bytes just read to the connection's request reader.
  void take_bytes(client& c, size_t n);
  void handle(client& c, const http_request& request);
  void reply_error(client& c, int status);
  void reply_metrics(client& c, exposition_snapshot& snapshot);
  // Writes what the peer takes now; false when the connection is to be closed.
  bool write_to(client& c);
  // After a reply: the next request already received, if any.
  void next_request(client& c);
  // Answers a complete or refused request, or bounds the time of one begun.
  void after_parse(client& c, http_request_reader::state outcome);
  void queue_reply(client& c, std::string head, const std::string* body, bool close);
  void serve_waiting();
  int idle_wait_ms() const;
  void close_client(std::list<client>::iterator it);

  std::atomic<uint64_t> refused_{0};
  exposition_source source_;
  std::list<client> clients_;
  trv_conn scratch_;  // peer address of a connection being accepted
  std::vector<char> read_buf_ = std::vector<char>(kReadChunk);
  int waiting_count_ = 0;
};

void endpoint::close_client(std::list<client>::iterator it) {
  if (it->waiting) --waiting_count_;
  trv_comms_close_socket(it->sock);
  clients_.erase(it);
}

// Makes room for a new connection by closing the one idle longest; false when every
// connection is busy with a request.
bool endpoint::make_room() {
  auto oldest = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->waiting || !it->out.empty()) continue;
    if (oldest == clients_.end() || it->last_activity < oldest->last_activity) oldest = it;
  }
  if (oldest == clients_.end()) return false;
  close_client(oldest);
  ++refused_;
  return true;
}

void endpoint::accept_from(trv_socket listening) {
  const metrics_config& config = trv_metrics_config();
  for (int n = 0; n < kMaxAcceptsPerWait; ++n) {
    if (trv_comms_accept_now(listening, &scratch_) != SUCCEED) return;  // none left
    const trv_socket sock = scratch_.sock;
    scratch_.sock = TRV_INVALID_SOCKET;
    if (trv_comms_peer_allowed(&scratch_, config.allowed_peers.c_str(), 0) != SUCCEED) {
      write_log(LEVEL_DEBUG, "metrics endpoint: %s", trv_comms_error());
      trv_comms_close_socket(sock);
      ++refused_;
      continue;
    }
    if (clients_.size() >= kMaxClients && !make_room()) {
      write_log(LEVEL_DEBUG, "metrics endpoint: connection from %s refused: too many connections", scratch_.peer_text);
      trv_comms_close_socket(sock);
      ++refused_;
      continue;
    }
    client& c = clients_.emplace_back();
    c.sock = sock;
    c.peer = scratch_.peer_text;
    c.last_activity = steady::now();
    if (tls_server()) {
      std::string error;
      c.tls = trv_tls_stream_open(tls_server().get(), sock, &error);
      if (!c.tls) {
        write_log(LEVEL_WARNING, "metrics endpoint: connection from %s: %s", c.peer.c_str(), error.c_str());
        close_client(std::prev(clients_.end()));
        continue;
      }
      // The handshake must end within Timeout, as a request must.
      c.deadline = c.last_activity + std::chrono::seconds(trv_settings().timeout);
    }
  }
}

void endpoint::queue_reply(client& c, std::string head, const std::string* body, bool close) {
  c.out = std::move(head);
  if (body != nullptr) c.out += *body;
  c.out_pos = 0;
  c.close_after_reply = close;
  c.deadline = steady::now() + kReplyLimit;
}

void endpoint::reply_error(client& c, int status) {
  // The request could not be read to its end: nothing after it can be trusted.
  const bool close = status == 400 || status == 408 || status == 414 || status == 431 || status == 505;
  const bool keep_alive = !close && c.pending.keep_alive;
  const std::string body = std::string(http_reason(status)) + "\n";
  const char* extra =
      status == 405 ? "Content-Type: text/plain\r\nAllow: GET, HEAD\r\n" : "Content-Type: text/plain\r\n";
  queue_reply(c, reply_head(status, body.size(), keep_alive, c.pending.http10, extra),
              c.pending.method == "HEAD" ? nullptr : &body, !keep_alive);
}

void endpoint::reply_metrics(client& c, exposition_snapshot& snapshot) {
  const std::string* body = &snapshot.text;
  std::string extra = std::string("Content-Type: ") + kContentType + "\r\nVary: Accept-Encoding\r\n";
  if (c.pending.accepts_gzip) {
    if (snapshot.gzipped.empty()) snapshot.gzipped = gzip_compress(snapshot.text);
    if (!snapshot.gzipped.empty()) {
      body = &snapshot.gzipped;
      extra += "Content-Encoding: gzip\r\n";
    }
  }
  const bool keep_alive = c.pending.keep_alive;
  queue_reply(c, reply_head(200, body->size(), keep_alive, c.pending.http10, extra.c_str()),
              c.pending.method == "HEAD" ? nullptr : body, !keep_alive);
}

void endpoint::handle(client& c, const http_request& request) {
  c.pending = request;
  c.deadline = {};
  if (request.method != "GET" && request.method != "HEAD") {
    reply_error(c, 405);
    return;
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path != "/metrics") {
    reply_error(c, 404);
    return;
  }
  const std::shared_ptr<exposition_snapshot> latest = source_.latest();
  if (latest && steady::now() - latest->started < kShareWindow) {
    reply_metrics(c, *latest);
    return;
  }
  c.waiting = true;
  c.after_generation = latest ? latest->generation : 0;
  ++waiting_count_;
  source_.request();
}

void endpoint::next_request(client& c) { after_parse(c, c.reader.next()); }

void endpoint::after_parse(client& c, http_request_reader::state outcome) {
  switch (outcome) {
    case http_request_reader::state::complete: handle(c, c.reader.request()); break;
    case http_request_reader::state::failed:
      c.pending = http_request{};  // the reply to what could not be read keeps nothing of the one before
      reply_error(c, c.reader.error_status());
      break;
    case http_request_reader::state::incomplete:
      // Timeout bounds the whole request from its first byte, however it is paced.
      if (c.reader.started() && c.deadline == steady::time_point{}) {
        c.deadline = steady::now() + std::chrono::seconds(trv_settings().timeout);
      }
      break;
  }
}

bool endpoint::read_from(client& c) {
  // A TLS session may hold decrypted bytes the socket no longer signals: it is read
  // until it has no more, or a request is complete.
  for (int reads = 0; reads < 16 && c.out.empty() && !c.waiting; ++reads) {
    const int64_t n = client_io(c, read_buf_.data(), nullptr, read_buf_.size());
    if (n == TRV_IO_WOULD_BLOCK) return true;
    if (n <= 0) return false;  // closed by the peer, or failed
    take_bytes(c, static_cast<size_t>(n));
    if (!c.tls) break;
  }
  return true;
}

void endpoint::take_bytes(client& c, size_t n) {
  c.last_activity = steady::now();
  after_parse(c, c.reader.feed(read_buf_.data(), n));
}

bool endpoint::write_to(client& c) {
  while (c.out_pos < c.out.size()) {
    const int64_t n = client_io(c, nullptr, c.out.data() + c.out_pos, c.out.size() - c.out_pos);
    if (n == TRV_IO_WOULD_BLOCK) return true;
    if (n <= 0) return false;
    c.out_pos += static_cast<size_t>(n);
  }
  c.out.clear();
  c.out_pos = 0;
  c.deadline = {};
  c.last_activity = steady::now();
  if (c.close_after_reply) return false;
  next_request(c);
  // Bytes of the next request may wait inside the TLS session, unseen by the poll.
  if (c.tls && c.out.empty() && !c.waiting) return read_from(c);
  return true;
}

void endpoint::serve_waiting() {
  const std::shared_ptr<exposition_snapshot> latest = source_.latest();
  if (!latest) return;
  for (client& c : clients_) {
    if (!c.waiting || latest->generation <= c.after_generation) continue;
    c.waiting = false;
    --waiting_count_;
    reply_metrics(c, *latest);
  }
}

int endpoint::idle_wait_ms() const {
  const steady::time_point now = steady::now();
  auto wait = std::chrono::milliseconds(kIdleWaitMs);
  for (const client& c : clients_) {
    if (c.waiting || c.deadline == steady::time_point{}) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now) +
                      std::chrono::milliseconds(1);
    wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }
  return static_cast<int>(wait.count());
}

void endpoint::run() {
  source_.start();
  std::vector<trv_poll_socket> polled;
  std::vector<std::list<client>::iterator> polled_clients;

  while (agent_running == 1) {
    polled.clear();
    polled_clients.clear();
    for (const trv_conn& record : listen_records()) {
      for (int i = 0; i < record.listen_count; ++i) polled.push_back({record.listen_socks[i], false, false});
    }
    const size_t listening = polled.size();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->waiting) continue;  // nothing to read or write until its exposition is there
      // A TLS session may need the other direction than the phase (the handshake writes).
      const bool for_write = it->tls ? it->tls_wants_write : !it->out.empty();
      polled.push_back({it->sock, for_write, false});
      polled_clients.push_back(it);
    }

    if (trv_comms_poll(polled.data(), polled.size(), waiting_count_ > 0 ? kScrapeWaitMs : idle_wait_ms()) == FAIL) {
      write_log(LEVEL_WARNING, "metrics endpoint: %s", trv_comms_error());
      trv_sleep_alertable(1);
      continue;
    }

    for (size_t i = 0; i < polled_clients.size(); ++i) {
      if (!polled[listening + i].ready) continue;
      client& c = *polled_clients[i];
      const bool keep = c.out.empty() ? read_from(c) : write_to(c);
      // A reply queued by the read goes out at once when the peer can take it.
      if (!keep || (!c.out.empty() && !write_to(c))) close_client(polled_clients[i]);
    }
    for (size_t i = 0; i < listening; ++i) {
      if (polled[i].ready) accept_from(polled[i].sock);
    }

    if (waiting_count_ > 0) {
      serve_waiting();
      for (auto it = clients_.begin(); it != clients_.end();) {
        auto current = it++;
        if (!current->waiting && !current->out.empty() && current->out_pos == 0 && !write_to(*current)) {
          close_client(current);
        }
      }
    }

    // Requests and replies that overran their time, and connections idle too long.
    const steady::time_point now = steady::now();
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto current = it++;
      client& c = *current;
      if (c.waiting) continue;
      if (c.deadline != steady::time_point{} && now > c.deadline) {
        if (!c.out.empty() || c.tls) {
          close_client(current);  // the peer does not take its reply
        } else {
          c.pending = http_request{};
          reply_error(c, 408);
          if (!write_to(c)) close_client(current);
        }
      } else if (c.out.empty() && !c.reader.started() && now - c.last_activity > kKeepAliveIdle) {
        close_client(current);
      }
    }
  }

  while (!clients_.empty()) close_client(clients_.begin());
  source_.stop();
}

}  // namespace

bool metrics_endpoint_enabled() { return !trv_metrics_config().listen.empty(); }

int open_metrics_endpoint() {
  const metrics_config& config = trv_metrics_config();
  if (!config.tls_cert_file.empty()) {
    std::string error;
    tls_server() = trv_tls_server_load(config.tls_cert_file.c_str(), config.tls_key_file.c_str(), &error);
    if (!tls_server()) {
      write_log(LEVEL_CRITICAL, "metrics endpoint failed: %s", error.c_str());
      return FAIL;
    }
  }
  std::vector<trv_conn>& records = listen_records();
  records.clear();
  records.reserve(trv_metrics_config().listen.size());
  for (const metrics_address& address : trv_metrics_config().listen) {
    trv_conn& record = records.emplace_back();
    if (trv_tcp_listen(&record, address.ip.c_str(), address.port) != SUCCEED) {
      write_log(LEVEL_CRITICAL, "metrics endpoint failed: %s", trv_comms_error());
      records.pop_back();
      close_metrics_endpoint();
      return FAIL;
    }
    for (int i = 0; i < record.listen_count; ++i) {
      if (trv_comms_set_nonblocking(record.listen_socks[i]) != SUCCEED) {
        write_log(LEVEL_CRITICAL, "metrics endpoint failed: %s", trv_comms_error());
        close_metrics_endpoint();
        return FAIL;
      }
    }
  }
  return SUCCEED;
}

void close_metrics_endpoint() {
  for (trv_conn& record : listen_records()) trv_tcp_unlisten(&record);
  listen_records().clear();
  tls_server().reset();
}

void wake_metrics_endpoint() {
  for (const metrics_address& address : trv_metrics_config().listen) {
    // A wildcard address is reached on the loopback address of its family.
    const std::string host = address.ip == "0.0.0.0" || address.ip.empty() ? "127.0.0.1"
                             : address.ip == "::"                         ? "::1"
                                                                          : address.ip;
    trv_conn conn;
    if (trv_comms_connect(&conn, nullptr, host.c_str(), address.port, 1, TRV_CONN_UNENCRYPTED, nullptr, nullptr) ==
        SUCCEED) {
      trv_comms_close(&conn);
      return;  // one wake is enough: the thread waits on every address at once
    }
  }
}

unsigned run_metrics_endpoint(thread_args* args) {
  write_log(LEVEL_INFORMATION, "%s #%d started [%s #%d]", "agent", args->thread_number, "metrics endpoint",
            args->role_number);
  delete args;
  {
    auto server = std::make_unique<endpoint>();
    server->run();
  }
  close_metrics_endpoint();
  agent_running = 0;
  return 0;
}

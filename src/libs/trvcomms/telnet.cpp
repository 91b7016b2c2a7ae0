// The telnet client of the login check: every byte is read on its own so that
// option negotiation (IAC sequences) can be answered as it arrives.
#include "trv/telnet.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "socket_api.h"
#include "trv/common.h"
#include "trv/log.h"

namespace {

// Looks for a login prompt by reading a socket byte by byte and answering option requests on the
// way, so they don't land in the collected text. telnet_test_login calls telnet_read repeatedly;
// each call gathers text until one wait passes without a byte, and the prompt test then looks at
// everything gathered so far. The low-level reads and writes try the socket first and wait only
// when it would block, so telnet_set_nonblocking has to be called before the test, or a read could
// block past the deadline. Throughout, 0 means nothing has come yet and -1 means closed, failed or
// past the deadline.
constexpr unsigned char IAC = 255;
constexpr unsigned char DONT = 254;
constexpr unsigned char DO = 253;
constexpr unsigned char WONT = 252;
constexpr unsigned char WILL = 251;
constexpr unsigned char SB = 250;
constexpr unsigned char SE = 240;
constexpr unsigned char OPT_SGA = 3;    // suppress go-ahead
constexpr unsigned char OPT_NAWS = 31;  // window size

using clock_type = std::chrono::steady_clock;

void log_socket_error(const char* function, int rc, int error) {
  write_log(LEVEL_DEBUG, "%s() rc:%d errno:%d error:[%s]", function, rc, error, trv_net::error_text(error).c_str());
}

int write_bytes(trv_socket sock, std::initializer_list<unsigned char> bytes) {
  const unsigned char* data = bytes.begin();
  return telnet_socket_write(sock, reinterpret_cast<const char*>(data), bytes.size());
}

// The three one-byte writes of a negotiation answer.
void answer(trv_socket sock, unsigned char command, unsigned char option) {
  // A failed write just ends the answer and isn't reported to the caller.
  for (const unsigned char byte : {IAC, command, option}) {
    if (write_bytes(sock, {byte}) == -1) return;
  }
}

void negotiate(trv_socket sock, unsigned char command, unsigned char option) {
  switch (command) {
    case DO:
      // Window size is the one option answered with a value: first the agreement, then a
      // subnegotiation carrying two 16-bit numbers, high byte first. The bytes 5, 0 give 5 * 256 +
      // 0 = 1280 and 0, 120 give 120.
      if (option == OPT_NAWS) {
        // Window size 1280 columns by 120 lines.
        if (write_bytes(sock, {IAC, WILL, OPT_NAWS}) == -1) return;
        write_bytes(sock, {IAC, SB, OPT_NAWS, 5, 0, 0, 120, IAC, SE});
      } else {
        // Suppress go-ahead is accepted in both directions. Other options are refused, so the peer
        // can't wait for a feature this client lacks.
        answer(sock, option == OPT_SGA ? WILL : WONT, option);
      }
      break;
    case WILL:
      answer(sock, option == OPT_SGA ? DO : DONT, option);
      break;
    case WONT:
      answer(sock, DONT, option);
      break;
    case DONT:
      answer(sock, WONT, option);
      break;
    default:
      break;
  }
}

// Reads one byte that must follow: repeats short waits until it comes, the peer
// closes or the deadline passes.
int read_following_byte(trv_socket sock, unsigned char* byte, clock_type::time_point deadline) {
  // A result of 0 is only a quiet spell in the middle of a sequence, so the loop goes on.
  // Returning it would make the caller treat the next command byte as text.
  for (;;) {
    if (clock_type::now() > deadline) return -1;
    const int rc = telnet_socket_read(sock, reinterpret_cast<char*>(byte), 1);
    if (rc != 0) return rc;
  }
}

}  // namespace

int telnet_set_nonblocking(trv_socket sock) { return trv_net::set_nonblocking(sock); }

int telnet_waitsocket(trv_socket sock, int mode) {
  int error = 0;
  const int rc = trv_net::wait_ready(sock, mode == TELNET_WAIT_WRITE, TRV_TELNET_WAIT_MS, &error);
  if (rc < 0) log_socket_error(__func__, rc, error);
  return rc;
}

// Returns the byte count, 0 if one wait passed with nothing to read, or -1 if the peer closed or
// the call failed. A receive count of 0 means closed, so it is turned into -1 to keep 0 free for
// "not yet".
int telnet_socket_read(trv_socket sock, char* buffer, size_t size) {
  for (;;) {
    int error = 0;
    const int64_t rc = trv_net::receive_some(sock, buffer, size, &error);
    if (rc > 0) return static_cast<int>(rc);
    if (rc == 0) return -1;  // the peer closed
    log_socket_error(__func__, static_cast<int>(rc), error);
    if (trv_net::error_is(error, trv_net::sock_error::interrupted)) continue;
    if (!trv_net::error_is(error, trv_net::sock_error::would_block)) return -1;
    const int ready = telnet_waitsocket(sock, TELNET_WAIT_READ);
    // A ready socket goes round again to do the actual receive; 0 and -1 are passed on as they
    // are.
    if (ready <= 0) return ready;
  }
}

// Returns the full length or -1, not a partial count. If 4 of 9 bytes are taken, the next send
// starts at offset 4 with 5 left.
int telnet_socket_write(trv_socket sock, const char* data, size_t length) {
  size_t written = 0;
  while (written < length) {
    int error = 0;
    const int64_t rc = trv_net::send_some(sock, data + written, length - written, &error);
    if (rc >= 0) {
      written += static_cast<size_t>(rc);
      continue;
    }
    log_socket_error(__func__, static_cast<int>(rc), error);
    if (trv_net::error_is(error, trv_net::sock_error::interrupted)) continue;
    if (!trv_net::error_is(error, trv_net::sock_error::would_block)) return -1;
    // A peer that never takes the bytes cannot hold us: a failed wait ends it.
    if (telnet_waitsocket(sock, TELNET_WAIT_WRITE) < 0) return -1;
  }
  return static_cast<int>(length);
}

// Appends to the buffer across calls through fill and free_space, whose sum stays constant. It
// ends with 0 when the line goes quiet, which is the normal end, and with -1 otherwise; text
// stored before a -1 stays in the buffer.
int telnet_read(trv_socket sock, char* buffer, size_t* free_space, size_t* fill,
                clock_type::time_point deadline) {
  int rc = 0;
  // Unsigned, because a signed char holding 255 would compare as -1 and not match IAC.
  unsigned char c1 = 0;
  for (;;) {
    if (clock_type::now() > deadline) return -1;
    rc = telnet_socket_read(sock, reinterpret_cast<char*>(&c1), 1);
    if (rc <= 0) break;
    write_log(LEVEL_DEBUG, "%s() c1:[%x=%c]", __func__, c1, isprint(c1) ? c1 : ' ');

    if (c1 != IAC) {
      // Once the buffer is full further text is dropped, but reading continues so that negotiation
      // is still answered.
      if (*free_space > 0) {
        buffer[(*fill)++] = static_cast<char>(c1);
        --*free_space;
      }
      continue;
    }

    unsigned char c2 = 0;
    if ((rc = read_following_byte(sock, &c2, deadline)) == -1) break;
    write_log(LEVEL_DEBUG, "%s() c2:%x", __func__, c2);
    // A doubled IAC is the escape for one data byte of 255, so a single byte is stored.
    if (c2 == IAC) {
      if (*free_space > 0) {
        buffer[(*fill)++] = static_cast<char>(c2);
        --*free_space;
      }
    } else if (c2 >= WILL) {
      unsigned char c3 = 0;
      if ((rc = read_following_byte(sock, &c3, deadline)) == -1) break;
      write_log(LEVEL_DEBUG, "%s() c3:%x", __func__, c3);
      negotiate(sock, c2, c3);
    }
    // Other commands are consumed and ignored.
  }
  return rc;
}

// Works in place and returns the new length; the write position can't overtake the read position.
// CR LF, LF CR and a lone CR become one LF, and CR NUL vanishes: the ten characters a CR LF b CR
// NUL c CR d LF become a LF b c LF d LF.
size_t telnet_normalize_line_ends(char* text, size_t length) {
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    // The NUL used past the end is only a filler. The CR NUL test checks the index again, so a CR
    // in last place becomes LF instead of being dropped.
    const char next = i + 1 < length ? text[i + 1] : '\0';
    if ((c == '\r' && next == '\n') || (c == '\n' && next == '\r')) {
      text[out++] = '\n';
      ++i;
    } else if (c == '\r' && i + 1 < length && next == '\0') {
      ++i;
    } else {
      text[out++] = c == '\r' ? '\n' : c;
    }
  }
  return out;
}

int telnet_test_login(trv_socket sock, clock_type::time_point deadline) {
  write_log(LEVEL_DEBUG, "In %s()", __func__);
  std::unique_ptr<char[]> buffer(new char[TRV_TELNET_BUFFER_SIZE]);
  size_t fill = 0;
  size_t free_space = TRV_TELNET_BUFFER_SIZE;

  // Trailing spaces are skipped, so "login: " counts as a prompt just as "login:" does. Empty or
  // all-space text does not.
  const auto ends_in_prompt = [&] {
    size_t end = fill;
    while (end > 0 && buffer[end - 1] == ' ') --end;
    return end > 0 && buffer[end - 1] == ':';
  };
  int rc = 0;
  do {
    // A return of 0 without a prompt means the peer is merely slow, so reading resumes with the
    // same buffer until the deadline.
    rc = telnet_read(sock, buffer.get(), &free_space, &fill, deadline);
  } while (rc != -1 && !ends_in_prompt());

  // The verdict rests on rc alone; the text is tidied only for the log, which prints it by length
  // since the buffer has no terminator.
  fill = telnet_normalize_line_ends(buffer.get(), fill);
  write_log(LEVEL_DEBUG, "%s() login prompt:'%.*s'", __func__, static_cast<int>(fill), buffer.get());
  const int ret = rc == -1 ? FAIL : SUCCEED;
  write_log(LEVEL_DEBUG, "End of %s():%s", __func__, trv_status_name(ret));
  return ret;
}

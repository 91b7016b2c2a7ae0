// Reads a connection line by line (the TCP expect probe). A line longer than the
// limit keeps its first bytes; the rest up to the newline is dropped.
#include <algorithm>
#include <cstring>

#include "comms_internal.h"
#include "trv/common.h"

namespace {

char* data_end(trv_conn* conn) { return conn->data + conn->received_len; }

bool cursor_inside(trv_conn* conn) {
  return conn->data != nullptr && conn->line_cursor != nullptr && conn->line_cursor >= conn->data &&
         conn->line_cursor <= data_end(conn);
}

// Cuts the line at the cursor at its newline (and a carriage return before it).
const char* take_line(trv_conn* conn) {
  char* line = conn->line_cursor;
  char* newline = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(data_end(conn) - line)));
  *newline = '\0';
  if (newline > line && newline[-1] == '\r') newline[-1] = '\0';
  conn->line_cursor = newline + 1;
  return line;
}

bool has_newline(trv_conn* conn) {
  return memchr(conn->line_cursor, '\n', static_cast<size_t>(data_end(conn) - conn->line_cursor)) != nullptr;
}

// The text collected so far becomes the data, zero-terminated, read from its start.
void set_data(trv_conn* conn, char* data, size_t length) {
  conn->data = data;
  conn->received_len = length;
  data[length] = '\0';
  conn->line_cursor = data;
}

// The last text before the peer closed: returned once, then the data is used up.
const char* take_rest(trv_conn* conn) {
  conn->line_cursor = data_end(conn);
  return conn->received_len > 0 ? conn->data : nullptr;
}

// A growing heap buffer for one long line.
struct line_buffer {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  size_t length = 0;

  void append(const char* text, size_t count) {
    if (length + count + 1 > size) {
      size_t new_size = std::max<size_t>(size, TRV_FIRST_HEAP_BUF_SIZE);
      while (new_size < length + count + 1) new_size *= 2;
      std::unique_ptr<char[]> grown(new char[new_size]);
      if (length > 0) memcpy(grown.get(), bytes.get(), length);
      bytes = std::move(grown);
      size = new_size;
    }
    memcpy(bytes.get() + length, text, count);
    length += count;
  }
};

}  // namespace

const char* trv_comms_read_line(trv_conn* conn) {
  if (cursor_inside(conn) && has_newline(conn)) return take_line(conn);

  // The unread rest moves to the start of the fixed buffer; one read adds to it.
  line_buffer collected;
  size_t rest = cursor_inside(conn) ? static_cast<size_t>(data_end(conn) - conn->line_cursor) : 0;
  if (rest >= TRV_LINE_READ_SIZE) {
    collected.append(conn->line_cursor, rest);
    rest = 0;
  } else if (rest > 0) {
    memmove(conn->fixed_buf, conn->line_cursor, rest);
  }
  conn->free_heap();
  set_data(conn, conn->fixed_buf, rest);
  conn->line_cursor = conn->fixed_buf;

  if (!collected.bytes) {
    const int64_t n = connection_read(conn, conn->fixed_buf + rest, TRV_LINE_READ_SIZE - rest, false);
    if (n == FAIL) return nullptr;
    set_data(conn, conn->fixed_buf, rest + static_cast<size_t>(n));
    if (n == 0) return take_rest(conn);
    if (has_newline(conn)) return take_line(conn);
    collected.append(conn->fixed_buf, conn->received_len);
  }

  // A line longer than one read: collect chunks until a newline or the close.
  char chunk[TRV_LINE_READ_SIZE];
  for (;;) {
    const int64_t n = connection_read(conn, chunk, sizeof(chunk), false);
    if (n == FAIL) return nullptr;
    if (n == 0) break;
    const size_t count = static_cast<size_t>(n);
    const char* newline = static_cast<const char*>(memchr(chunk, '\n', count));
    const size_t line_part = newline != nullptr ? static_cast<size_t>(newline - chunk) : count;
    const size_t room = collected.length < TRV_MAX_LINE_LENGTH ? TRV_MAX_LINE_LENGTH - collected.length : 0;
    collected.append(chunk, std::min(line_part, room));
    if (newline != nullptr) {
      collected.append(newline, count - line_part);
      break;
    }
  }

  conn->heap_size = collected.size;
  conn->heap_buf = std::move(collected.bytes);
  conn->data_storage = TRV_BUF_HEAP;
  set_data(conn, conn->heap_buf.get(), collected.length);
  if (has_newline(conn)) return take_line(conn);
  return take_rest(conn);
}

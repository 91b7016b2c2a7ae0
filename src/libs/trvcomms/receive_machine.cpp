// The receive state machine: tells a framed message from plain text, checks the
// announced length, and moves from the fixed buffer to a heap buffer that grows
// only with the bytes that actually arrive.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "trv/comms.h"

namespace {

constexpr unsigned char kFrameStart[5] = {'T', 'R', 'V', 'D', TRV_FRAME_VERSION};
constexpr size_t kFrameStartSize = sizeof(kFrameStart);
constexpr std::string_view kRequestStart = "<req>";
constexpr std::string_view kRequestEnd = "</req>";
constexpr size_t kRequestEndWindow = 10;  // the end tag is looked for in the last bytes only

uint64_t read_le64(const char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

}  // namespace

trv_receive_machine::trv_receive_machine(char* fixed_buf, bool read_to_close)
    : fixed_(fixed_buf), read_to_close_(read_to_close) {}

char* trv_receive_machine::read_target() { return fixed_ + fixed_len_; }

size_t trv_receive_machine::read_room() const { return TRV_FIXED_BUF_SIZE - fixed_len_; }

trv_receive_machine::outcome trv_receive_machine::consume(size_t count) {
  if (result_ != outcome::reading) return result_;
  if (count == 0) return result_ = finish();
  count = std::min(count, read_room());
  if (heap_) {
    // In heap mode every read lands at the start of the fixed buffer and moves on.
    append_to_heap(fixed_, count);
  } else {
    fixed_len_ += count;
  }
  return result_ = after_read(count);
}

size_t trv_receive_machine::feed(const char* bytes, size_t size, outcome* result) {
  const size_t taken = std::min(size, read_room());
  if (taken > 0) memcpy(read_target(), bytes, taken);
  *result = consume(taken);
  return taken;
}

trv_receive_machine::outcome trv_receive_machine::after_read(size_t count) {
  if (payload_len() >= expected_len_) return finish();

  switch (state_) {
    case state::expect_header: {
      const size_t compared = std::min(fixed_len_, kFrameStartSize);
      if (memcmp(fixed_, kFrameStart, compared) != 0) {
        state_ = state::unframed;
        return unframed_step(count);
      }
      if (fixed_len_ < kFrameStartSize) return outcome::reading;
      state_ = state::header_found;
      [[fallthrough]];
    }
    case state::header_found: {
      if (fixed_len_ < TRV_FRAME_HEADER_SIZE) return outcome::reading;
      const uint64_t announced = read_le64(fixed_ + kFrameStartSize);
      expected_len_ = announced;
      if (announced > TRV_MAX_FRAMED_PAYLOAD) return outcome::too_large;
      header_len_ = TRV_FRAME_HEADER_SIZE;
      const size_t payload_bytes = fixed_len_ - TRV_FRAME_HEADER_SIZE;
      if (announced < TRV_FIXED_BUF_SIZE) {
        memmove(fixed_, fixed_ + TRV_FRAME_HEADER_SIZE, payload_bytes);
        fixed_len_ = payload_bytes;
      } else {
        move_fixed_to_heap(TRV_FRAME_HEADER_SIZE, payload_bytes);
      }
      state_ = state::framed_payload;
      return payload_len() >= expected_len_ ? finish() : outcome::reading;
    }
    case state::framed_payload:
      return outcome::reading;
    case state::unframed:
    case state::read_to_close:
    case state::request:
      return unframed_step(count);
  }
  return outcome::reading;
}

trv_receive_machine::outcome trv_receive_machine::unframed_step(size_t count) {
  if (!heap_ && fixed_len_ == TRV_FIXED_BUF_SIZE) {
    move_fixed_to_heap(0, fixed_len_);
    return outcome::reading;
  }
  if (count == TRV_FIXED_BUF_SIZE) return outcome::reading;

  // A short read: the sender has probably written all it meant to.
  if (state_ == state::unframed) {
    if (read_to_close_) {
      state_ = state::read_to_close;
      return outcome::reading;
    }
    const size_t have = static_cast<size_t>(payload_len());
    const size_t compared = std::min(have, kRequestStart.size());
    if (memcmp(text(), kRequestStart.data(), compared) != 0) return finish();
    if (have < kRequestStart.size()) return outcome::reading;
    state_ = state::request;
  }
  if (state_ == state::request) {
    const size_t have = static_cast<size_t>(payload_len());
    char* all = heap_ ? heap_.get() : fixed_;
    all[have] = '\0';
    const size_t window = std::min(have, kRequestEndWindow);
    // The tail as a zero-terminated text: it ends at an embedded zero byte.
    const char* tail = all + have - window;
    const void* zero = memchr(tail, '\0', window);
    const std::string_view tail_text(tail, zero != nullptr ? static_cast<const char*>(zero) - tail : window);
    return tail_text.find(kRequestEnd) != std::string_view::npos ? finish() : outcome::reading;
  }
  return outcome::reading;  // read-to-close goes on until the peer closes
}

trv_receive_machine::outcome trv_receive_machine::finish() {
  if (state_ == state::framed_payload) {
    if (payload_len() < expected_len_) return outcome::shorter;
    if (payload_len() > expected_len_) return outcome::longer;
  } else if (payload_len() >= TRV_MAX_PLAIN_PAYLOAD) {
    return outcome::plain_too_long;
  }
  // The terminating zero needs a byte after the payload.
  if (!heap_ && fixed_len_ >= TRV_FIXED_BUF_SIZE) move_fixed_to_heap(0, fixed_len_);
  payload()[payload_len()] = '\0';
  return outcome::complete;
}

void trv_receive_machine::move_fixed_to_heap(size_t offset, size_t count) {
  heap_size_ = TRV_FIRST_HEAP_BUF_SIZE;
  heap_.reset(new char[heap_size_]);
  memcpy(heap_.get(), fixed_ + offset, count);
  heap_len_ = count;
  fixed_len_ = 0;
}

void trv_receive_machine::append_to_heap(const char* bytes, size_t count) {
  const uint64_t needed = heap_len_ + count + 1;
  if (needed > heap_size_) {
    uint64_t new_size = heap_size_;
    while (new_size < needed) new_size *= 2;
    // Doubling past the most that can still arrive would only waste memory.
    const uint64_t most = (framed() ? expected_len_ : TRV_MAX_PLAIN_PAYLOAD) + TRV_FIXED_BUF_SIZE + 1;
    new_size = std::min(new_size, std::max(needed, most));
    std::unique_ptr<char[]> grown(new char[new_size]);
    memcpy(grown.get(), heap_.get(), heap_len_);
    heap_ = std::move(grown);
    heap_size_ = static_cast<size_t>(new_size);
  }
  memcpy(heap_.get() + heap_len_, bytes, count);
  heap_len_ += count;
}

std::unique_ptr<char[]> trv_receive_machine::take_heap(size_t* size) {
  *size = heap_size_;
  heap_size_ = 0;
  heap_len_ = 0;
  return std::move(heap_);
}

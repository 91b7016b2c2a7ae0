#include "input_source.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Lines are read in pieces of up to 65535 characters.
constexpr int kPieceSize = 65536;
// Lines read ahead but not yet taken; the reader waits when this many are queued,
// so memory does not grow with the input.
constexpr size_t kMaxQueuedLines = 256;

class stream_source : public input_source {
 public:
  explicit stream_source(FILE* stream) : stream_(stream) {}
  bool read_line(std::string& line) override { return read_stream_line(stream_, line); }
  bool wait_for_input(int) override { return true; }

 private:
  FILE* stream_;
};

// Shared by the source and its reader thread, which may outlive the source while
// it is blocked in a read.
struct read_ahead_state {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool at_end = false;
  bool abandoned = false;
};

class read_ahead_source : public input_source {
 public:
  explicit read_ahead_source(FILE* stream) : state_(std::make_shared<read_ahead_state>()) {
    std::thread(reader, stream, state_).detach();
  }

  ~read_ahead_source() override {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->abandoned = true;
    state_->changed.notify_all();
  }

  bool read_line(std::string& line) override {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->changed.wait(guard, [this] { return !state_->lines.empty() || state_->at_end; });
    if (state_->lines.empty()) return false;
    line = std::move(state_->lines.front());
    state_->lines.pop_front();
    state_->changed.notify_all();
    return true;
  }

  bool wait_for_input(int milliseconds) override {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                    [this] { return !state_->lines.empty() || state_->at_end; });
  }

 private:
  static void reader(FILE* stream, std::shared_ptr<read_ahead_state> state) {
    std::string line;
    while (true) {
      const bool got = read_stream_line(stream, line);
      std::unique_lock<std::mutex> guard(state->lock);
      if (!got) {
        state->at_end = true;
        state->changed.notify_all();
        return;
      }
      state->changed.wait(guard, [&state] { return state->lines.size() < kMaxQueuedLines || state->abandoned; });
      if (state->abandoned) return;
      state->lines.push_back(std::move(line));
      state->changed.notify_all();
    }
  }

  std::shared_ptr<read_ahead_state> state_;
};

}  // namespace

bool read_stream_line(FILE* stream, std::string& line) {
  line.clear();
  char piece[kPieceSize];
  while (fgets(piece, kPieceSize, stream) != nullptr) {
    const size_t length = strlen(piece);
    line.append(piece, length);
    if (length > 0 && piece[length - 1] == '\n') return true;
    // A short piece without a newline before the end of the input means the line
    // held a zero byte: fgets stopped at its newline, so the line ends here.
    if (length + 1 < static_cast<size_t>(kPieceSize) && !feof(stream)) return true;
  }
  // A last line without a line end still counts.
  return !line.empty();
}

std::unique_ptr<input_source> make_stream_source(FILE* stream) { return std::make_unique<stream_source>(stream); }

std::unique_ptr<input_source> make_read_ahead_source(FILE* stream) {
  return std::make_unique<read_ahead_source>(stream);
}

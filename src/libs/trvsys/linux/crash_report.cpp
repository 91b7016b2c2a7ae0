// The crash report on Linux. Fault signals run a handler on an alternate stack of
// the faulting thread (so that a stack overflow is reported too). The handler may
// only use async-signal-safe calls: the lines are formatted into a fixed buffer and
// written with write(2) to standard error, which the log has made its file (or
// the console). Then the default action ends the process with the signal.
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "trv/crash_report.h"
#include "trv/log.h"

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kAlternateStackSize = 64 * 1024;
constexpr int kMaxFrames = 128;

char g_program_path[4096] = "(unknown)";
long g_utc_offset_seconds = 0;
std::atomic<bool> g_reporting{false};

thread_local bool t_guarded = false;
thread_local void* t_alternate_stack = nullptr;

// One log line built without the heap.
class crash_line {
 public:
  crash_line() { add_prefix(); }

  crash_line& text(const char* s) {
    while (*s != '\0' && length_ < sizeof(buffer_) - 1) buffer_[length_++] = *s++;
    return *this;
  }

  // `value` in `base`, right-aligned in `width` characters filled with `fill`.
  crash_line& number(uint64_t value, unsigned base, int width = 0, char fill = ' ', bool negative = false) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    if (negative) digits[count++] = '-';
    for (int pad = width - count; pad > 0; --pad) put(fill);
    while (count > 0) put(digits[--count]);
    return *this;
  }

  crash_line& signed_number(int64_t value, int width) {
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return number(magnitude, 10, width, ' ', negative);
  }

  void write() {
    put('\n');
    size_t done = 0;
    while (done < length_) {
      const ssize_t n = ::write(STDERR_FILENO, buffer_ + done, length_ - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

 private:
  void put(char c) {
    if (length_ < sizeof(buffer_) - 1) buffer_[length_++] = c;
  }

  // The log's own prefix: "<thread id>:<yyyymmdd>:<hhmmss>.<mmm> " in local time.
  void add_prefix() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t local = static_cast<int64_t>(now.tv_sec) + g_utc_offset_seconds;
    int64_t days = local / 86400;
    int64_t seconds = local % 86400;
    if (seconds < 0) {
      seconds += 86400;
      days -= 1;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    signed_number(syscall(SYS_gettid), 6);
    put(':');
    number(static_cast<uint64_t>(year), 10, 4, '0');
    number(static_cast<uint64_t>(month), 10, 2, '0');
    number(static_cast<uint64_t>(day), 10, 2, '0');
    put(':');
    number(static_cast<uint64_t>(seconds / 3600), 10, 2, '0');
    number(static_cast<uint64_t>(seconds / 60 % 60), 10, 2, '0');
    number(static_cast<uint64_t>(seconds % 60), 10, 2, '0');
    put('.');
    number(static_cast<uint64_t>(now.tv_nsec / 1000000), 10, 3, '0');
    put(' ');
  }

  char buffer_[1024];
  size_t length_ = 0;
};

void write_text_line(const char* text) { crash_line().text(text).write(); }

void write_register(const char* name, uint64_t value) {
  crash_line line;
  line.text(name);
  for (size_t pad = strlen(name); pad < 7; ++pad) line.text(" ");
  line.text(" = ").number(value, 16, 16).text(" = ").number(value, 10, 20).text(" = ");
  line.signed_number(static_cast<int64_t>(value), 20).write();
}

void write_report(int signal_number, const ucontext_t* context) {
  const greg_t* gregs = context->uc_mcontext.gregs;
  const auto reg = [gregs](int index) { return static_cast<uint64_t>(gregs[index]); };
  const uint64_t program_counter = reg(REG_RIP);

  crash_line()
      .text("Unhandled exception ")
      .number(static_cast<uint64_t>(signal_number), 16)
      .text(" detected at 0x")
      .number(program_counter, 16, 16, '0')
      .text(". Crashing ...")
      .write();
  write_text_line("====== Fatal information: ======");
  crash_line().text("Program counter: 0x").number(program_counter, 16, 8, '0').write();
  write_text_line("=== Registers: ===");

  struct named_register {
    const char* name;
    int index;
  };
  static constexpr named_register kRegisters[] = {
      {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
      {"r14", REG_R14}, {"r15", REG_R15}, {"rdi", REG_RDI}, {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rbx", REG_RBX},
      {"rdx", REG_RDX}, {"rax", REG_RAX}, {"rcx", REG_RCX}, {"rsp", REG_RSP}, {"efl", REG_EFL}};
  for (const named_register& r : kRegisters) write_register(r.name, reg(r.index));
  // The kernel packs cs, gs and fs as 16-bit fields, lowest first.
  const uint64_t packed = reg(REG_CSGSFS);
  const uint64_t cs = packed & 0xffff, gs = (packed >> 16) & 0xffff, fs = (packed >> 32) & 0xffff;
  write_register("csgsfs", (cs << 24) | (gs << 16) | (fs << 8));

  write_text_line("=== Backtrace: ===");
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // The first frames are this handler's own; the report starts at the fault.
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<uint64_t>(frames[i]) == program_counter) {
      first = i;
      break;
    }
  }
  for (int i = first, number = count - first; i < count; ++i, --number) {
    crash_line()
        .number(static_cast<uint64_t>(number), 10)
        .text(": ")
        .text(g_program_path)
        .text(" [0x")
        .number(reinterpret_cast<uint64_t>(frames[i]), 16)
        .text("]")
        .write();
  }
  write_text_line("================================");
}

void end_with_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  // Pending while this handler runs; delivered with the default action on return.
  // A fault from an instruction would also simply repeat.
  raise(signal_number);
}

void fault_handler(int signal_number, siginfo_t*, void* raw_context) {
  if (t_guarded && log_level_enabled(LEVEL_CRITICAL)) {
    // A second thread faulting at the same time waits for the first to end the process.
    if (g_reporting.exchange(true)) {
      for (;;) pause();
    }
    write_report(signal_number, static_cast<const ucontext_t*>(raw_context));
  }
  end_with_default_action(signal_number);
}

void install_handlers() {
  const ssize_t length = readlink("/proc/self/exe", g_program_path, sizeof(g_program_path) - 1);
  if (length > 0) g_program_path[length] = '\0';

  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) g_utc_offset_seconds = local.tm_gmtoff;

  // The first backtrace loads the unwinder, which allocates; do it here, not in the handler.
  void* warm_up[4];
  backtrace(warm_up, 4);

  struct sigaction action {};
  action.sa_sigaction = fault_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kFaultSignals) sigaction(signal_number, &action, nullptr);
}

}  // namespace

void trv_crash_guard_begin() {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  if (t_guarded) return;

  t_alternate_stack = malloc(kAlternateStackSize);
  if (t_alternate_stack != nullptr) {
    stack_t stack{};
    stack.ss_sp = t_alternate_stack;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      free(t_alternate_stack);
      t_alternate_stack = nullptr;
    }
  }
  t_guarded = true;
}

void trv_crash_guard_end() {
  if (!t_guarded) return;
  t_guarded = false;
  if (t_alternate_stack != nullptr) {
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
    free(t_alternate_stack);
    t_alternate_stack = nullptr;
  }
}

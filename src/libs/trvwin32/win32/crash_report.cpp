// The crash report on Windows. One process-wide top-level exception filter serves
// the guarded threads (those started by trv_start_thread); for any other thread it
// leaves the exception to the filter that was there before. The report is written
// by a helper thread with a stack of its own, so that a stack overflow is reported
// too, while the faulting thread waits. The filter then declines the exception and
// the system ends the process.
#include <windows.h>
#include <dbghelp.h>

#include <cstring>
#include <mutex>
#include <string>

#include "trv/common.h"
#include "trv/crash_report.h"
#include "trv/log.h"

namespace {

// Room for symbol names of 2000 characters.
constexpr size_t kSymbolBufferSize = 2088;
constexpr DWORD kMaxSymbolName = 2000;
constexpr DWORD kReportStackSize = 1024 * 1024;

using stack_walk_function = BOOL(WINAPI*)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID,
                                          PREAD_PROCESS_MEMORY_ROUTINE64, PFUNCTION_TABLE_ACCESS_ROUTINE64,
                                          PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64);
using sym_initialize_function = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
using sym_cleanup_function = BOOL(WINAPI*)(HANDLE);
using sym_get_options_function = DWORD(WINAPI*)();
using sym_set_options_function = DWORD(WINAPI*)(DWORD);
using sym_from_addr_function = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD64, PSYMBOL_INFO);
using sym_get_line_function = BOOL(WINAPI*)(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64);

// The debugging help functions, looked up once when the first guard starts: loading
// a library inside an exception filter is not safe.
struct debug_help {
  HMODULE module = nullptr;
  stack_walk_function stack_walk = nullptr;
  PFUNCTION_TABLE_ACCESS_ROUTINE64 function_table_access = nullptr;
  PGET_MODULE_BASE_ROUTINE64 get_module_base = nullptr;
  sym_initialize_function sym_initialize = nullptr;
  sym_cleanup_function sym_cleanup = nullptr;
  sym_get_options_function sym_get_options = nullptr;
  sym_set_options_function sym_set_options = nullptr;
  sym_from_addr_function sym_from_addr = nullptr;
  sym_get_line_function sym_get_line = nullptr;
};

debug_help g_help;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
char g_program_path[MAX_PATH + 1] = "";
thread_local bool t_guarded = false;

// Serialises reports: a second faulting thread waits until the first ended the process.
CRITICAL_SECTION g_report_lock;

template <typename T>
T lookup(const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(g_help.module, name)));
}

void load_debug_help() {
  g_help.module = LoadLibraryW(L"DbgHelp.DLL");
  if (g_help.module == nullptr) return;
  g_help.stack_walk = lookup<stack_walk_function>("StackWalk64");
  g_help.function_table_access = lookup<PFUNCTION_TABLE_ACCESS_ROUTINE64>("SymFunctionTableAccess64");
  g_help.get_module_base = lookup<PGET_MODULE_BASE_ROUTINE64>("SymGetModuleBase64");
  g_help.sym_initialize = lookup<sym_initialize_function>("SymInitialize");
  g_help.sym_cleanup = lookup<sym_cleanup_function>("SymCleanup");
  g_help.sym_get_options = lookup<sym_get_options_function>("SymGetOptions");
  g_help.sym_set_options = lookup<sym_set_options_function>("SymSetOptions");
  g_help.sym_from_addr = lookup<sym_from_addr_function>("SymFromAddr");
  g_help.sym_get_line = lookup<sym_get_line_function>("SymGetLineFromAddr64");
}

void write_register(const char* name, DWORD64 value) {
  write_log(LEVEL_CRITICAL, "%-7s = %16llx = %20llu = %20lld", name, static_cast<unsigned long long>(value),
            static_cast<unsigned long long>(value), static_cast<long long>(value));
}

void write_registers(const CONTEXT& context) {
  write_log(LEVEL_CRITICAL, "====== Fatal information: ======");
  write_log(LEVEL_CRITICAL, "Program counter: 0x%08llx", static_cast<unsigned long long>(context.Rip));
  write_log(LEVEL_CRITICAL, "=== Registers: ===");
  const struct {
    const char* name;
    DWORD64 value;
  } registers[] = {{"r8", context.R8},   {"r9", context.R9},   {"r10", context.R10}, {"r11", context.R11},
                   {"r12", context.R12}, {"r13", context.R13}, {"r14", context.R14}, {"r15", context.R15},
                   {"rdi", context.Rdi}, {"rsi", context.Rsi}, {"rbp", context.Rbp}, {"rbx", context.Rbx},
                   {"rdx", context.Rdx}, {"rax", context.Rax}, {"rcx", context.Rcx}, {"rsp", context.Rsp},
                   {"efl", context.EFlags}};
  for (const auto& r : registers) write_register(r.name, r.value);
  write_register("csgsfs", (static_cast<DWORD64>(context.SegCs) << 24) | (static_cast<DWORD64>(context.SegGs) << 16) |
                               (static_cast<DWORD64>(context.SegFs) << 8));
}

STACKFRAME64 first_frame(const CONTEXT& context) {
  STACKFRAME64 frame{};
  frame.AddrPC.Offset = context.Rip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrStack.Offset = context.Rsp;
  frame.AddrStack.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Rbp;
  frame.AddrFrame.Mode = AddrModeFlat;
  return frame;
}

// One step of the system's stack walk; false when the walk fails.
bool walk_step(HANDLE process, HANDLE thread, STACKFRAME64& frame, CONTEXT& context) {
  return g_help.stack_walk(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &context, nullptr,
                           g_help.function_table_access, g_help.get_module_base, nullptr) != FALSE;
}

void write_backtrace(HANDLE thread, const CONTEXT& original) {
  if (g_help.stack_walk == nullptr) return;
  const HANDLE process = GetCurrentProcess();
  const char* program = g_program_path[0] != '\0' ? g_program_path : "(unknown)";

  bool symbols = false;
  if (g_help.sym_from_addr != nullptr || g_help.sym_get_line != nullptr) {
    // The symbols are searched in the program's own folder.
    std::string search_path = g_program_path;
    if (const size_t slash = search_path.find_last_of("\\/"); slash != std::string::npos) search_path.resize(slash);
    if (g_help.sym_set_options != nullptr && g_help.sym_get_options != nullptr) {
      g_help.sym_set_options(g_help.sym_get_options() | SYMOPT_LOAD_LINES);
    }
    symbols = g_help.sym_initialize != nullptr && g_help.sym_initialize(process, search_path.c_str(), TRUE);
  }

  // Walking changes the context, so each walk works on its own copy.
  CONTEXT context = original;
  STACKFRAME64 frame = first_frame(context);
  int count = 0;
  while (walk_step(process, thread, frame, context)) {
    ++count;
    if (frame.AddrReturn.Offset == 0) break;
  }

  context = original;
  frame = first_frame(context);
  alignas(SYMBOL_INFO) char symbol_buffer[kSymbolBufferSize];
  for (int number = count; walk_step(process, thread, frame, context); --number) {
    std::string text = trv_format("%d: %s", number, program);
    if (symbols) {
      text += "(";
      memset(symbol_buffer, 0, sizeof(symbol_buffer));
      auto* symbol = reinterpret_cast<SYMBOL_INFO*>(symbol_buffer);
      symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
      symbol->MaxNameLen = kMaxSymbolName;
      DWORD64 displacement = 0;
      if (g_help.sym_from_addr != nullptr &&
          g_help.sym_from_addr(process, frame.AddrPC.Offset, &displacement, symbol)) {
        text += trv_format("%s+0x%llx", symbol->Name, static_cast<unsigned long long>(displacement));
      }
      IMAGEHLP_LINE64 line{};
      line.SizeOfStruct = sizeof(line);
      DWORD line_displacement = 0;
      if (g_help.sym_get_line != nullptr &&
          g_help.sym_get_line(process, frame.AddrPC.Offset, &line_displacement, &line)) {
        text += trv_format(" %s:%d", line.FileName, static_cast<int>(line.LineNumber));
      }
      text += ")";
    }
    write_log(LEVEL_CRITICAL, "%s [0x%llx]", text.c_str(), static_cast<unsigned long long>(frame.AddrPC.Offset));
    if (frame.AddrReturn.Offset == 0) break;
  }

  if (symbols && g_help.sym_cleanup != nullptr) g_help.sym_cleanup(process);
}

struct report_request {
  DWORD code;
  void* address;
  HANDLE thread;  // the faulting thread, for the stack walk
  CONTEXT context;
};

void write_report(const report_request& request) {
  write_log(LEVEL_CRITICAL, "Unhandled exception %lx detected at 0x%p. Crashing ...", request.code,
            request.address);
  write_registers(request.context);
  write_log(LEVEL_CRITICAL, "=== Backtrace: ===");
  write_backtrace(request.thread, request.context);
  write_log(LEVEL_CRITICAL, "================================");
}

DWORD WINAPI report_thread(void* raw) {
  write_report(*static_cast<report_request*>(raw));
  return 0;
}

LONG WINAPI crash_filter(EXCEPTION_POINTERS* pointers) {
  if (!t_guarded) return g_previous_filter != nullptr ? g_previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;

  EnterCriticalSection(&g_report_lock);
  // Static: a faulting thread may have little stack left. The lock keeps it to one user.
  static report_request request;
  request.code = pointers->ExceptionRecord->ExceptionCode;
  request.address = pointers->ExceptionRecord->ExceptionAddress;
  request.context = *pointers->ContextRecord;
  request.thread = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &request.thread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);

  HANDLE helper = CreateThread(nullptr, kReportStackSize, report_thread, &request, 0, nullptr);
  if (helper != nullptr) {
    WaitForSingleObject(helper, INFINITE);
    CloseHandle(helper);
  } else {
    write_report(request);
  }
  if (request.thread != nullptr) CloseHandle(request.thread);
  // Declined: the exception stays unhandled and the system ends the process.
  return EXCEPTION_CONTINUE_SEARCH;
}

void install_filter() {
  InitializeCriticalSection(&g_report_lock);
  const DWORD length = GetModuleFileNameA(nullptr, g_program_path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) g_program_path[0] = '\0';
  load_debug_help();
  g_previous_filter = SetUnhandledExceptionFilter(crash_filter);
}

}  // namespace

void trv_crash_guard_begin() {
  static std::once_flag installed;
  std::call_once(installed, install_filter);
  t_guarded = true;
}

void trv_crash_guard_end() { t_guarded = false; }

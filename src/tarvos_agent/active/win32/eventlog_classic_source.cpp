// The classic event log functions: a log opened by name, records read by number,
// and messages formatted from the message files that the registry names for each
// source of the log.
#include <windows.h>

#include <cinttypes>
#include <cstring>
#include <cwchar>
#include <vector>

#include "eventlog_sources.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/win32/wide_text.h"

namespace {

// Reads a classic event log by record number and turns event ids into text. open() checks the
// log's registry key, opens the log and reports its oldest record and record count; read() then
// fetches one record and copies its fields and strings out of a local buffer. Message text takes a
// separate path: message_files() finds the file names in the registry, and format_message() loads
// one such file for a single call. A parameter file, in contrast, stays loaded between calls until
// it is replaced or released.
constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
constexpr DWORD kFirstReadSize = 512;
constexpr int kReadAttempts = 4;     // a record can grow between two reads only so often
constexpr DWORD kMaxRegistryText = 64 * 1024;

// A wide string starting at `offset` of the record, ended by NUL or by the record.
std::string record_text(const BYTE* record, DWORD length, DWORD offset, DWORD* next = nullptr) {
  if (offset >= length) {
    if (next != nullptr) *next = length;
    return std::string();
  }
  const auto* start = reinterpret_cast<const wchar_t*>(record + offset);
  const size_t max_chars = (length - offset) / sizeof(wchar_t);
  const size_t chars = wcsnlen(start, max_chars);
  if (next != nullptr) *next = offset + static_cast<DWORD>((chars + 1) * sizeof(wchar_t));
  return wide_to_utf8(std::wstring(start, chars).c_str());
}

// Asks for the type and size first, then for the data. A missing value, a type that is not text or
// a size above the limit gives nothing.
std::optional<std::string> registry_text(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > kMaxRegistryText) return std::nullopt;
  // Registry text need not end in NUL and its byte size may be odd, so one extra character is
  // added: 5 bytes give 5 / 2 + 1 = 3 characters, or 6 bytes. The last one is set to NUL after the
  // read.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  text.back() = L'\0';
  return wide_to_utf8(text.data());
}

// A message file loaded as data, its environment variables expanded; nullptr when
// it cannot be loaded.
HMODULE load_message_file(const std::string& file) {
  const std::wstring wide = utf8_to_wide(file.c_str());
  const DWORD needed = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
  if (needed == 0) return nullptr;
  std::vector<wchar_t> expanded(needed + 1, L'\0');
  if (ExpandEnvironmentStringsW(wide.c_str(), expanded.data(), needed) == 0) return nullptr;
  // Loading as a data file maps the resources without running the module's code. The caller
  // releases the handle with FreeLibrary.
  return LoadLibraryExW(expanded.data(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

// FormatMessageW allocates the text itself and stores its address through the pointer passed as
// the buffer, so it has to be released with LocalFree. The width mask makes it ignore the line
// breaks in the message text. `flags` says how inserts are treated: filled from `arguments`, or
// left as they are.
std::optional<std::string> format_from(HMODULE module, DWORD id, DWORD flags, const DWORD_PTR* arguments) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_MAX_WIDTH_MASK | flags, module,
      id, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0,
      reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
  if (length == 0 || text == nullptr) return std::nullopt;
  std::string result = wide_to_utf8(text);
  LocalFree(text);
  return result;
}

class classic_source : public classic_eventlog_source {
 public:
  ~classic_source() override {
    close();
    release_parameter_file();
  }

  int open(const std::string& name, uint64_t& oldest, uint64_t& count, std::string& error) override {
    write_log(LEVEL_DEBUG, "In %s()", "trv_open_eventlog");
    const std::string key_path = kEventLogKey + name;
    HKEY key = nullptr;
    // The key is opened just to prove that the log exists. OpenEventLogW falls back to the
    // Application log for an unknown name, so without this check a mistyped name would read the
    // wrong log.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, utf8_to_wide(key_path.c_str()).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      error = trv_format("Can't open Registry Key '%s'", key_path.c_str());
      write_log(LEVEL_ERROR, "%s", error.c_str());
      return FAIL;
    }
    RegCloseKey(key);

    log_ = OpenEventLogW(nullptr, utf8_to_wide(name.c_str()).c_str());
    DWORD records = 0;
    DWORD oldest_record = 0;
    if (log_ == nullptr || !GetNumberOfEventLogRecords(log_, &records) ||
        !GetOldestEventLogRecord(log_, &oldest_record)) {
      // The error text is built before close(), which could change the last error.
      error = trv_format("cannot open eventlog '%s': %s", name.c_str(), last_system_error_text().c_str());
      write_log(LEVEL_ERROR, "%s", error.c_str());
      close();
      return FAIL;
    }
    oldest = oldest_record;
    count = records;
    return SUCCEED;
  }

  void close() override {
    if (log_ != nullptr) CloseEventLog(log_);
    log_ = nullptr;
  }

  // Record numbers are 32 bits wide in this interface. A larger number is refused, because the
  // cast would wrap it: 4294967297 would read record 1.
  int read(uint64_t number, classic_event_record& record) override {
    write_log(LEVEL_DEBUG, "In %s() lastlogsize:%lu", "trv_get_eventlog_message", static_cast<unsigned long>(number));
    if (log_ == nullptr || number > UINT32_MAX) return FAIL;
    std::vector<BYTE> buffer(kFirstReadSize);
    DWORD read = 0;
    DWORD needed = 0;
    bool done = false;
    for (int attempt = 0; attempt < kReadAttempts && !done; attempt++) {
      if (ReadEventLogW(log_, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, static_cast<DWORD>(number),
                        buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
        done = true;
      } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
      } else {
        write_log(LEVEL_DEBUG, "%s(): %s", "trv_get_eventlog_message", last_system_error_text().c_str());
        return FAIL;
      }
    }
    if (!done || read < sizeof(EVENTLOGRECORD)) return FAIL;

    const auto* header = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data());
    // The buffer may hold several records. The limit is the first record's own length, cut to the
    // bytes actually read, so that the string offsets stay inside it.
    const DWORD length = header->Length <= read ? header->Length : read;
    record.event_type = header->EventType;
    record.time_generated = static_cast<int>(header->TimeGenerated);
    record.event_id = header->EventID;
    // The source name directly follows the fixed header.
    record.source = record_text(buffer.data(), length, sizeof(EVENTLOGRECORD));
    record.strings.clear();
    DWORD offset = header->StringOffset;
    // Each call moves `offset` to the next string. The loop stops at the end of the record even if
    // the header promises more strings.
    for (WORD i = 0; i < header->NumStrings && offset < length; i++)
      record.strings.push_back(record_text(buffer.data(), length, offset, &offset));
    return SUCCEED;
  }

  // When the source has no key, both outputs keep the values the caller gave them.
  void message_files(const std::string& log, const std::string& source, std::optional<std::string>& event_files,
                     std::optional<std::string>& parameter_file) override {
    const std::string key_path = kEventLogKey + log + "\\" + source;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, utf8_to_wide(key_path.c_str()).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return;
    event_files = registry_text(key, L"EventMessageFile");
    parameter_file = registry_text(key, L"ParameterMessageFile");
    RegCloseKey(key);
  }

  std::optional<std::string> format_message(const std::string& file, uint32_t event_id,
                                            const std::vector<std::string>& arguments) override {
    HMODULE module = load_message_file(file);
    if (module == nullptr) return std::nullopt;
    std::vector<std::wstring> wide;
    wide.reserve(arguments.size());
    for (const std::string& argument : arguments) wide.push_back(utf8_to_wide(argument.c_str()));
    // The pointers are collected after every wide string is in place, since growing that vector
    // could move the strings and leave earlier pointers dangling. Both vectors must live until the
    // formatting is done.
    std::vector<DWORD_PTR> pointers;
    for (const std::wstring& w : wide) pointers.push_back(reinterpret_cast<DWORD_PTR>(w.c_str()));
    std::optional<std::string> message = format_from(module, event_id, FORMAT_MESSAGE_ARGUMENT_ARRAY, pointers.data());
    FreeLibrary(module);
    return message;
  }

  // The previous file is released first, so after a failed load no parameter file is held and
  // parameter_message() returns nothing.
  bool load_parameter_file(const std::string& file) override {
    release_parameter_file();
    parameters_ = load_message_file(file);
    return parameters_ != nullptr;
  }

  std::optional<std::string> parameter_message(uint32_t id) override {
    if (parameters_ == nullptr) return std::nullopt;
    // Inserts are ignored because no arguments are supplied: a %1 in the text stays as it is.
    return format_from(parameters_, id, FORMAT_MESSAGE_IGNORE_INSERTS, nullptr);
  }

  void release_parameter_file() override {
    if (parameters_ != nullptr) FreeLibrary(parameters_);
    parameters_ = nullptr;
  }

 private:
  HANDLE log_ = nullptr;
  HMODULE parameters_ = nullptr;
};

}  // namespace

std::unique_ptr<classic_eventlog_source> make_classic_eventlog_source() { return std::make_unique<classic_source>(); }

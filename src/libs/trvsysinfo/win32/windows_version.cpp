/*
 * Works out the Windows version from the registry or from GetVersionExW and keeps the first
 * success for later callers. The registry's CurrentVersion value is read first and decides between
 * the two sources. A required value that is missing makes the whole reading fail, so a partly
 * filled record is not returned. A mutex guards the kept record, and each caller receives a copy.
 */
#include "windows_version.h"

#include <cwchar>
#include <mutex>

#include "trv/log.h"
#include "trv/win32/wide_text.h"

namespace {

constexpr size_t kServicePackLength = 128;

// A registry key opened for reading, closed when it goes out of scope.
class registry_key {
 public:
  // Opening may fail without an exception, so is_open() has to be asked before text() is used.
  // key_ is set back to null on failure, which keeps the destructor from closing it.
  registry_key(HKEY parent, const char* path) {
    if (RegOpenKeyExW(parent, utf8_to_wide(path).c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
      write_log(LEVEL_DEBUG, "failed to open registry key '%s'", path);
    }
  }
  ~registry_key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // Two copies would close the same handle twice.
  registry_key(const registry_key&) = delete;
  registry_key& operator=(const registry_key&) = delete;

  bool is_open() const { return key_ != nullptr; }

  // A text value; a missing value or another type is logged (when required) and none.
  std::optional<std::wstring> text(const char* name, bool required) const {
    wchar_t buffer[256];
    // The size is in bytes and holds back one character for the terminator: 512 - 2 = 510 bytes,
    // or 255 characters. A longer value makes the query fail and so gives none.
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key_, utf8_to_wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      if (required) write_log(LEVEL_DEBUG, "failed to read registry value '%s'", name);
      return std::nullopt;
    }
    // Registry text may be stored without a terminator. "6.3" stored that way is 6 bytes, so the
    // zero goes to index 3; a full buffer puts it at 255, the last element.
    buffer[size / sizeof(wchar_t)] = L'\0';
    return std::wstring(buffer);
  }

 private:
  HKEY key_ = nullptr;
};

// "6.3" into major 6 and minor 3; false when it is not two numbers joined by a point.
bool parse_current_version(const std::wstring& text, DWORD& major, DWORD& minor) {
  wchar_t* end = nullptr;
  const unsigned long parsed_major = wcstoul(text.c_str(), &end, 10);
  // An unmoved end pointer means no digits were read. For "6.3" it stops at the point, and the
  // second number starts one character later.
  if (end == text.c_str() || *end != L'.') return false;
  const wchar_t* minor_text = end + 1;
  const unsigned long parsed_minor = wcstoul(minor_text, &end, 10);
  if (end == minor_text) return false;
  // Both outputs are written only after both numbers were read, so a failure leaves them
  // unchanged.
  major = parsed_major;
  minor = parsed_minor;
  return true;
}

// Older systems (and those before Windows 8) tell their version through the call;
// from Windows 8 on the call answers for the program's manifest, so the registry is read.
std::optional<windows_version> version_from_call() {
  OSVERSIONINFOEXW info{};
  // The size tells Windows that the longer EX structure is behind the cast pointer.
  info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return std::nullopt;
#pragma GCC diagnostic pop
  windows_version version;
  version.major = info.dwMajorVersion;
  version.minor = info.dwMinorVersion;
  version.build = info.dwBuildNumber;
  // The length is bounded by the array's 128 characters, so a text that fills it without a
  // terminator is not overrun.
  version.service_pack.assign(info.szCSDVersion, wcsnlen(info.szCSDVersion, kServicePackLength));
  version.platform_id = info.dwPlatformId;
  return version;
}

std::optional<windows_version> read_windows_version() {
  static const char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  registry_key key(HKEY_LOCAL_MACHINE, kVersionKey);
  if (!key.is_open()) return std::nullopt;
  const std::optional<std::wstring> current = key.text("CurrentVersion", true);
  if (!current) return std::nullopt;
  windows_version version;
  if (!parse_current_version(*current, version.major, version.minor)) {
    write_log(LEVEL_DEBUG, "failed to read registry value '%s'", "CurrentVersion");
    return std::nullopt;
  }
  // "6.1", Windows 7, goes to the call, while "6.3" continues with the registry. product_type
  // stays empty on the way through the call.
  if (version.major < 6 || version.minor < 2) return version_from_call();

  // A system without a service pack has no such value, so its absence is neither logged nor a
  // failure.
  if (std::optional<std::wstring> service_pack = key.text("CSDVersion", false)) {
    version.service_pack = service_pack->substr(0, kServicePackLength);
  }
  const std::optional<std::wstring> build = key.text("CurrentBuildNumber", true);
  if (!build) return std::nullopt;
  version.build = wcstoul(build->c_str(), nullptr, 10);

  static const char kProductKey[] = "System\\CurrentControlSet\\Control\\ProductOptions";
  registry_key product_key(HKEY_LOCAL_MACHINE, kProductKey);
  if (!product_key.is_open()) return std::nullopt;
  const std::optional<std::wstring> product_type = product_key.text("ProductType", true);
  if (!product_type) return std::nullopt;
  version.product_type = *product_type;
  version.platform_id = VER_PLATFORM_WIN32_NT;
  return version;
}

}  // namespace

std::optional<windows_version> get_windows_version() {
  static std::mutex lock;
  static std::optional<windows_version> known;
  std::lock_guard<std::mutex> guard(lock);
  // The mutex is held during the reading, so threads that arrive together wait for one reading
  // instead of each making their own.
  if (!known) known = read_windows_version();
  return known;
}

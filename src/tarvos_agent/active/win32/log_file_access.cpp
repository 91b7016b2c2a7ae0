// The log readers' file access on Windows: wide-character paths, handles opened
// with every sharing mode (so that a writer can still rename or delete a log the
// agent is reading), volume serial numbers and file indexes.
#include "active/log_file_access.h"

#include <windows.h>

#include <cstring>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/win32/optional_functions.h"
#include "trv/win32/wide_text.h"

namespace {

// Gives the log readers file status, directory listings, file identity and reading by position.
// The free functions work from a path and release any handle they open before they return. A
// log_file keeps one handle between open() and close(), and its status, read, seek, tell and
// identity calls all work on it, sharing its file position. Failures return FAIL, or -1 from
// read(), with the system's error text in `error`.
constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601 to 1970 in 100 ns ticks
constexpr int kFileIdInfoClass = 18;                         // FileIdInfo

// The layout of the extended file information of the file id class.
struct file_id_info {
  ULONGLONG volume_serial_number;
  BYTE identifier[16];
};

// Whole seconds since 1970. A tick count of 116444736010000000 is 10000000 above the difference
// and gives 1. Earlier times give 0, since the unsigned subtraction would otherwise wrap to a huge
// number.
int unix_time(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return ticks < kEpochDifference ? 0 : static_cast<int>((ticks - kEpochDifference) / 10000000ULL);
}

// Opens existing files for reading and never creates one. The caller owns the handle and must
// compare it with INVALID_HANDLE_VALUE, not with null.
HANDLE open_shared(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Works from the path's attributes and opens the file only if it is regular and seems empty.
int log_file_stat(const char* path, log_file_status& status, std::string& error) {
  const std::wstring wide = utf8_to_wide(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    error = last_system_error_text();
    return FAIL;
  }
  status.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.is_regular = !status.is_directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // The size arrives in two 32-bit halves: high 1 and low 5 make 4294967301. Widening before the
  // shift keeps the high half from being lost.
  status.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status.mtime = unix_time(data.ftLastWriteTime);

  if (status.is_regular && status.size == 0) {
    // The directory entry of a file open for writing may not show its size yet.
    HANDLE handle = open_shared(wide.c_str());
    if (handle == INVALID_HANDLE_VALUE) {
      error = last_system_error_text();
      return FAIL;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(handle, &info);
    // The error text is fetched before CloseHandle, which may overwrite the last error.
    if (!ok) error = last_system_error_text();
    CloseHandle(handle);
    if (!ok) return FAIL;
    status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.mtime = unix_time(info.ftLastWriteTime);
  }
  return SUCCEED;
}

char log_path_separator() { return '\\'; }

int log_list_directory(const char* path, std::vector<std::string>& names, std::string& error) {
  const std::wstring pattern = utf8_to_wide((std::string(path) + "*").c_str());
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    // No match is an empty listing, not an error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return SUCCEED;
    error = last_system_error_text();
    return FAIL;
  }
  do {
    // In a do-while loop, continue still evaluates the condition, so the search moves on to the
    // next entry.
    if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0) continue;
    names.push_back(wide_to_utf8(entry.cFileName));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return SUCCEED;
}

// Two steps: the path is reduced to the root of its volume, such as C:\, and that root is asked
// for its file system name, such as NTFS. The second call needs a root with a trailing backslash,
// which is the form the first one returns.
int log_file_system_name(const char* path, std::string& name, std::string& error) {
  const std::wstring wide = utf8_to_wide(path);
  wchar_t mount_point[MAX_PATH + 1];
  if (!GetVolumePathNameW(wide.c_str(), mount_point, MAX_PATH)) {
    error = trv_format("Cannot obtain volume mount point for file \"%s\": %s", path, last_system_error_text().c_str());
    return FAIL;
  }
  wchar_t file_system[MAX_PATH + 1];
  if (!GetVolumeInformationW(mount_point, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH)) {
    error = trv_format("Cannot obtain volume information for directory \"%s\": %s", wide_to_utf8(mount_point).c_str(),
                       last_system_error_text().c_str());
    return FAIL;
  }
  name = wide_to_utf8(file_system);
  return SUCCEED;
}

// Makes the same test as identity(), so a caller can tell beforehand whether asking for a wide
// identity will give 128 bits.
bool log_file_id_128_available() { return optional_functions.get_file_information_by_handle_ex != nullptr; }

// A destructor cannot report a failed close, so the text is dropped.
log_file::~log_file() {
  std::string ignored;
  close(ignored);
}

// On failure handle_ keeps its former value.
int log_file::open(const char* path, std::string& error) {
  HANDLE handle = open_shared(utf8_to_wide(path).c_str());
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_system_error_text();
    return FAIL;
  }
  handle_ = reinterpret_cast<intptr_t>(handle);
  return SUCCEED;
}

int log_file::status(log_file_status& status, std::string& error) {
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    error = last_system_error_text();
    return FAIL;
  }
  status.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Pipes and character devices also have handles, so the handle's type is checked as well as the
  // directory flag.
  status.is_regular = !status.is_directory && GetFileType(handle) == FILE_TYPE_DISK;
  status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.mtime = unix_time(info.ftLastWriteTime);
  return SUCCEED;
}

// Returns the number of bytes read, which may be less than `size`; 0 means the end of the file.
// The position advances by that number.
int64_t log_file::read(char* buffer, size_t size, std::string& error) {
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, static_cast<DWORD>(size), &got, nullptr)) {
    error = last_system_error_text();
    return -1;
  }
  return got;
}

// The position counts from the start of the file. Windows accepts one beyond the end, so success
// does not show that data exists there.
int log_file::seek(uint64_t position, std::string& error) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(position);
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), distance, nullptr, FILE_BEGIN)) {
    error = last_system_error_text();
    return FAIL;
  }
  return SUCCEED;
}

int log_file::tell(uint64_t& position, std::string& error) {
  LARGE_INTEGER zero, at;
  zero.QuadPart = 0;
  // Moving by zero from the current position changes nothing but reports where the handle stands.
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, &at, FILE_CURRENT)) {
    error = last_system_error_text();
    return FAIL;
  }
  position = static_cast<uint64_t>(at.QuadPart);
  return SUCCEED;
}

// Identities should be compared only when they were obtained the same way, because the two
// branches take the volume serial number and the file number from different sources. Without the
// extended function a wide request falls through to the 64-bit form, but if that function exists
// and fails, the result is FAIL.
int log_file::identity(bool wide, uint64_t& dev, uint64_t& ino_lo, uint64_t& ino_hi, std::string& error) {
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  if (wide && optional_functions.get_file_information_by_handle_ex != nullptr) {
    file_id_info info;
    if (!optional_functions.get_file_information_by_handle_ex(handle, kFileIdInfoClass, &info, sizeof(info))) {
      error = last_system_error_text();
      return FAIL;
    }
    dev = info.volume_serial_number;
    // The 16 bytes are split in memory order: the first eight go to ino_lo and the last eight to
    // ino_hi.
    std::memcpy(&ino_lo, info.identifier, 8);
    std::memcpy(&ino_hi, info.identifier + 8, 8);
    return SUCCEED;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    error = last_system_error_text();
    return FAIL;
  }
  dev = info.dwVolumeSerialNumber;
  ino_lo = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // The file index has 64 bits, so the upper part is set to zero and not left unset.
  ino_hi = 0;
  return SUCCEED;
}

// Closing an already closed file succeeds, so the destructor can call this at any time.
int log_file::close(std::string& error) {
  if (handle_ == kClosed) return SUCCEED;
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  // Marked closed before the attempt, so that a failed CloseHandle is not repeated by the
  // destructor on a handle value that may since belong to something else.
  handle_ = kClosed;
  if (!CloseHandle(handle)) {
    error = last_system_error_text();
    return FAIL;
  }
  return SUCCEED;
}

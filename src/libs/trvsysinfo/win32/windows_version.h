// The version of Windows the agent runs on, read once per process.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

struct windows_version {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  std::wstring service_pack;  // at most 128 characters
  std::wstring product_type;  // "WinNT", "ServerNT", ... (from Windows 8 on)
  DWORD platform_id = 0;
};

// The version record, or none when it cannot be determined. The first successful
// reading is kept for the life of the process; a failure is tried again next time.
std::optional<windows_version> get_windows_version();

// system.hostname on Windows: the computer name (NetBIOS) or the DNS host name.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/system_items.h"
#include "trv/win32/wide_text.h"

namespace {

// GetComputerNameW counts the buffer in characters, not bytes, so its 512 bytes are passed as 256.
// A failure is both logged and left in the result as the message the requester sees.
int computer_name(item_result& result) {
  wchar_t name[256];
  DWORD size = sizeof(name) / sizeof(name[0]);
  if (!GetComputerNameW(name, &size)) {
    const std::string error = last_system_error_text();
    write_log(LEVEL_ERROR, "GetComputerName() failed: %s", error.c_str());
    set_result_message(result, trv_format("Cannot obtain computer name: %s", error.c_str()));
    return SYSINFO_RET_FAIL;
  }
  set_result_string(result, wide_to_utf8(name));
  return SYSINFO_RET_OK;
}

int dns_host_name(item_result& result) {
  WSADATA data;
  // WSAStartup returns its error code directly, so rc is turned into text here; WSAGetLastError
  // serves only the calls made after a successful start.
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    const std::string error = system_error_text(static_cast<unsigned long>(rc));
    write_log(LEVEL_ERROR, "WSAStartup() failed: %s", error.c_str());
    set_result_message(result, trv_format("Cannot initialize Winsock DLL: %s", error.c_str()));
    return SYSINFO_RET_FAIL;
  }
  char name[256];
  if (gethostname(name, sizeof(name)) != 0) {
    const std::string error = system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    write_log(LEVEL_ERROR, "gethostname() failed: %s", error.c_str());
    set_result_message(result, trv_format("Cannot obtain host name: %s", error.c_str()));
    return SYSINFO_RET_FAIL;
  }
  // Ends the text at index 255 whatever the call wrote, so set_result_string cannot read past the
  // buffer.
  name[sizeof(name) - 1] = '\0';
  set_result_string(result, name);
  return SYSINFO_RET_OK;
}

}  // namespace

int system_hostname(const item_request& request, item_result& result) {
  if (request.nparam() > 1) {
    set_result_message(result, "Too many parameters.");
    return SYSINFO_RET_FAIL;
  }
  const char* type = request.param(0);
  // The null test must come before the character is read. A missing, empty or "netbios" parameter
  // gives the computer name, and only "host" reaches Winsock.
  if (type == nullptr || *type == '\0' || strcmp(type, "netbios") == 0) return computer_name(result);
  if (strcmp(type, "host") == 0) return dns_host_name(result);
  set_result_message(result, "Invalid first parameter.");
  return SYSINFO_RET_FAIL;
}

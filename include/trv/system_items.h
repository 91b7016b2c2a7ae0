// Items that describe the host as a whole: memory, swap, virtual memory, uptime,
// identification, architecture, local time and sessions. The handlers are written
// once over a source that asks the system; each platform supplies its source and
// tests put a stand-in in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trv/local_time.h"
#include "trv/sysinfo.h"

// Physical memory in bytes.
struct physical_memory {
  uint64_t total = 0;
  uint64_t available = 0;
};

// Swap space in bytes.
struct swap_space {
  uint64_t total = 0;
  uint64_t free = 0;
};

// Memory that can be committed (physical plus swap or page file), in bytes.
struct virtual_memory {
  uint64_t total = 0;
  uint64_t available = 0;
};

// The parts of the system's identification line; a part the system did not tell is absent.
struct uname_parts {
  std::optional<std::string> node_name;
  std::optional<std::string> release;
  std::optional<std::string> version;
  std::optional<std::string> service_pack;
  std::optional<std::string> architecture;
};

// Asks the system. A false return means the figure could not be read.
class system_source {
 public:
  virtual ~system_source() = default;
  virtual bool read_memory(physical_memory& memory) = 0;
  // Bytes of the file system cache.
  virtual bool read_cached(uint64_t& bytes) = 0;
  virtual bool read_swap(swap_space& swap) = 0;
  virtual bool read_virtual_memory(virtual_memory& memory) = 0;
  // Seconds since boot; fills counter with the figure as the system gives it.
  virtual bool read_uptime(item_result& counter) = 0;
  // The whole identification line; it never fails (absent parts have placeholders).
  virtual std::string read_uname() = 0;
  // The processor architecture name, or none when the system reports one we do not know.
  virtual std::optional<std::string> read_architecture() = 0;
  // Seconds since the epoch.
  virtual uint64_t read_time() = 0;
  virtual local_time read_local_time() = 0;
};

// The system's own source (platform code).
system_source& system_system_source();
// Puts a stand-in in place of the system's source; nullptr restores it. For tests.
void use_system_source(system_source* source);

// Swap from the page file figures: the part of the commit limit beyond physical
// memory. Free is capped at the total.
swap_space swap_from_page_file(uint64_t total_phys, uint64_t avail_phys, uint64_t total_page, uint64_t avail_page);

// "2024-03-05,14:07:09.123,+01:00".
std::string format_local_time(const local_time& time);

// The identification line of a Windows host with its placeholders for absent parts.
std::string format_windows_uname(const uname_parts& parts);
// The architecture text from the processor's architecture number and address width.
std::string windows_architecture_text(const std::optional<std::string>& architecture,
                                      const std::optional<std::string>& address_width);

int vm_memory_size(const item_request& request, item_result& result);
int system_swap_size(const item_request& request, item_result& result);
int vm_vmemory_size(const item_request& request, item_result& result);
int system_uptime(const item_request& request, item_result& result);
int system_uname(const item_request& request, item_result& result);
int system_sw_arch(const item_request& request, item_result& result);
int system_localtime(const item_request& request, item_result& result);
// Number of sessions (platform code).
int system_users_num(const item_request& request, item_result& result);
// system.hostname[<type>]: the computer name or the host name (platform code).
int system_hostname(const item_request& request, item_result& result);

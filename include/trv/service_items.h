// Items about the services of the service manager: their state, configuration,
// selection by start type and state, and their discovery. The handlers are written
// once over a manager interface; the Windows build registers them over the service
// control manager, and tests drive them with stand-ins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trv/sysinfo.h"

// The system's state and start type numbers of a service.
constexpr uint32_t SERVICE_STATE_STOPPED = 1;
constexpr uint32_t SERVICE_STATE_START_PENDING = 2;
constexpr uint32_t SERVICE_STATE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_STATE_RUNNING = 4;
constexpr uint32_t SERVICE_STATE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_STATE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_STATE_PAUSED = 7;
constexpr uint32_t SERVICE_START_AUTO = 2;
constexpr uint32_t SERVICE_START_DEMAND = 3;
constexpr uint32_t SERVICE_START_DISABLED = 4;

// The value of a state query for a service that does not exist.
constexpr uint64_t SERVICE_CODE_NOT_FOUND = 255;

// The configuration of a service, in UTF-8.
struct service_config {
  std::string display_name;
  std::string path;
  std::string user;
  uint32_t start_type = 0;
};

// One service as the enumeration lists it.
struct service_status_entry {
  std::string name;
  std::string display_name;
  uint32_t state = 0;
};

// The rights a service is opened with.
enum class service_access { status, config, status_and_config };

// One opened service. A false return means the query failed; `error` then holds the
// system's error text.
class service_handle {
 public:
  virtual ~service_handle() = default;
  virtual bool query_state(uint32_t& state) = 0;
  virtual bool query_config(service_config& config, std::string& error) = 0;
  // The description; empty when the service has none.
  virtual bool query_description(std::string& description, std::string& error) = 0;
  // True only when the delayed auto-start flag could be read and is set.
  virtual bool is_delayed() = 0;
};

// One connection to the service manager.
class service_manager {
 public:
  virtual ~service_manager() = default;
  // The service of this key name, or nullptr when it cannot be opened.
  virtual std::unique_ptr<service_handle> open(const std::string& key_name, service_access access) = 0;
  // The key name of the service that has this display name.
  virtual std::optional<std::string> key_name_of(const std::string& display_name) = 0;
  // Every service of the system; false when the manager cannot list them.
  virtual bool enumerate(std::vector<service_status_entry>& services) = 0;
};

// Connects to the service manager; nullptr when that fails.
using service_manager_opener = std::unique_ptr<service_manager> (*)();

// The state code (0 running ... 6 stopped, 7 unknown) of a system state number.
uint64_t service_state_code(uint32_t state);
// "running", ..., "unknown".
const char* service_state_name(uint64_t code);
// The startup code (0 automatic, 1 automatic delayed, 2 manual, 3 disabled, 4 unknown).
uint64_t service_startup_code(uint32_t start_type, bool delayed);
const char* service_startup_name(uint64_t code);

// The handlers over a given manager.
int service_info_with(service_manager_opener open_manager, const item_request& request, item_result& result);
int service_state_with(service_manager_opener open_manager, const item_request& request, item_result& result);
int services_with(service_manager_opener open_manager, const item_request& request, item_result& result);
int service_discovery_with(service_manager_opener open_manager, const item_request& request, item_result& result);

// The handlers over the system's service manager (Windows code).
int service_info(const item_request& request, item_result& result);
int service_state(const item_request& request, item_result& result);
int services(const item_request& request, item_result& result);
int service_discovery(const item_request& request, item_result& result);

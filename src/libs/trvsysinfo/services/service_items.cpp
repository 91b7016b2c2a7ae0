// Handlers of the service items over a service manager: parameter checks, the
// state and startup codes, the two filters of the service list, and discovery.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/json.h"
#include "trv/log.h"
#include "trv/service_items.h"

namespace {

// Answers the service items over a service manager that the caller supplies through an opener, so
// the logic depends on the interfaces and not on a system API. The handlers that take parameters
// check them before they open the manager, then open services by name and turn system numbers into
// the item's own codes. For a single service that cannot be opened the answer is a code or a
// failure, while the list and discovery handlers leave such a service out. Each service handle is
// declared after its manager, so it is released first.
int fail(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return SYSINFO_RET_FAIL;
}

// The null test has to come first, because a parameter may be null and the second test
// dereferences it.
bool empty(const char* param) { return param == nullptr || *param == '\0'; }

// The word is the default value of the parameter, so leaving it out selects the same as writing
// it. Callers that go on to strcmp() the parameter rely on null having been caught here.
bool absent_or(const char* param, const char* word) { return empty(param) || strcmp(param, word) == 0; }

// Opens a service by its key name, or else by taking the name as a display name.
std::unique_ptr<service_handle> open_by_any_name(service_manager& manager, const std::string& name,
                                                 service_access access) {
  // The key name wins when the text is one service's key name and another's display name. A failed
  // open for whatever reason, not just an unknown name, leads on to the display name lookup.
  if (auto service = manager.open(name, access)) return service;
  const std::optional<std::string> key_name = manager.key_name_of(name);
  return key_name ? manager.open(*key_name, access) : nullptr;
}

// A failed query does not fail the item: state 0 has no case in service_state_code(), so the
// result is then 7, the unknown state.
uint64_t queried_state_code(service_handle& service) {
  uint32_t state = 0;
  return service.query_state(state) ? service_state_code(state) : service_state_code(0);
}

// state and description have queries of their own; the other four values need the configuration to
// be read.
enum class info_param { state, displayname, path, user, startup, description };

// Null and empty select state before the loop runs, so strcmp() below gets a real string. An
// unknown word gives nullopt, which the caller reports as an invalid parameter.
std::optional<info_param> info_param_of(const char* param) {
  if (absent_or(param, "state")) return info_param::state;
  static constexpr struct {
    const char* name;
    info_param param;
  } kParams[] = {{"displayname", info_param::displayname},
                 {"path", info_param::path},
                 {"user", info_param::user},
                 {"startup", info_param::startup},
                 {"description", info_param::description}};
  for (const auto& entry : kParams) {
    if (strcmp(entry.name, param) == 0) return entry.param;
  }
  return std::nullopt;
}

// The start type the type filter of the service list wants; this one takes any.
constexpr uint32_t kAnyStartType = 0;

// Test the optional and not the number: the default filter is 0 and still valid, while nullopt
// means an unknown word.
std::optional<uint32_t> type_filter_of(const char* param) {
  if (absent_or(param, "all")) return kAnyStartType;
  if (strcmp(param, "automatic") == 0) return SERVICE_START_AUTO;
  if (strcmp(param, "manual") == 0) return SERVICE_START_DEMAND;
  if (strcmp(param, "disabled") == 0) return SERVICE_START_DISABLED;
  return std::nullopt;
}

// The state filter as a set of bits: bit (state - 1) for each system state number.
constexpr unsigned kAllStates = 127;

// The words map to the bits that state_bit() makes: running is system state 4, so its bit is 1 <<
// 3 = 8. "started" is 127 - 1 = 126, everything but stopped, so it takes in paused and the pending
// states too.
std::optional<unsigned> state_filter_of(const char* param) {
  if (absent_or(param, "all")) return kAllStates;
  static constexpr struct {
    const char* name;
    unsigned bits;
  } kFilters[] = {{"stopped", 1},        {"started", 126},      {"start_pending", 2},  {"stop_pending", 4},
                  {"running", 8},        {"continue_pending", 16}, {"pause_pending", 32}, {"paused", 64}};
  for (const auto& entry : kFilters) {
    if (strcmp(entry.name, param) == 0) return entry.bits;
  }
  return std::nullopt;
}

// A number outside the known range gives no bit and so matches no narrowed filter. The range test
// also keeps state 0 from wrapping to a huge shift count. Paused, state 7, gives 1 << 6 = 64.
unsigned state_bit(uint32_t state) {
  return state >= SERVICE_STATE_STOPPED && state <= SERVICE_STATE_PAUSED ? 1u << (state - 1) : 0u;
}

// A failed query leaves the service out.
bool service_has_start_type(service_handle& service, uint32_t start_type) {
  // Leaving early saves the query and also keeps services whose configuration cannot be read, as
  // long as no start type is asked for.
  if (start_type == kAnyStartType) return true;
  service_config config;
  std::string error;
  return service.query_config(config, error) && config.start_type == start_type;
}

// With all states wanted no query is made, so even a service with an unreadable state passes.
// Under a narrower filter it is left out, as is a stopped service under "started": 1 & 126 is 0.
bool service_in_states(service_handle& service, unsigned states) {
  if (states == kAllStates) return true;
  uint32_t state = 0;
  return service.query_state(state) && (state_bit(state) & states) != 0;
}

// The names of a comma-separated list, compared exactly.
bool in_list(const char* list, const std::string& name) {
  if (empty(list)) return false;
  const char* start = list;
  for (;;) {
    const char* comma = strchr(start, ',');
    // For the list "Spooler,W32Time" and the name "W32Time", the first piece has length 7 but
    // other letters, so the search moves past the comma; strlen() then gives 7 for the last piece,
    // which matches. Comparing lengths first keeps a mere prefix from matching. Blanks around a
    // comma are not trimmed and count as part of the name.
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - start) : strlen(start);
    if (name.size() == length && name.compare(0, length, start, length) == 0) return true;
    if (comma == nullptr) return false;
    start = comma + 1;
  }
}

}  // namespace

// Renumbers the system states: running goes from 4 to 0 and stopped from 1 to 6. The results index
// the table in service_state_name(), so the two must be changed together.
uint64_t service_state_code(uint32_t state) {
  switch (state) {
    case SERVICE_STATE_RUNNING: return 0;
    case SERVICE_STATE_PAUSED: return 1;
    case SERVICE_STATE_START_PENDING: return 2;
    case SERVICE_STATE_PAUSE_PENDING: return 3;
    case SERVICE_STATE_CONTINUE_PENDING: return 4;
    case SERVICE_STATE_STOP_PENDING: return 5;
    case SERVICE_STATE_STOPPED: return 6;
    default: return 7;
  }
}

// The table is in the order of the codes from service_state_code(). Code 7 lies just past its
// seven entries, so it comes out as "unknown" through the bounds test.
const char* service_state_name(uint64_t code) {
  static constexpr const char* kNames[] = {"running",          "paused",       "start pending", "pause pending",
                                           "continue pending", "stop pending", "stopped"};
  return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : "unknown";
}

// The delayed flag matters for automatic start alone: a manual service gives 2 whatever the flag
// says. Start types without a case give 4, which service_startup_name() has no entry for.
uint64_t service_startup_code(uint32_t start_type, bool delayed) {
  switch (start_type) {
    case SERVICE_START_AUTO: return delayed ? 1 : 0;
    case SERVICE_START_DEMAND: return 2;
    case SERVICE_START_DISABLED: return 3;
    default: return 4;
  }
}

// Indexed by the codes of service_startup_code(), so the order of the names must follow them; 4
// and above give "unknown".
const char* service_startup_name(uint64_t code) {
  static constexpr const char* kNames[] = {"automatic", "automatic delayed", "manual", "disabled"};
  return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : "unknown";
}

int service_info_with(service_manager_opener open_manager, const item_request& request, item_result& result) {
  if (request.nparam() > 2) return fail(result, "Too many parameters.");
  const char* name = request.param(0);
  if (empty(name)) return fail(result, "Invalid first parameter.");
  const std::optional<info_param> param = info_param_of(request.param(1));
  if (!param) return fail(result, "Invalid second parameter.");

  const std::unique_ptr<service_manager> manager = open_manager();
  if (manager == nullptr) return fail(result, "Cannot obtain system information.");
  const std::unique_ptr<service_handle> service =
      open_by_any_name(*manager, name, service_access::status_and_config);
  if (service == nullptr) {
    // State has a code for a service that is not found, so that request succeeds. The other values
    // have no such code and fail with a message.
    if (*param != info_param::state) return fail(result, "Cannot find the specified service.");
    set_result_uint64(result, SERVICE_CODE_NOT_FOUND);
    return SYSINFO_RET_OK;
  }

  std::string error;
  // State and description return from here without reading the configuration, so a configuration
  // that cannot be read does not spoil them.
  switch (*param) {
    case info_param::state: set_result_uint64(result, queried_state_code(*service)); return SYSINFO_RET_OK;
    case info_param::description: {
      std::string description;
      if (!service->query_description(description, error)) {
        return fail(result, trv_format("Cannot obtain service description: %s", error.c_str()));
      }
      set_result_text(result, std::move(description));
      return SYSINFO_RET_OK;
    }
    default: break;
  }

  service_config config;
  if (!service->query_config(config, error)) {
    return fail(result, trv_format("Cannot obtain service configuration: %s", error.c_str()));
  }
  switch (*param) {
    case info_param::displayname: set_result_string(result, std::move(config.display_name)); break;
    case info_param::path: set_result_string(result, std::move(config.path)); break;
    case info_param::user: set_result_string(result, std::move(config.user)); break;
    // Only startup can reach the default, as state and description have returned above.
    default: set_result_uint64(result, service_startup_code(config.start_type, service->is_delayed())); break;
  }
  return SYSINFO_RET_OK;
}

// Asks for the status right alone because no configuration is read; a service that refuses its
// configuration can still report its state.
int service_state_with(service_manager_opener open_manager, const item_request& request, item_result& result) {
  if (request.nparam() > 1) return fail(result, "Too many parameters.");
  const char* name = request.param(0);
  if (empty(name)) return fail(result, "Invalid first parameter.");

  const std::unique_ptr<service_manager> manager = open_manager();
  if (manager == nullptr) return fail(result, "Cannot obtain system information.");
  const std::unique_ptr<service_handle> service = open_by_any_name(*manager, name, service_access::status);
  set_result_uint64(result, service == nullptr ? SERVICE_CODE_NOT_FOUND : queried_state_code(*service));
  return SYSINFO_RET_OK;
}

// Returns the key names that pass both filters, each followed by a newline, or "0" when none is
// left.
int services_with(service_manager_opener open_manager, const item_request& request, item_result& result) {
  if (request.nparam() > 3) return fail(result, "Too many parameters.");
  const std::optional<uint32_t> start_type = type_filter_of(request.param(0));
  if (!start_type) return fail(result, "Invalid first parameter.");
  const std::optional<unsigned> states = state_filter_of(request.param(1));
  if (!states) return fail(result, "Invalid second parameter.");
  const char* exclude = request.param(2);

  const std::unique_ptr<service_manager> manager = open_manager();
  if (manager == nullptr) return fail(result, "Cannot obtain system information.");
  std::vector<service_status_entry> entries;
  // Without the list there is no answer; "0" would claim that no service matched.
  if (!manager->enumerate(entries)) return fail(result, "Cannot obtain system information.");

  std::string names;
  for (const service_status_entry& entry : entries) {
    // Excluded names are dropped before the open, which saves a handle and up to two queries for
    // each.
    if (in_list(exclude, entry.name)) continue;
    const std::unique_ptr<service_handle> service = manager->open(entry.name, service_access::status_and_config);
    // A service can be removed after the listing, or refuse access; skipping it keeps the rest of
    // the answer.
    if (service == nullptr) continue;
    if (!service_has_start_type(*service, *start_type) || !service_in_states(*service, *states)) continue;
    names += entry.name;
    names += '\n';
  }
  set_result_string(result, names.empty() ? std::string("0") : std::move(names));
  return SYSINFO_RET_OK;
}

int service_discovery_with(service_manager_opener open_manager, const item_request&, item_result& result) {
  const std::unique_ptr<service_manager> manager = open_manager();
  if (manager == nullptr) return fail(result, "Cannot obtain system information.");
  std::vector<service_status_entry> entries;
  if (!manager->enumerate(entries)) return fail(result, "Cannot obtain system information.");

  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_open_array(doc, "data");
  for (const service_status_entry& entry : entries) {
    // The configuration right is enough here, since the state comes from the list entry.
    const std::unique_ptr<service_handle> service = manager->open(entry.name, service_access::config);
    if (service == nullptr) continue;
    service_config config;
    std::string description;
    std::string error;
    if (!service->query_config(config, error)) {
      write_log(LEVEL_DEBUG, "cannot obtain configuration of service \"%s\": %s", entry.name.c_str(), error.c_str());
      continue;
    }
    if (!service->query_description(description, error)) {
      write_log(LEVEL_DEBUG, "cannot obtain description of service \"%s\": %s", entry.name.c_str(), error.c_str());
      continue;
    }
    // This is the state at the time of the listing; it is not queried again.
    const uint64_t state = service_state_code(entry.state);
    const uint64_t startup = service_startup_code(config.start_type, service->is_delayed());
    trv_json_open_object(doc, nullptr);
    trv_json_put_string(doc, "{#SERVICE.NAME}", entry.name.c_str(), TRV_JSON_STRING);
    trv_json_put_string(doc, "{#SERVICE.DISPLAYNAME}", config.display_name.c_str(), TRV_JSON_STRING);
    trv_json_put_string(doc, "{#SERVICE.DESCRIPTION}", description.c_str(), TRV_JSON_STRING);
    trv_json_put_uint64(doc, "{#SERVICE.STATE}", state);
    trv_json_put_string(doc, "{#SERVICE.STATENAME}", service_state_name(state), TRV_JSON_STRING);
    trv_json_put_string(doc, "{#SERVICE.PATH}", config.path.c_str(), TRV_JSON_STRING);
    trv_json_put_string(doc, "{#SERVICE.USER}", config.user.c_str(), TRV_JSON_STRING);
    trv_json_put_uint64(doc, "{#SERVICE.STARTUP}", startup);
    trv_json_put_string(doc, "{#SERVICE.STARTUPNAME}", service_startup_name(startup), TRV_JSON_STRING);
    // Ends the object of this service. Every continue above stands before the object is opened, so
    // a skipped service leaves nothing half written.
    trv_json_end(doc);
  }
  trv_json_end(doc);
  // The text must be taken from the document before the release below.
  set_result_string(result, doc.text);
  trv_json_release(doc);
  return SYSINFO_RET_OK;
}

// The service items over the Windows service control manager.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "item_tables.h"
#include "trv/error_text.h"
#include "trv/item_pass.h"
#include "trv/service_items.h"
#include "trv/win32/wide_text.h"

namespace {

// Answers the service items from the Windows service control manager. The handlers at the end pass
// open_system_manager on as the way to get a service_manager, which finds, lists and opens
// services; an opened service is a service_handle that reads state and configuration. Within a
// pass the managers handed out are thin wrappers around one shared connection, and without pass
// state each call connects for itself. Manager and service handles are held in sc_handle, so they
// close with the object that owns them.
struct service_handle_closer {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using sc_handle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, service_handle_closer>;

// A service with no description, for example, gives a null pointer here; it becomes an empty
// string.
std::string utf8_or_empty(const wchar_t* text) { return text != nullptr ? wide_to_utf8(text) : std::string(); }

// A variable-size query: asked first with no buffer to learn the size, then again.
// False when the first call fails for any reason but the size, or the second fails.
template <typename Query>
bool query_with_size(Query query, std::vector<unsigned char>& buffer, std::string& error) {
  DWORD needed = 0;
  // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER, and needed then
  // holds the size in bytes. GetLastError has to be read straight after the query, before another
  // call can change it.
  if (!query(nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    error = last_system_error_text();
    return false;
  }
  // At least one byte, so that data() is not null in the second call.
  buffer.assign(needed != 0 ? needed : 1, 0);
  // There is no third try: if the data has grown since the size was asked, this call fails and its
  // error text goes to the caller.
  if (!query(buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
    error = last_system_error_text();
    return false;
  }
  return true;
}

class windows_service : public service_handle {
 public:
  explicit windows_service(sc_handle handle) : handle_(std::move(handle)) {}

  // Needs a handle opened with SERVICE_QUERY_STATUS, so not one opened for service_access::config.
  // On failure state is left untouched.
  bool query_state(uint32_t& state) override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handle_.get(), &status)) return false;
    state = status.dwCurrentState;
    return true;
  }

  bool query_config(service_config& config, std::string& error) override {
    std::vector<unsigned char> buffer;
    const bool ok = query_with_size(
        [this](unsigned char* data, DWORD size, DWORD* needed) {
          return QueryServiceConfigW(handle_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size, needed) !=
                 FALSE;
        },
        buffer, error);
    if (!ok) return false;
    // The structure's string pointers lead into the same buffer, so the texts are copied out
    // before the buffer goes.
    const auto* raw = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    config.display_name = utf8_or_empty(raw->lpDisplayName);
    config.path = utf8_or_empty(raw->lpBinaryPathName);
    config.user = utf8_or_empty(raw->lpServiceStartName);
    config.start_type = raw->dwStartType;
    return true;
  }

  bool query_description(std::string& description, std::string& error) override {
    std::vector<unsigned char> buffer;
    const bool ok = query_with_size(
        [this](unsigned char* data, DWORD size, DWORD* needed) {
          return QueryServiceConfig2W(handle_.get(), SERVICE_CONFIG_DESCRIPTION, data, size, needed) != FALSE;
        },
        buffer, error);
    if (!ok) return false;
    description = utf8_or_empty(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription);
    return true;
  }

  // The structure has a fixed size, so one call is enough. A failed query also gives false: the
  // caller cannot tell "not delayed" from "could not be read".
  bool is_delayed() override {
    SERVICE_DELAYED_AUTO_START_INFO info{};
    DWORD needed = 0;
    return QueryServiceConfig2W(handle_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                reinterpret_cast<BYTE*>(&info), sizeof(info), &needed) &&
           info.fDelayedAutostart == 1;
  }

 private:
  sc_handle handle_;
};

// Asks for no more than the queries to come need, since opening fails if any requested right is
// denied.
DWORD access_rights(service_access access) {
  switch (access) {
    case service_access::status: return SERVICE_QUERY_STATUS;
    case service_access::config: return SERVICE_QUERY_CONFIG;
    case service_access::status_and_config: return SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
  }
  return SERVICE_QUERY_STATUS;
}

class windows_service_manager : public service_manager {
 public:
  explicit windows_service_manager(sc_handle handle) : handle_(std::move(handle)) {}

  std::unique_ptr<service_handle> open(const std::string& key_name, service_access access) override {
    const std::wstring name = utf8_to_wide(key_name.c_str());
    sc_handle service(OpenServiceW(handle_.get(), name.c_str(), access_rights(access)));
    // Null covers both a service that does not exist and one that this account may not open.
    if (service == nullptr) return nullptr;
    return std::make_unique<windows_service>(std::move(service));
  }

  std::optional<std::string> key_name_of(const std::string& display_name) override {
    const std::wstring name = utf8_to_wide(display_name.c_str());
    wchar_t key_name[2048];
    // The size counts characters, not bytes: 2048 here, though the array takes 4096 bytes.
    DWORD size = sizeof(key_name) / sizeof(key_name[0]);
    if (!GetServiceKeyNameW(handle_.get(), name.c_str(), key_name, &size)) return std::nullopt;
    key_name[sizeof(key_name) / sizeof(key_name[0]) - 1] = L'\0';
    return wide_to_utf8(key_name);
  }

  bool enumerate(std::vector<service_status_entry>& services) override {
    services.clear();
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    // With no room given, this call succeeds only when there are no services; otherwise it fails
    // with ERROR_MORE_DATA and sets needed to the bytes required.
    if (EnumServicesStatusExW(handle_.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0,
                              &needed, &count, &resume, nullptr)) {
      return true;  // nothing to list
    }
    if (GetLastError() != ERROR_MORE_DATA) return false;
    std::vector<unsigned char> buffer(needed);
    // Services added between the calls can need more room: each round takes what fits
    // and says how much the rest needs. The bound keeps a system that keeps adding
    // services from holding the item.
    for (int round = 0; round < 1000; ++round) {
      // needed now tells what the remaining entries take, and the buffer never shrinks: at 1000
      // bytes, a needed of 1200 grows it, while 300 leaves it as it is.
      if (buffer.size() < needed) buffer.resize(needed);
      count = 0;
      // resume carries the position from round to round, so each call goes on after the last entry
      // returned; resetting it would list services twice.
      const BOOL done = EnumServicesStatusExW(handle_.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                              buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count,
                                              &resume, nullptr);
      if (!done && GetLastError() != ERROR_MORE_DATA) return false;
      const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      // ERROR_MORE_DATA still delivers count entries, so they are taken before done is looked at.
      // Their names point into the buffer that the next round overwrites, hence the copies.
      for (DWORD i = 0; i < count; ++i) {
        services.push_back({utf8_or_empty(records[i].lpServiceName), utf8_or_empty(records[i].lpDisplayName),
                            records[i].ServiceStatusProcess.dwCurrentState});
      }
      if (done) return true;
    }
    // The rounds ran out. As with the failure above, services may already hold part of the list,
    // so it is not to be used after false.
    return false;
  }

 private:
  sc_handle handle_;
};

std::unique_ptr<service_manager> connect_to_manager() {
  // The two nulls mean the local computer and its active service database. GENERIC_READ includes
  // the right to enumerate services, which enumerate needs.
  sc_handle manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
  if (manager == nullptr) return nullptr;
  return std::make_unique<windows_service_manager>(std::move(manager));
}

// The connection that the service items of one pass share, in the place of their own.
class pass_manager final : public service_manager {
 public:
  explicit pass_manager(std::shared_ptr<service_manager> manager) : manager_(std::move(manager)) {}

  std::unique_ptr<service_handle> open(const std::string& key_name, service_access access) override {
    return manager_->open(key_name, access);
  }
  std::optional<std::string> key_name_of(const std::string& display_name) override {
    return manager_->key_name_of(display_name);
  }
  bool enumerate(std::vector<service_status_entry>& services) override { return manager_->enumerate(services); }

 private:
  // Shared with the pass state: destroying this wrapper after one item leaves the connection open
  // for the next.
  std::shared_ptr<service_manager> manager_;
};

// Connecting to the service manager is a call to another process: the items of a
// pass connect once, and the connection is closed with the pass.
std::unique_ptr<service_manager> open_system_manager() {
  struct shared_connection {
    std::shared_ptr<service_manager> manager;
  };
  // Its address is the key to the pass state, so it must be static: the same address on each call.
  static const char slot = 0;
  shared_connection* shared = pass_state<shared_connection>(&slot);
  if (shared == nullptr) return connect_to_manager();
  if (!shared->manager) {
    std::unique_ptr<service_manager> connected = connect_to_manager();
    if (!connected) return nullptr;  // a failed connection is tried again by the next item
    shared->manager = std::move(connected);
  }
  return std::make_unique<pass_manager>(shared->manager);
}

}  // namespace

int service_info(const item_request& request, item_result& result) {
  // The function itself is passed, not a manager, so nothing is connected at this point.
  return service_info_with(open_system_manager, request, result);
}

int service_state(const item_request& request, item_result& result) {
  return service_state_with(open_system_manager, request, result);
}

int services(const item_request& request, item_result& result) {
  return services_with(open_system_manager, request, result);
}

int service_discovery(const item_request& request, item_result& result) {
  return service_discovery_with(open_system_manager, request, result);
}

namespace {

constexpr metric_row kServiceMetrics[] = {
    {"service.discovery", 0, service_discovery, nullptr},
    {"service.info", METRIC_HAS_PARAMS, service_info, "Tarvos Agent"},
    {"service_state", METRIC_HAS_PARAMS, service_state, "Tarvos Agent"},
    {"services", METRIC_HAS_PARAMS, services, nullptr},
};

}  // namespace

// The table has static storage, so the span stays valid after the return.
std::span<const metric_row> service_metrics() { return kServiceMetrics; }

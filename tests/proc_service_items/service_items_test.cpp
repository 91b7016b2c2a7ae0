// The service items over a stand-in service manager: parameter rules, messages, the
// state and startup codes, lookup by display name, the list filters and discovery.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "item_eval.h"
#include "trv/item_key.h"
#include "trv/service_items.h"

namespace {

// Runs the service item handlers against an in-memory service manager and compares return code,
// result kind and value or message. The fixture fills a fake_system and points g_system at it; a
// handler then gets open_fake as its opener, which builds a fake_manager over g_system, whose open
// gives a fake_handle onto one fake_service. Tests change the flags and lists in that shared
// system between calls to provoke failures, so g_system must be set before a handler runs. The
// last test needs none of this and checks the code and name tables directly.
struct fake_service {
  std::string name;
  std::string display_name;
  uint32_t state = SERVICE_STATE_STOPPED;
  uint32_t start_type = SERVICE_START_DEMAND;
  bool delayed = false;
  std::string description;
  // When false, open gives nullptr although enumerate still lists the service and key_name_of
  // still finds it.
  bool opens = true;
  bool state_fails = false;
  bool config_fails = false;
  bool description_fails = false;
};

// manager_opens and enumerates fail two separate stages: the first makes open_fake return nullptr,
// the second lets the manager open but makes its enumeration report failure.
struct fake_system {
  bool manager_opens = true;
  bool enumerates = true;
  std::vector<fake_service> services;
  // One entry per call of open, added before the lookup, so attempts that find nothing are
  // recorded too.
  std::vector<service_access> opened_with;
};

// Not owned: it points at the system member of the running fixture and is null between tests.
// open_fake takes no argument, so this is how it and the managers it makes reach the services.
fake_system* g_system = nullptr;

// Answers queries from one fake_service, each failure flag acting on its own query. It keeps a
// reference into g_system->services, so that vector must not be resized or replaced while a handle
// is alive.
class fake_handle : public service_handle {
 public:
  explicit fake_handle(const fake_service& service) : service_(service) {}
  bool query_state(uint32_t& state) override {
    // The state is filled in even when the query reports failure, so a caller that ignored the
    // return value would show a plausible state instead of 7.
    state = service_.state;
    return !service_.state_fails;
  }
  bool query_config(service_config& config, std::string& error) override {
    if (service_.config_fails) {
      error = "[0x00000005] Access is denied.";
      return false;
    }
    // The path is built from the key name, so a test can tell which service was opened: Spooler
    // gives C:\svc\Spooler.exe even when it was asked for as Print Spooler.
    config = {service_.display_name, "C:\\svc\\" + service_.name + ".exe", "LocalSystem", service_.start_type};
    return true;
  }
  bool query_description(std::string& description, std::string& error) override {
    if (service_.description_fails) {
      error = "[0x00000005] Access is denied.";
      return false;
    }
    description = service_.description;
    return true;
  }
  bool is_delayed() override { return service_.delayed; }

 private:
  const fake_service& service_;
};

class fake_manager : public service_manager {
 public:
  // Looks at key names only. A display name such as Print Spooler gets nullptr here, and the
  // caller has to turn it into a key name through key_name_of and open again.
  std::unique_ptr<service_handle> open(const std::string& key_name, service_access access) override {
    g_system->opened_with.push_back(access);
    for (const fake_service& service : g_system->services) {
      // Key names ignore case, as the system's do.
      if (service.opens && strcasecmp_ascii(service.name, key_name)) return std::make_unique<fake_handle>(service);
    }
    return nullptr;
  }
  // Compares the display name exactly, case included, and does not look at opens, so a service
  // that cannot be opened still has its key name told.
  std::optional<std::string> key_name_of(const std::string& display_name) override {
    for (const fake_service& service : g_system->services) {
      if (service.display_name == display_name) return service.name;
    }
    return std::nullopt;
  }
  // Appends every service, also those that will not open, and does so even when it then returns
  // false. A handler must therefore go by the return value and not by whether entries arrived.
  bool enumerate(std::vector<service_status_entry>& out) override {
    for (const fake_service& service : g_system->services) {
      out.push_back({service.name, service.display_name, service.state});
    }
    return g_system->enumerates;
  }

 private:
  // Returns true for equal names, unlike the C function of similar name, which returns 0 for them.
  // The size check comes first so that b[i] stays within bounds, and the casts are needed because
  // tolower is undefined for negative char values.
  static bool strcasecmp_ascii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
};

// The opener handed to the handlers. A nullptr stands for a service manager that cannot be
// reached; otherwise each call gives a new manager, and what must last between calls lives in
// g_system.
std::unique_ptr<service_manager> open_fake() {
  if (!g_system->manager_opens) return nullptr;
  return std::make_unique<fake_manager>();
}

using handler_with = int (*)(service_manager_opener, const item_request&, item_result&);

// The expected outcome of one key, as in the registry tests but through a handler.
struct service_case {
  const char* key;
  const char* message;  // nullptr: the key succeeds
  // Needed only for keys that succeed. Left at 0 for such a key, it ends in the default branch of
  // check, which fails the test.
  int kind = 0;
  uint64_t uint_value = 0;
  // Used for both RESULT_STRING and RESULT_TEXT. Such cases must set it, since a null pointer
  // cannot be compared with a string.
  const char* text_value = nullptr;
};

class ServiceItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests address these by index (0 Spooler, 1 wuauserv, 3 Disabled1, 4 Pending) and expect
    // lists in this order, so add new services at the end and extend the expected lists. Odd has a
    // state and a start type outside the known ones, to reach the unknown codes; Locked has opens
    // set to false. Each test gets a fresh fixture, so changes made by one do not reach the next.
    system.services = {
        {"Spooler", "Print Spooler", SERVICE_STATE_RUNNING, SERVICE_START_AUTO, false, "Queues print jobs."},
        {"wuauserv", "Windows Update", SERVICE_STATE_STOPPED, SERVICE_START_AUTO, true, ""},
        {"spooler2", "Second Spooler", SERVICE_STATE_PAUSED, SERVICE_START_DEMAND, false, ""},
        {"Disabled1", "Off", SERVICE_STATE_STOPPED, SERVICE_START_DISABLED, false, ""},
        {"Pending", "Starting Up", SERVICE_STATE_START_PENDING, SERVICE_START_AUTO, false, ""},
        {"Odd", "Odd One", 42, 9, false, ""},
        {"Locked", "Locked Away", SERVICE_STATE_STOPPED, SERVICE_START_AUTO, false, "", false},
    };
    g_system = &system;
  }
  void TearDown() override { g_system = nullptr; }

  // Splits the key and calls the handler directly with the fake opener. The ASSERT macros only
  // leave this method, not the calling test, so the remaining rows of a table still run after one
  // fails.
  void check(handler_with handler, const service_case& c) {
    item_request request;
    ASSERT_EQ(SUCCEED, split_item_key(c.key, request)) << c.key;
    item_result result;
    const int rc = handler(open_fake, request, result);
    if (c.message != nullptr) {
      EXPECT_EQ(SYSINFO_RET_FAIL, rc) << c.key;
      ASSERT_NE(nullptr, result_message(result)) << c.key;
      EXPECT_EQ(c.message, *result_message(result)) << c.key;
      return;
    }
    ASSERT_EQ(SYSINFO_RET_OK, rc) << c.key << ": " << (result_message(result) ? *result_message(result) : "");
    // Compared for equality, so a handler that set a second kind of result beside the expected one
    // would fail here.
    EXPECT_EQ(c.kind, result.kinds) << c.key;
    switch (c.kind) {
      case RESULT_UINT64: EXPECT_EQ(c.uint_value, result.uint_value) << c.key; break;
      case RESULT_STRING: EXPECT_EQ(c.text_value, result.string_value) << c.key; break;
      case RESULT_TEXT: EXPECT_EQ(c.text_value, result.text_value) << c.key; break;
      default: ADD_FAILURE() << "no kind for " << c.key;
    }
  }

  // Passes an empty request, as no key is split here. A failure is recorded with EXPECT, because
  // ASSERT cannot be used in a function that returns a value; the caller then goes on with
  // whatever string the result holds.
  std::string discovery() {
    item_request request;
    item_result result;
    EXPECT_EQ(SYSINFO_RET_OK, service_discovery_with(open_fake, request, result));
    return result.string_value;
  }

  fake_system system;
};

// Covers both outcomes of a service that cannot be opened: the state, asked for or by default, is
// the value 255, while path and description fail with a message. Locked exists but does not open
// and also gives 255. The state codes seen here are 0 running, 1 paused, 2 start pending, 6
// stopped and 7 for the unknown state 42 of Odd.
TEST_F(ServiceItems, InfoByParameter) {
  const service_case cases[] = {
      {"service.info[Spooler]", nullptr, RESULT_UINT64, 0},
      {"service.info[Spooler,]", nullptr, RESULT_UINT64, 0},
      {"service.info[Spooler,state]", nullptr, RESULT_UINT64, 0},
      {"service.info[spooler]", nullptr, RESULT_UINT64, 0},
      {"service.info[Print Spooler,state]", nullptr, RESULT_UINT64, 0},
      {"service.info[spooler2]", nullptr, RESULT_UINT64, 1},
      {"service.info[Pending]", nullptr, RESULT_UINT64, 2},
      {"service.info[wuauserv]", nullptr, RESULT_UINT64, 6},
      {"service.info[Odd]", nullptr, RESULT_UINT64, 7},
      {"service.info[Spooler,displayname]", nullptr, RESULT_STRING, 0, "Print Spooler"},
      {"service.info[Print Spooler,path]", nullptr, RESULT_STRING, 0, "C:\\svc\\Spooler.exe"},
      {"service.info[Spooler,user]", nullptr, RESULT_STRING, 0, "LocalSystem"},
      {"service.info[Spooler,startup]", nullptr, RESULT_UINT64, 0},
      {"service.info[wuauserv,startup]", nullptr, RESULT_UINT64, 1},
      {"service.info[spooler2,startup]", nullptr, RESULT_UINT64, 2},
      {"service.info[Disabled1,startup]", nullptr, RESULT_UINT64, 3},
      {"service.info[Odd,startup]", nullptr, RESULT_UINT64, 4},
      {"service.info[Spooler,description]", nullptr, RESULT_TEXT, 0, "Queues print jobs."},
      {"service.info[wuauserv,description]", nullptr, RESULT_TEXT, 0, ""},
      {"service.info[NoSuchService]", nullptr, RESULT_UINT64, 255},
      {"service.info[Locked]", nullptr, RESULT_UINT64, 255},
      {"service.info[NoSuchService,path]", "Cannot find the specified service."},
      {"service.info[NoSuchService,description]", "Cannot find the specified service."},
      {"service.info", "Invalid first parameter."},
      {"service.info[]", "Invalid first parameter."},
      {"service.info[,state]", "Invalid first parameter."},
      {"service.info[Spooler,State]", "Invalid second parameter."},
      {"service.info[Spooler,pid]", "Invalid second parameter."},
      {"service.info[Spooler,state,x]", "Too many parameters."},
  };
  for (const auto& c : cases) check(service_info_with, c);
}

// A failed state query is still a successful item with the value 7, whereas failed configuration
// and description queries fail the item and append the system's error text to the message.
TEST_F(ServiceItems, InfoQueryFailures) {
  system.services[0].state_fails = true;
  system.services[0].config_fails = true;
  system.services[0].description_fails = true;
  check(service_info_with, {"service.info[Spooler,state]", nullptr, RESULT_UINT64, 7});
  check(service_info_with,
        {"service.info[Spooler,description]", "Cannot obtain service description: [0x00000005] Access is denied."});
  for (const char* key : {"service.info[Spooler,displayname]", "service.info[Spooler,path]",
                          "service.info[Spooler,user]", "service.info[Spooler,startup]"}) {
    check(service_info_with, {key, "Cannot obtain service configuration: [0x00000005] Access is denied."});
  }
  // From here no manager opens, so the failure flags set above are no longer reached and every
  // item gives the same message.
  system.manager_opens = false;
  check(service_info_with, {"service.info[Spooler]", "Cannot obtain system information."});
  check(service_state_with, {"service_state[Spooler]", "Cannot obtain system information."});
  check(services_with, {"services", "Cannot obtain system information."});
  item_request request;
  item_result result;
  EXPECT_EQ(SYSINFO_RET_FAIL, service_discovery_with(open_fake, request, result));
  EXPECT_EQ("Cannot obtain system information.", *result_message(result));
}

TEST_F(ServiceItems, StateByKeyOrDisplayName) {
  const service_case cases[] = {
      {"service_state[Spooler]", nullptr, RESULT_UINT64, 0},
      {"service_state[Print Spooler]", nullptr, RESULT_UINT64, 0},
      {"service_state[Windows Update]", nullptr, RESULT_UINT64, 6},
      {"service_state[Starting Up]", nullptr, RESULT_UINT64, 2},
      {"service_state[NoSuchService]", nullptr, RESULT_UINT64, 255},
      {"service_state", "Invalid first parameter."},
      {"service_state[]", "Invalid first parameter."},
      {"service_state[Spooler,state]", "Too many parameters."},
  };
  for (const auto& c : cases) check(service_state_with, c);
  // Forgets the opens made by the table above, so that the comparison below sees just those of the
  // next call.
  system.opened_with.clear();
  check(service_state_with, {"service_state[Spooler]", nullptr, RESULT_UINT64, 0});
  // Exactly one open, with status access: a key name that matches at once needs no second attempt,
  // and the state alone must not ask for the wider config access.
  EXPECT_EQ(std::vector<service_access>{service_access::status}, system.opened_with);
  system.services[0].state_fails = true;
  check(service_state_with, {"service_state[Spooler]", nullptr, RESULT_UINT64, 7});
}

// Each listed name ends in a newline, and an empty list is the string 0. Locked appears in no row,
// not even under all, since it cannot be opened. For example, automatic takes Spooler, wuauserv
// (delayed start counts too) and Pending; adding started drops the stopped wuauserv and leaves
// Spooler and Pending.
TEST_F(ServiceItems, ListFilters) {
  const service_case cases[] = {
      {"services", nullptr, RESULT_STRING, 0, "Spooler\nwuauserv\nspooler2\nDisabled1\nPending\nOdd\n"},
      {"services[all,all]", nullptr, RESULT_STRING, 0, "Spooler\nwuauserv\nspooler2\nDisabled1\nPending\nOdd\n"},
      {"services[automatic]", nullptr, RESULT_STRING, 0, "Spooler\nwuauserv\nPending\n"},
      {"services[automatic,stopped]", nullptr, RESULT_STRING, 0, "wuauserv\n"},
      {"services[automatic,started]", nullptr, RESULT_STRING, 0, "Spooler\nPending\n"},
      {"services[manual]", nullptr, RESULT_STRING, 0, "spooler2\n"},
      {"services[disabled,stopped]", nullptr, RESULT_STRING, 0, "Disabled1\n"},
      {"services[,running]", nullptr, RESULT_STRING, 0, "Spooler\n"},
      {"services[,paused]", nullptr, RESULT_STRING, 0, "spooler2\n"},
      {"services[,start_pending]", nullptr, RESULT_STRING, 0, "Pending\n"},
      {"services[,stop_pending]", nullptr, RESULT_STRING, 0, "0"},
      {"services[,continue_pending]", nullptr, RESULT_STRING, 0, "0"},
      {"services[,pause_pending]", nullptr, RESULT_STRING, 0, "0"},
      // The odd state number is in no set but "all".
      {"services[,started]", nullptr, RESULT_STRING, 0, "Spooler\nspooler2\nPending\n"},
      // The exclude list is one quoted parameter and compares exactly: "spooler"
      // excludes neither spooler.
      {"services[,,\"Spooler,Odd\"]", nullptr, RESULT_STRING, 0, "wuauserv\nspooler2\nDisabled1\nPending\n"},
      {"services[,,spooler]", nullptr, RESULT_STRING, 0, "Spooler\nwuauserv\nspooler2\nDisabled1\nPending\nOdd\n"},
      {"services[automatic,,\"Spooler,wuauserv,Pending\"]", nullptr, RESULT_STRING, 0, "0"},
      {"services[,,a,b]", "Too many parameters."},
      {"services[Automatic]", "Invalid first parameter."},
      {"services[auto]", "Invalid first parameter."},
      {"services[,Running]", "Invalid second parameter."},
      {"services[,pending]", "Invalid second parameter."},
  };
  for (const auto& c : cases) check(services_with, c);
}

TEST_F(ServiceItems, ListLeavesOutServicesWhoseQueriesFail) {
  system.services[0].config_fails = true;  // Spooler: its type cannot be told
  system.services[1].state_fails = true;   // wuauserv: its state cannot be told
  // Spooler drops out because the startup filter needs its configuration. wuauserv stays, since
  // without a state filter its failing state query does not matter.
  check(services_with, {"services[automatic]", nullptr, RESULT_STRING, 0, "wuauserv\nPending\n"});
  // Now the state filter is the one in use, so wuauserv drops out and Disabled1 is the only
  // stopped service left.
  check(services_with, {"services[,stopped]", nullptr, RESULT_STRING, 0, "Disabled1\n"});
  // With neither filter set, no failed query can exclude a service, and both are back in the list.
  check(services_with, {"services", nullptr, RESULT_STRING, 0, "Spooler\nwuauserv\nspooler2\nDisabled1\nPending\nOdd\n"});
  // The fake still hands over all its entries here, so this passes only if the returned false is
  // honoured instead of showing a partial list.
  system.enumerates = false;
  check(services_with, {"services", "Cannot obtain system information."});
}

TEST_F(ServiceItems, DiscoveryListsEveryReadableService) {
  // Disabled1 loses its configuration and Pending its description; either failure leaves the whole
  // service out, as does Locked not opening. Of seven services four remain, and the lists below
  // are parallel: index 3 is Odd in each, with state 7 and startup 4.
  system.services[3].config_fails = true;
  system.services[4].description_fails = true;
  const std::string json = discovery();
  using netfs_test::discovery_values;
  EXPECT_EQ((std::vector<std::string>{"Spooler", "wuauserv", "spooler2", "Odd"}),
            discovery_values(json, "{#SERVICE.NAME}"));
  EXPECT_EQ((std::vector<std::string>{"Print Spooler", "Windows Update", "Second Spooler", "Odd One"}),
            discovery_values(json, "{#SERVICE.DISPLAYNAME}"));
  EXPECT_EQ((std::vector<std::string>{"Queues print jobs.", "", "", ""}),
            discovery_values(json, "{#SERVICE.DESCRIPTION}"));
  EXPECT_EQ((std::vector<std::string>{"0", "6", "1", "7"}), discovery_values(json, "{#SERVICE.STATE}"));
  EXPECT_EQ((std::vector<std::string>{"running", "stopped", "paused", "unknown"}),
            discovery_values(json, "{#SERVICE.STATENAME}"));
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "4"}), discovery_values(json, "{#SERVICE.STARTUP}"));
  EXPECT_EQ((std::vector<std::string>{"automatic", "automatic delayed", "manual", "unknown"}),
            discovery_values(json, "{#SERVICE.STARTUPNAME}"));
  // The at call throws on an empty list, which fails the test instead of reading past the end.
  EXPECT_EQ("LocalSystem", discovery_values(json, "{#SERVICE.USER}").at(0));
  EXPECT_EQ("C:\\svc\\Spooler.exe", discovery_values(json, "{#SERVICE.PATH}").at(0));
  // Members in their order, numbers unquoted.
  EXPECT_EQ(0u, json.find("{\"data\":[{\"{#SERVICE.NAME}\":\"Spooler\",\"{#SERVICE.DISPLAYNAME}\":\"Print Spooler\","
                          "\"{#SERVICE.DESCRIPTION}\":\"Queues print jobs.\",\"{#SERVICE.STATE}\":0,"
                          "\"{#SERVICE.STATENAME}\":\"running\",\"{#SERVICE.PATH}\":\"C:\\\\svc\\\\Spooler.exe\","
                          "\"{#SERVICE.USER}\":\"LocalSystem\",\"{#SERVICE.STARTUP}\":0,"
                          "\"{#SERVICE.STARTUPNAME}\":\"automatic\"},"))
      << json;
  // The queries for configuration and description need config access, so no service may be opened
  // with status alone.
  for (service_access access : system.opened_with) EXPECT_EQ(service_access::config, access);
}

// Quotes, backslashes, tabs and newlines must come back unchanged after being written as JSON and
// read again. With no services the result is an empty data array, not the 0 that the list item
// gives.
TEST_F(ServiceItems, DiscoveryEscapesNamesAndHandlesNoServices) {
  system.services = {{"quote\"back\\slash\ttab", "Disp \"x\"", SERVICE_STATE_RUNNING, SERVICE_START_AUTO, false,
                      "line1\nline2"}};
  const std::string json = discovery();
  EXPECT_EQ(std::vector<std::string>{"quote\"back\\slash\ttab"}, netfs_test::discovery_values(json, "{#SERVICE.NAME}"));
  EXPECT_EQ(std::vector<std::string>{"line1\nline2"}, netfs_test::discovery_values(json, "{#SERVICE.DESCRIPTION}"));
  system.services.clear();
  EXPECT_EQ("{\"data\":[]}", discovery());
}

TEST(ServiceCodes, StateAndStartupNames) {
  // The position of a row is its expected code, from running at 0 to stopped at 6, so the rows
  // must not be reordered. The last two are numbers of no known state, and both must give 7.
  const std::pair<uint32_t, const char*> states[] = {
      {SERVICE_STATE_RUNNING, "running"},       {SERVICE_STATE_PAUSED, "paused"},
      {SERVICE_STATE_START_PENDING, "start pending"}, {SERVICE_STATE_PAUSE_PENDING, "pause pending"},
      {SERVICE_STATE_CONTINUE_PENDING, "continue pending"}, {SERVICE_STATE_STOP_PENDING, "stop pending"},
      {SERVICE_STATE_STOPPED, "stopped"},       {0, "unknown"},
      {8, "unknown"},
  };
  uint64_t expected_code = 0;
  for (const auto& [state, name] : states) {
    const uint64_t code = service_state_code(state);
    // The counter runs on to 8 for the last row, so it is capped at 7, the code shared by all
    // unknown states.
    EXPECT_EQ(expected_code < 7 ? expected_code : 7, code) << state;
    EXPECT_STREQ(name, service_state_name(code)) << state;
    ++expected_code;
  }
  // 255 is what the items give for a service that is not found; it has no name of its own and
  // falls back to unknown.
  EXPECT_STREQ("unknown", service_state_name(255));
  EXPECT_STREQ("automatic", service_startup_name(service_startup_code(SERVICE_START_AUTO, false)));
  EXPECT_STREQ("automatic delayed", service_startup_name(service_startup_code(SERVICE_START_AUTO, true)));
  // The delayed flag counts only together with automatic start: a manual service with it set stays
  // manual.
  EXPECT_STREQ("manual", service_startup_name(service_startup_code(SERVICE_START_DEMAND, true)));
  EXPECT_STREQ("disabled", service_startup_name(service_startup_code(SERVICE_START_DISABLED, false)));
  EXPECT_STREQ("unknown", service_startup_name(service_startup_code(0, false)));
  EXPECT_STREQ("unknown", service_startup_name(service_startup_code(1, false)));
}

}  // namespace

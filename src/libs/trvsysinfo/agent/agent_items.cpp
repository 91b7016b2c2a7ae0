// The agent's own items, and the answer of keys that only active checks serve.
#include "item_tables.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"
#include "trv/version.h"

namespace {

// Answers the agent's own keys from settings and constants, and publishes them as a table of rows.
// An unset hostname gives an empty string, not a failure.
int agent_hostname(const item_request&, item_result& result) {
  set_result_string(result, trv_settings().hostname.value_or(std::string()));
  return SYSINFO_RET_OK;
}

int agent_ping(const item_request&, item_result& result) {
  set_result_uint64(result, 1);
  return SYSINFO_RET_OK;
}

int agent_version(const item_request&, item_result& result) {
  set_result_string(result, TRV_VERSION);
  return SYSINFO_RET_OK;
}

constexpr metric_row kAgentMetrics[] = {
    {"agent.hostname", 0, agent_hostname, nullptr},
    {"agent.ping", 0, agent_ping, nullptr},
    {"agent.version", 0, agent_version, nullptr},
};

}  // namespace

// Stands outside the unnamed namespace because the common items table also uses it, for log and
// logrt.
int only_active(const item_request&, item_result& result) {
  set_result_message(result, "Accessible only as active check.");
  return SYSINFO_RET_FAIL;
}

std::span<const metric_row> agent_metrics() { return kAgentMetrics; }

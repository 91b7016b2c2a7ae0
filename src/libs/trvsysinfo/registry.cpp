/*
 * Keeps the item keys in one list, filled first from the built-in tables and extended with user
 * parameters, and looks keys up in it by exact name. Both ways in go through register_metric,
 * which refuses a key already present. A refusal ends the program for a built-in table but is
 * returned as an error for a user parameter.
 */
#include "registry.h"

#include <cstdlib>

#include "item_tables.h"
#include "trv/common.h"
#include "trv/log.h"

namespace {

std::vector<metric>& registry() {
  static std::vector<metric> rows;
  return rows;
}

void register_table_or_exit(std::span<const metric_row> table) {
  for (const metric_row& row : table) {
    std::string error;
    if (register_metric(row, error) != SUCCEED) {
      write_log(LEVEL_CRITICAL, "cannot add item key: %s", error.c_str());
      exit(EXIT_FAILURE);
    }
  }
}

}  // namespace

const std::vector<metric>& registered_metrics() { return registry(); }

// Adding a row can move the vector's storage, and clearing destroys the rows, so a returned
// pointer must not be kept across either.
const metric* find_metric(const std::string& key) {
  for (const metric& row : registry()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

int register_metric(const metric_row& row, std::string& error) {
  if (find_metric(row.key) != nullptr) {
    error = trv_format("key \"%s\" already exists", row.key);
    return FAIL;
  }
  metric added;
  added.key = row.key;
  added.flags = row.flags;
  added.handler = row.handler;
  // A null test parameter leaves the optional unset, which stays distinct from an empty text.
  if (row.test_param != nullptr) added.test_param = row.test_param;
  registry().push_back(std::move(added));
  return SUCCEED;
}

void build_metric_registry() {
  // The order of the key list; a table a platform does not have is empty there.
  const std::span<const metric_row> tables[] = {
      agent_metrics(),
      common_metrics(),
      platform_common_metrics(),
      fs_metrics(),
      net_if_metrics(),
      memory_metrics(),
      proc_num_metrics(),
      cpu_metrics(),
      system_metrics(),
      service_metrics(),
      perf_counter_metrics(),
      proc_info_metrics(),
      wmi_metrics(),
      simple_metrics(),
      std::span<const metric_row>(&hostname_metric(), 1),
  };
  for (const std::span<const metric_row> table : tables) register_table_or_exit(table);
}

void free_metric_registry() { registry().clear(); }

int register_user_parameter(const char* key, const char* command, std::string& error) {
  item_request request;
  if (split_item_key(key, request) != SUCCEED) {
    error = "syntax error";
    return FAIL;
  }

  unsigned flags = METRIC_USER_PARAMETER;
  if (request.nparam() > 0) {
    // The only parameter list a user parameter may declare is "[*]" right after the name.
    if (std::string(key) != request.key + "[*]") {
      error = "syntax error";
      return FAIL;
    }
    flags |= METRIC_HAS_PARAMS;
  }

  // The row borrows its texts from request and command; register_metric copies them before this
  // returns. The command is stored as the row's test parameter.
  const metric_row row{request.key.c_str(), flags, user_parameter_handler, command};
  return register_metric(row, error);
}

/*
 * Turns the configuration file into the process-wide settings and gives derived values to what the
 * file left out. load_config reads the file through a parameter table that points into those
 * settings, then works out the host name, log type and active servers, and lastly hands the TLS
 * part over. Multi-line parameters are only collected at this stage: they wait in the shared line
 * lists until the other load functions apply them. free_config_lines therefore has to come after
 * those calls, as later ones would find empty lists.
 */
#include "agent_config.h"

#include <cstdlib>
#include <string>

#include "agent_params.h"
#include "config_lines.h"
#include "config_validation.h"
#include "metrics/metrics_config.h"
#include "server_active.h"
#include "trv/common.h"
#include "trv/conf.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"
#include "trv/tls.h"
#include "trv/tls_options.h"

namespace {

constexpr const char* kDefaultHostnameItem = "system.hostname";
constexpr const char* kDefaultLogType = "file";

// Without Hostname the host name is the value of HostnameItem.
void set_hostname(agent_settings& settings) {
  // A configured Hostname wins even when HostnameItem is given too; the item is then not
  // evaluated.
  if (settings.hostname.has_value()) {
    if (settings.hostname_item.has_value()) {
      write_log(LEVEL_WARNING, "both Hostname and HostnameItem defined, using [%s]", settings.hostname->c_str());
    }
    return;
  }
  if (!settings.hostname_item.has_value()) settings.hostname_item = kDefaultHostnameItem;

  // Aliases are not loaded yet, so only built-in keys can answer here.
  item_result result;
  const std::string* value = nullptr;
  // The second test runs only after a successful evaluation. If either fails, hostname stays unset
  // and loading goes on with a warning.
  if (evaluate_item(settings.hostname_item->c_str(), EVAL_LOCAL | EVAL_WITH_ALIAS, result) == SUCCEED &&
      (value = result_as_string(result)) != nullptr) {
    std::string hostname = *value;
    if (hostname.size() > MAX_HOSTNAME_LENGTH) {
      hostname.resize(MAX_HOSTNAME_LENGTH);
      write_log(LEVEL_WARNING, "hostname truncated to [%s])", hostname.c_str());
    }
    settings.hostname = hostname;
  } else {
    write_log(LEVEL_WARNING, "failed to get system hostname from [%s])", settings.hostname_item->c_str());
  }
}

}  // namespace

namespace {

// The TLS layer keeps its own copy of the ten settings and the directions used.
void copy_tls_settings(const agent_settings& settings) {
  trv_tls_fill_settings(settings.tls);
  trv_tls_settings& tls = trv_tls_config();
  tls.has_active_servers = !settings.active_servers.empty();
  tls.has_listeners = settings.start_agents != 0;
}

}  // namespace

void load_config(const run_request& request, bool file_required, bool validate) {
  agent_settings& settings = trv_settings();
  config_lines& lines = agent_config_lines();
  // Emptied before the read, so that a repeated load does not keep lines of the previous one. The
  // table below points at these same lists.
  lines = config_lines{};

  const std::vector<cfg_parameter> table = agent_parameter_table(settings, lines);
  read_config_file(config_file.c_str(), table, file_required ? CONF_FILE_REQUIRED : CONF_FILE_OPTIONAL,
                   CONF_STRICT);

  set_hostname(settings);
  if (settings.host_metadata.has_value() && settings.host_metadata_item.has_value()) {
    write_log(LEVEL_WARNING, "both HostMetadata and HostMetadataItem defined, using [%s]",
              settings.host_metadata->c_str());
  }
  if (!settings.log_type_text.has_value()) settings.log_type_text = kDefaultLogType;
  settings.log_type = log_type_from_text(settings.log_type_text->c_str());

  // An absent or empty ServerActive is no error: the parser is skipped and its server list is left
  // as it is.
  if (settings.server_active.has_value() && !settings.server_active->empty() &&
      parse_server_active(*settings.server_active, settings.active_servers) != SUCCEED) {
    exit(EXIT_FAILURE);
  }

  // Console logging needs a console: the foreground option, or a one-shot mode.
  const bool console_allowed = (request.flags & RUN_FLAG_FOREGROUND) != 0 || request.mode != MODE_RUN;
  if (validate && validate_agent_config(settings, console_allowed) != SUCCEED) exit(EXIT_FAILURE);
  if (validate && load_metrics_config(settings, lines.metrics_items) != SUCCEED) exit(EXIT_FAILURE);
  // Has to follow parse_server_active: has_active_servers is taken from the parsed list, not from
  // the ServerActive text.
  copy_tls_settings(settings);
  if (validate) trv_tls_check_settings();
}

void load_user_parameters() { apply_user_parameter_lines(agent_config_lines().user_parameters); }

void load_aliases() { apply_alias_lines(agent_config_lines().aliases); }

void load_perf_counters() { apply_perf_counter_lines(agent_config_lines().perf_counters); }

void free_config_lines() { agent_config_lines() = config_lines{}; }

// The agent's usage forms and help lines on Linux. The service functions are still
// read from the command line (they say that they are not supported here), but the
// texts do not offer them: a running agent is started with -f, by systemd or by hand.
#include "agent_texts.h"

#include "agent_platform.h"
#include "trv/common.h"

const std::vector<agent_usage_form>& agent_usage_forms() {
  static const std::vector<agent_usage_form> forms = {
      {"[-c config-file]", "-f"},
      {"[-c config-file]", "-p"},
      {"[-c config-file]", "-t item-key"},
      {"-h"},
      {"-V"},
  };
  return forms;
}

std::vector<std::string> agent_help_lines() {
  return {
      "A Tarvos daemon for monitoring of various server parameters.",
      "",
      "Options:",
      "  -c --config config-file        Absolute path to the configuration file",
      trv_format("                                 (default: \"%s\")", default_config_file()),
      "  -f --foreground                Run Tarvos agent in foreground",
      "  -p --print                     Print known items and exit",
      "  -t --test item-key             Test specified item and exit",
      "",
      "  -h --help                      Display this help message",
      "  -V --version                   Display version number",
      "",
      trv_format("Example: tarvos_agentd -c %s -f", default_config_file()),
  };
}

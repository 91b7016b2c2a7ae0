// The agent's usage forms and help lines on Windows, with the service functions.
#include "agent_texts.h"

#include "agent_platform.h"
#include "trv/common.h"

// The list is built on the first call and kept for the life of the process, so the returned
// reference stays valid. Each inner list is one way to call the program, split into its words;
// [-m] stands only in the four service forms, -i, -d, -s and -x.
const std::vector<agent_usage_form>& agent_usage_forms() {
  static const std::vector<agent_usage_form> forms = {
      {"[-c config-file]"},
      {"[-c config-file]", "-p"},
      {"[-c config-file]", "-t item-key"},
      {"[-c config-file]", "-i", "[-m]"},
      {"[-c config-file]", "-d", "[-m]"},
      {"[-c config-file]", "-s", "[-m]"},
      {"[-c config-file]", "-x", "[-m]"},
      {"-h"},
      {"-V"},
  };
  return forms;
}

// Builds a new list on each call, since two lines are formatted at run time: both take their path
// from default_config_file(), so the default shown and the example change together with it. With
// C:\tarvos_agentd.conf the example reads "tarvos_agentd -c C:\tarvos_agentd.conf".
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
      "  -m --multiple-agents           For -i -d -s -x functions service name will",
      "                                 include Hostname parameter specified in",
      "                                 configuration file",
      "Functions:",
      "",
      "  -i --install                   Install Tarvos agent as service",
      "  -d --uninstall                 Uninstall Tarvos agent from service",
      "  -s --start                     Start Tarvos agent service",
      "  -x --stop                      Stop Tarvos agent service",
      "",
      "  -h --help                      Display this help message",
      "  -V --version                   Display version number",
      "",
      trv_format("Example: tarvos_agentd -c %s", default_config_file()),
  };
}

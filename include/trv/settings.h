// The agent's process-wide settings: written once during start-up, read-only after.
#pragma once

#include <optional>
#include <string>

struct agent_settings {
  std::optional<std::string> hostname;  // Hostname
  int timeout = 3;                      // Timeout, seconds
  int enable_remote_commands = 0;       // EnableRemoteCommands
  int unsafe_user_parameters = 0;       // UnsafeUserParameters
};

// The single settings record of the process.
agent_settings& trv_settings();

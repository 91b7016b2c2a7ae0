// Whether a loaded configuration can run an agent.
#pragma once

#include <string>

#include "trv/settings.h"

constexpr size_t MAX_HOSTNAME_LENGTH = 128;
constexpr size_t MAX_HOST_METADATA_CHARACTERS = 255;

// SUCCEED for a usable host name; otherwise FAIL with the reason in `error`.
int check_hostname(const std::string& name, std::string& error);

// Runs every check, writing a critical line for each failure; FAIL when any failed.
int validate_agent_config(const agent_settings& settings, bool console_allowed);

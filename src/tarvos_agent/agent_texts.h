// The platform's part of the agent's usage and help: the forms and option lines that
// a user of this platform can use. Windows offers the service functions (-i -d -s -x
// with -m); Linux has none to offer and runs the agent with -f under its supervisor.
#pragma once

#include <string>
#include <vector>

// One usage form: the words after the program name.
using agent_usage_form = std::vector<const char*>;

const std::vector<agent_usage_form>& agent_usage_forms();

// The help from its description line to its example line, one entry per line.
std::vector<std::string> agent_help_lines();

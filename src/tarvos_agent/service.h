// The agent as a system service: its names, the command the service manager runs,
// the four service actions (-i, -d, -s, -x) and the start under the service manager.
#pragma once

#include <string>

#include "options.h"

// The service and event source name of an agent installed without -m.
constexpr const char* TRV_SERVICE_NAME = "Tarvos Agent";

// The longest service or event source name, in bytes.
constexpr size_t MAX_SERVICE_NAME_LENGTH = 63;

// The service name (also its display name) and the event source name of this
// process; both "Tarvos Agent" until set_service_names_for_host() is called.
const std::string& service_name();
const std::string& event_source_name();

// "Tarvos Agent [<hostname>]", cut to MAX_SERVICE_NAME_LENGTH bytes at a character boundary.
std::string host_service_name(const std::string& hostname);

// Gives both names the host form, so that agents for several host names can be
// installed side by side (-m); the system log then reports under that source too.
void set_service_names_for_host(const std::string& hostname);

// The command line the service manager starts: the program path in quotes and,
// when the agent was installed with a configuration file, "--config" with that
// path in quotes, preceded by "--multiple-agents" for -m.
std::string service_command_line(const std::string& program_path, const std::string& config_path, bool multiple);

// The platform's service actions, each SUCCEED or FAIL with its messages printed.
int install_service(bool multiple);
int uninstall_service();
int start_service();
int stop_service();

// With the foreground flag runs the agent at once; otherwise hands the process to
// the service manager and returns when the service has ended (or could not start).
void run_as_service_or_foreground(const run_request& request);

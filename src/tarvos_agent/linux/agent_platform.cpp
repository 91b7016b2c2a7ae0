#include "agent_platform.h"

#include "trv/common.h"

const char* default_config_file() { return "/etc/tarvos/tarvos_agentd.conf"; }

const char* version_program_description() { return "tarvos_agentd Linux x86_64"; }

void set_process_error_mode() {}

// The optional functions are Windows system functions; Linux has no such items.
void resolve_optional_functions() {}

void set_thread_activity(const char*, ...) {}

std::string ansi_text_to_utf8(const std::string& text) { return text; }

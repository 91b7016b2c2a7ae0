#include "agent_platform.h"

#include <windows.h>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/win32/optional_functions.h"
#include "trv/win32/wide_text.h"

const char* default_config_file() { return "C:\\tarvos_agentd.conf"; }

const char* version_program_description() { return "tarvos_agentd Win64 (service)"; }

void set_process_error_mode() { SetErrorMode(SEM_FAILCRITICALERRORS); }

// resolve_optional_functions lives with the items that use the functions
// (trv/win32/optional_functions.h).

void set_thread_activity(const char*, ...) {}

std::string ansi_text_to_utf8(const std::string& text) { return wide_to_utf8(trv_acp_to_wide(text.c_str()).c_str()); }

// What the agent's entry does differently on each platform.
#pragma once

#include <string>

#include "options.h"

// The configuration file read when -c is not given.
const char* default_config_file();

// The program description of the version line.
const char* version_program_description();

// Turns off the system's critical-error message boxes (Windows); nothing elsewhere.
void set_process_error_mode();

// Looks up the optional system functions that some items use when present.
void resolve_optional_functions();

// The hook through which a worker names what it is doing for the process title.
void set_thread_activity(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text in the system's ANSI code page as UTF-8 (Linux text is UTF-8 already).
std::string ansi_text_to_utf8(const std::string& text);

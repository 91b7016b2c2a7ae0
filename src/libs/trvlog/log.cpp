#include <cstdio>
#include <string>

#include "trv/common.h"
#include "trv/log.h"

namespace {

int g_log_level = LEVEL_WARNING;

const char* level_prefix(int level) {
  switch (level) {
    case LEVEL_CRITICAL: return "ERROR: ";
    case LEVEL_ERROR: return "Error: ";
    case LEVEL_WARNING: return "Warning: ";
    case LEVEL_DEBUG: return "DEBUG: ";
    case LEVEL_TRACE: return "TRACE: ";
    default: return "";
  }
}

}  // namespace

bool log_level_enabled(int level) {
  return level == LEVEL_INFORMATION || (level >= LEVEL_CRITICAL && level <= g_log_level);
}

void set_log_level(int level) { g_log_level = level; }

void write_log_v(int level, const char* format, va_list args) {
  if (!log_level_enabled(level)) return;
  std::string message = trv_vformat(format, args);
  if (message.size() > 65535) message.resize(65535);
  trv_print_error("%s%s", level_prefix(level), message.c_str());
}

void write_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log_v(level, format, args);
  va_end(args);
}

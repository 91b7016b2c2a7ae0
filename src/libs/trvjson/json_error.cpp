// The last JSON error of each thread.
#include <cstdarg>
#include <cstring>

#include "json_internal.h"
#include "trv/common.h"
#include "trv/json.h"

namespace {

// Formats printf-style messages into a fixed buffer owned by the calling thread, so an error in
// one thread never replaces the text another reads.
constexpr size_t kMaxErrorLength = 254;

thread_local char json_error_text[kMaxErrorLength + 1];

}  // namespace

void set_json_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(json_error_text, sizeof(json_error_text), format, args);
  va_end(args);
}

const char* trv_json_error() { return json_error_text; }

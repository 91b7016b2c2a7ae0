// The calling thread's last communication error text.
#include <cstdarg>
#include <cstdio>

#include "trv/comms.h"

namespace {

thread_local char last_error[TRV_COMMS_ERROR_SIZE];

}  // namespace

const char* trv_comms_error() { return last_error; }

void trv_comms_set_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(last_error, sizeof(last_error), format, args);
  va_end(args);
}

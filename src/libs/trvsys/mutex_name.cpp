#include "trv/common.h"
#include "trv/platform.h"
#include "trv/threads.h"

namespace {
// The longest object name the system accepts.
constexpr size_t kMaxMutexNameLength = 260;
}

std::string trv_mutex_name(const char* base_name) {
  std::string name = trv_format("%s_PID_%lx", base_name, trv_process_id());
  if (name.size() > kMaxMutexNameLength) TRV_IMPOSSIBLE_EXIT();
  return name;
}

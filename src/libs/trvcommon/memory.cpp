// Allocation failures end the program with a clear line instead of an exception:
// the global operator new retries a failed allocation and then stops the process.
#include <cinttypes>
#include <cstdlib>
#include <new>

#include "trv/common.h"
#include "trv/log.h"

namespace {

constexpr int kAllocationAttempts = 10;

void* allocate_or_exit(std::size_t size, const char* file, int line) {
  if (size == 0) size = 1;
  for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
    if (void* p = std::malloc(size)) return p;
  }
  write_log(LEVEL_CRITICAL, "[file:%s,line:%d] trv_malloc: out of memory. Requested %" PRIu64 " bytes.", file,
            line, static_cast<uint64_t>(size));
  std::exit(EXIT_FAILURE);
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_exit(size, __FILE__, __LINE__); }
void* operator new[](std::size_t size) { return allocate_or_exit(size, __FILE__, __LINE__); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

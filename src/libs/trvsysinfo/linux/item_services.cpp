#include "trv/sysinfo.h"

// Linux items use no per-thread object services.
void release_item_services_for_thread() {}

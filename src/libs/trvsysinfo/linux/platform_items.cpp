// The items of the Linux build: the platform table and system.hostname.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "counters/counter_items.h"
#include "item_tables.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/fs_items.h"
#include "trv/log.h"
#include "trv/net_if_items.h"
#include "trv/proc_items.h"
#include "trv/system_items.h"

namespace {

int system_hostname(const item_request& request, item_result& result) {
  if (request.nparam() > 1) {
    set_result_message(result, "Too many parameters.");
    return SYSINFO_RET_FAIL;
  }
  const char* type = request.param(0);
  const bool computer_name = type == nullptr || *type == '\0' || strcmp(type, "netbios") == 0;
  if (!computer_name && strcmp(type, "host") != 0) {
    set_result_message(result, "Invalid first parameter.");
    return SYSINFO_RET_FAIL;
  }

  // Linux has one name for both forms: the node name that gethostname() returns.
  char name[256];
  if (gethostname(name, sizeof(name)) != 0) {
    const std::string error = c_error_text(errno);
    write_log(LEVEL_ERROR, "gethostname() failed: %s", error.c_str());
    set_result_message(result, trv_format(computer_name ? "Cannot obtain computer name: %s" : "Cannot obtain host name: %s",
                                          error.c_str()));
    return SYSINFO_RET_FAIL;
  }
  name[sizeof(name) - 1] = '\0';
  set_result_string(result, name);
  return SYSINFO_RET_OK;
}

constexpr metric_row kPlatformMetrics[] = {
    {"vfs.fs.size", METRIC_HAS_PARAMS, vfs_fs_size, "/,free"},
    {"vfs.fs.discovery", 0, vfs_fs_discovery, nullptr},
    {"net.tcp.listen", METRIC_HAS_PARAMS, net_tcp_listen, "80"},
    {"net.if.in", METRIC_HAS_PARAMS, net_if_in, "lo,bytes"},
    {"net.if.out", METRIC_HAS_PARAMS, net_if_out, "lo,bytes"},
    {"net.if.total", METRIC_HAS_PARAMS, net_if_total, "lo,bytes"},
    {"net.if.discovery", 0, net_if_discovery, nullptr},
    {"net.if.list", 0, net_if_list, nullptr},
    {"vm.memory.size", METRIC_HAS_PARAMS, vm_memory_size, "free"},
    {"proc.num", METRIC_HAS_PARAMS, proc_num, "tarvos_agentd"},
    {"system.cpu.util", METRIC_HAS_PARAMS, system_cpu_util, "all,system,avg1"},
    {"system.cpu.load", METRIC_HAS_PARAMS, system_cpu_load, "all,avg1"},
    {"system.cpu.num", METRIC_HAS_PARAMS, system_cpu_num, "online"},
    {"system.cpu.discovery", 0, system_cpu_discovery, nullptr},
    {"system.sw.arch", 0, system_sw_arch, nullptr},
    {"system.swap.size", METRIC_HAS_PARAMS, system_swap_size, "all,free"},
    {"vm.vmemory.size", METRIC_HAS_PARAMS, vm_vmemory_size, "total"},
    {"system.uptime", 0, system_uptime, nullptr},
    {"system.uname", 0, system_uname, nullptr},
    {"proc_info", METRIC_HAS_PARAMS, proc_info, "tarvos_agentd"},
};

constexpr metric_row kHostnameMetric = {"system.hostname", METRIC_HAS_PARAMS, system_hostname, nullptr};

}  // namespace

// Event logs exist only on Windows.
std::span<const metric_row> platform_common_metrics() { return {}; }

std::span<const metric_row> platform_metrics() { return kPlatformMetrics; }

const metric_row& hostname_metric() { return kHostnameMetric; }

// The items of the Windows build: event log rows of the common table, the
// platform table and system.hostname.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "counters/counter_items.h"
#include "item_tables.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/fs_items.h"
#include "trv/log.h"
#include "trv/net_if_items.h"
#include "trv/proc_items.h"
#include "trv/service_items.h"
#include "trv/system_items.h"
#include "trv/win32/wide_text.h"
#include "wmi.h"

namespace {

int computer_name(item_result& result) {
  wchar_t name[256];
  DWORD size = sizeof(name) / sizeof(name[0]);
  if (!GetComputerNameW(name, &size)) {
    const std::string error = last_system_error_text();
    write_log(LEVEL_ERROR, "GetComputerName() failed: %s", error.c_str());
    set_result_message(result, trv_format("Cannot obtain computer name: %s", error.c_str()));
    return SYSINFO_RET_FAIL;
  }
  set_result_string(result, wide_to_utf8(name));
  return SYSINFO_RET_OK;
}

int dns_host_name(item_result& result) {
  WSADATA data;
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    const std::string error = system_error_text(static_cast<unsigned long>(rc));
    write_log(LEVEL_ERROR, "WSAStartup() failed: %s", error.c_str());
    set_result_message(result, trv_format("Cannot initialize Winsock DLL: %s", error.c_str()));
    return SYSINFO_RET_FAIL;
  }
  char name[256];
  if (gethostname(name, sizeof(name)) != 0) {
    const std::string error = system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    write_log(LEVEL_ERROR, "gethostname() failed: %s", error.c_str());
    set_result_message(result, trv_format("Cannot obtain host name: %s", error.c_str()));
    return SYSINFO_RET_FAIL;
  }
  name[sizeof(name) - 1] = '\0';
  set_result_string(result, name);
  return SYSINFO_RET_OK;
}

int system_hostname(const item_request& request, item_result& result) {
  if (request.nparam() > 1) {
    set_result_message(result, "Too many parameters.");
    return SYSINFO_RET_FAIL;
  }
  const char* type = request.param(0);
  if (type == nullptr || *type == '\0' || strcmp(type, "netbios") == 0) return computer_name(result);
  if (strcmp(type, "host") == 0) return dns_host_name(result);
  set_result_message(result, "Invalid first parameter.");
  return SYSINFO_RET_FAIL;
}

constexpr metric_row kPlatformCommonMetrics[] = {
    {"eventlog", METRIC_HAS_PARAMS, only_active, "system"},
    {"eventlog_ext", METRIC_HAS_PARAMS, only_active, "system"},
};

constexpr metric_row kPlatformMetrics[] = {
    {"vfs.fs.size", METRIC_HAS_PARAMS, vfs_fs_size, "c:,free"},
    {"vfs.fs.discovery", 0, vfs_fs_discovery, nullptr},
    {"net.tcp.listen", METRIC_HAS_PARAMS, net_tcp_listen, "80"},
    {"net.if.in", METRIC_HAS_PARAMS, net_if_in, "MS TCP Loopback interface,bytes"},
    {"net.if.out", METRIC_HAS_PARAMS, net_if_out, "MS TCP Loopback interface,bytes"},
    {"net.if.total", METRIC_HAS_PARAMS, net_if_total, "MS TCP Loopback interface,bytes"},
    {"net.if.discovery", 0, net_if_discovery, nullptr},
    {"net.if.list", 0, net_if_list, nullptr},
    {"vm.memory.size", METRIC_HAS_PARAMS, vm_memory_size, "free"},
    {"proc.num", METRIC_HAS_PARAMS, proc_num, "svchost.exe"},
    {"system.cpu.util", METRIC_HAS_PARAMS, system_cpu_util, "all,system,avg1"},
    {"system.cpu.load", METRIC_HAS_PARAMS, system_cpu_load, "all,avg1"},
    {"system.cpu.num", METRIC_HAS_PARAMS, system_cpu_num, "online"},
    {"system.cpu.discovery", 0, system_cpu_discovery, nullptr},
    {"system.sw.arch", 0, system_sw_arch, nullptr},
    {"system.swap.size", METRIC_HAS_PARAMS, system_swap_size, "all,free"},
    {"vm.vmemory.size", METRIC_HAS_PARAMS, vm_vmemory_size, "total"},
    {"system.uptime", 0, system_uptime, nullptr},
    {"system.uname", 0, system_uname, nullptr},
    {"service.discovery", 0, service_discovery, nullptr},
    {"service.info", METRIC_HAS_PARAMS, service_info, "Tarvos Agent"},
    {"service_state", METRIC_HAS_PARAMS, service_state, "Tarvos Agent"},
    {"services", METRIC_HAS_PARAMS, services, nullptr},
    {"perf_counter", METRIC_HAS_PARAMS, perf_counter_item, "\\System\\Processes"},
    {"__UserPerfCounter", METRIC_HAS_PARAMS, user_perf_counter_item, ""},
    {"proc_info", METRIC_HAS_PARAMS, proc_info, "svchost.exe"},
    {"wmi.get", METRIC_HAS_PARAMS, wmi_get, "root\\cimv2,select Caption from Win32_OperatingSystem"},
};

constexpr metric_row kHostnameMetric = {"system.hostname", METRIC_HAS_PARAMS, system_hostname, nullptr};

}  // namespace

std::span<const metric_row> platform_common_metrics() { return kPlatformCommonMetrics; }

std::span<const metric_row> platform_metrics() { return kPlatformMetrics; }

const metric_row& hostname_metric() { return kHostnameMetric; }

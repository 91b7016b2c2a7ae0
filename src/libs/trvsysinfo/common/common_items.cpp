// Items every platform serves the same way.
#include "common/file_items.h"
#include "item_tables.h"
#include "trv/net_probe_items.h"
#include "trv/system_items.h"

namespace {

// Maps item keys to their handlers, with a flag for keys that take parameters and a sample
// parameter string. The file handlers take a file_access as a third argument, so over_system_files
// wraps them to fit the row's handler type. Some keys share a handler: net.tcp.dns runs the same
// code as net.dns, and net.tcp.dns.query the same as net.dns.record. The log and logrt rows point
// to only_active, which always fails with a message.
constexpr metric_row kCommonMetrics[] = {
    {"system.localtime", METRIC_HAS_PARAMS, system_localtime, "utc"},
    {"system.run", METRIC_HAS_PARAMS, system_run, "echo test"},
    {"web.page.get", METRIC_HAS_PARAMS, web_page_get, "localhost,,80"},
    {"web.page.perf", METRIC_HAS_PARAMS, web_page_perf, "localhost,,80"},
    {"web.page.regexp", METRIC_HAS_PARAMS, web_page_regexp, "localhost,,80,OK"},
    {"vfs.file.size", METRIC_HAS_PARAMS, over_system_files<vfs_file_size>, kSampleFileParam},
    {"vfs.file.time", METRIC_HAS_PARAMS, over_system_files<vfs_file_time>, kSampleFileTimeParam},
    {"vfs.file.exists", METRIC_HAS_PARAMS, over_system_files<vfs_file_exists>, kSampleFileParam},
    {"vfs.file.contents", METRIC_HAS_PARAMS, over_system_files<vfs_file_contents>, kSampleFileParam},
    {"vfs.file.regexp", METRIC_HAS_PARAMS, over_system_files<vfs_file_regexp>, kSampleFileRegexpParam},
    {"vfs.file.regmatch", METRIC_HAS_PARAMS, over_system_files<vfs_file_regmatch>, kSampleFileRegexpParam},
    {"vfs.file.md5sum", METRIC_HAS_PARAMS, over_system_files<vfs_file_md5sum>, kSampleFileParam},
    {"vfs.file.cksum", METRIC_HAS_PARAMS, over_system_files<vfs_file_cksum>, kSampleFileParam},
    {"net.dns", METRIC_HAS_PARAMS, net_dns, "," TRV_DEFAULT_DNS_ZONE_TEXT},
    {"net.dns.record", METRIC_HAS_PARAMS, net_dns_record, "," TRV_DEFAULT_DNS_ZONE_TEXT},
    {"net.tcp.dns", METRIC_HAS_PARAMS, net_dns, "," TRV_DEFAULT_DNS_ZONE_TEXT},
    {"net.tcp.dns.query", METRIC_HAS_PARAMS, net_dns_record, "," TRV_DEFAULT_DNS_ZONE_TEXT},
    {"net.tcp.port", METRIC_HAS_PARAMS, net_tcp_port, ",80"},
    {"system.users.num", 0, system_users_num, nullptr},
    {"log", METRIC_HAS_PARAMS, only_active, "logfile"},
    {"logrt", METRIC_HAS_PARAMS, only_active, "logfile"},
};

}  // namespace

// The span only views the constant table, which lives as long as the program, so callers have
// nothing to free.
std::span<const metric_row> common_metrics() { return kCommonMetrics; }

// The default set on Windows: the figures windows_exporter's core collectors give.
#include "default_set.h"

const std::vector<default_family>& platform_default_families() {
  static const std::vector<default_family> families = {
      default_family::of("tarvos_cpu_utilization_ratio", "gauge",
                         "Share of time each processor was busy over the last minute.", series_over::processors,
                         "system.cpu.util[{o},{v},avg1]")
          .varied_by("mode", {{"busy", "system"}}, 0.01),
      default_family::of("tarvos_processor_queue_length", "gauge",
                         "Threads waiting for a processor, over the last minute.", series_over::host,
                         "system.cpu.load[all,avg1]"),
      default_family::of("tarvos_memory_total_bytes", "gauge", "Physical memory.", series_over::host,
                         "vm.memory.size[total]"),
      default_family::of("tarvos_memory_available_bytes", "gauge", "Physical memory available to programs.",
                         series_over::host, "vm.memory.size[available]"),
      default_family::of("tarvos_swap_total_bytes", "gauge", "Swap space (page file).", series_over::host,
                         "system.swap.size[,total]"),
      default_family::of("tarvos_swap_free_bytes", "gauge", "Free swap space (page file).", series_over::host,
                         "system.swap.size[,free]"),
      default_family::of("tarvos_filesystem_size_bytes", "gauge", "Size of the volume.", series_over::file_systems,
                         "vfs.fs.size[{o},total]"),
      default_family::of("tarvos_filesystem_free_bytes", "gauge", "Free space of the volume available to users.",
                         series_over::file_systems, "vfs.fs.size[{o},free]"),
      default_family::of("tarvos_network_receive_bytes_total", "counter", "Bytes received by the interface.",
                         series_over::interfaces, "net.if.in[{o},bytes]"),
      default_family::of("tarvos_network_receive_packets_total", "counter", "Packets received by the interface.",
                         series_over::interfaces, "net.if.in[{o},packets]"),
      default_family::of("tarvos_network_receive_errors_total", "counter", "Receive errors of the interface.",
                         series_over::interfaces, "net.if.in[{o},errors]"),
      default_family::of("tarvos_network_transmit_bytes_total", "counter", "Bytes sent by the interface.",
                         series_over::interfaces, "net.if.out[{o},bytes]"),
      default_family::of("tarvos_network_transmit_packets_total", "counter", "Packets sent by the interface.",
                         series_over::interfaces, "net.if.out[{o},packets]"),
      default_family::of("tarvos_network_transmit_errors_total", "counter", "Send errors of the interface.",
                         series_over::interfaces, "net.if.out[{o},errors]"),
      default_family::of("tarvos_uptime_seconds", "gauge", "Time since the system started.", series_over::host,
                         "system.uptime"),
      default_family::of("tarvos_boot_time_seconds", "gauge", "When the system started, in seconds since the epoch.",
                         series_over::host, "system.uptime")
          .counted_back_from_now(),
      default_family::of("tarvos_processes", "gauge", "Number of processes.", series_over::host, "proc.num[]"),
      default_family::of(
          "tarvos_service_state", "gauge",
          "State of the service: 0 running, 1 paused, 2 start pending, 3 pause pending, 4 continue pending, "
          "5 stop pending, 6 stopped, 7 unknown.",
          series_over::services, "service_state[{o}]"),
  };
  return families;
}

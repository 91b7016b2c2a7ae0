// Items about running processes: how many match a name (and owner), and one figure
// of them folded into a minimum, maximum, average or sum. The handlers are written
// once over a source that walks the system's processes; each platform supplies its
// source and tests put a stand-in in its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trv/sysinfo.h"

// The figures that proc_info reads, in the order of their attribute names.
enum class process_attribute {
  vmsize,       // kilobytes
  wkset,        // kilobytes
  pf,           // page faults
  ktime,        // milliseconds
  utime,        // milliseconds
  gdiobj,       // count
  userobj,      // count
  io_read_b,    // bytes
  io_read_op,   // count
  io_write_b,   // bytes
  io_write_op,  // count
  io_other_b,   // bytes
  io_other_op,  // count
  cpu_time,     // milliseconds, kernel plus user
};

// One process of a walk: what identifies it for the source, and its executable name.
struct process_entry {
  uint64_t id = 0;
  std::string name;
};

// How a walk over the processes started.
enum class process_walk {
  ok,
  no_snapshot,  // the list of processes could not be taken
  no_version,   // the system version, needed to open processes, is unknown
};

// How reading one figure of one process went.
enum class process_read {
  ok,
  skipped,      // the process is gone or cannot be opened: it does not take part
  unavailable,  // the system lacks what the figure needs: the item fails
};

// Walks the system's processes and reads their owners and figures.
class process_source {
 public:
  virtual ~process_source() = default;
  virtual process_walk list_processes(std::vector<process_entry>& processes) = 0;
  // True when process names compare ignoring ASCII case (they do on Windows).
  virtual bool names_ignore_case() = 0;
  // The account name of the process's owner; false when the process cannot be
  // opened or its owner cannot be told.
  virtual bool read_owner(const process_entry& process, std::string& user) = 0;
  // False for figures that have no meaning on this system.
  virtual bool has_attribute(process_attribute attribute) = 0;
  virtual process_read read_attribute(const process_entry& process, process_attribute attribute, double& value) = 0;
  // True when one walk may serve the process items evaluated within a fifth of a
  // second, as for the system's sources: a pass over many proc.* items would otherwise
  // walk every process for each. A stand-in that changes its list between calls
  // answers false.
  virtual bool walks_shared() { return false; }
  // The number of processes, for a count that names no process nor user. By default
  // the length of a walk; a system that can count them without reading each does so.
  virtual process_walk count_processes(uint64_t& count) {
    std::vector<process_entry> processes;
    const process_walk walk = list_processes(processes);
    count = processes.size();
    return walk;
  }
};

// The system's own source (platform code).
process_source& system_process_source();
// Puts a stand-in in place of the system's source; nullptr restores it. For tests.
void use_process_source(process_source* source);

// proc.num[<name>,<user>]
int proc_num(const item_request& request, item_result& result);
// proc_info[process,<attribute>,<type>]
int proc_info(const item_request& request, item_result& result);

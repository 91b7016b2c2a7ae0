// The interface tables of Linux: the kernel's interface list and counters in
// /proc/net/dev, type and flags from /sys/class/net, IPv4 addresses from the
// SIOCGIFCONF list (getifaddrs where that fails), and the listening sockets from the
// kernel's socket diagnostics (or, where it has none, /proc/net/tcp and
// /proc/net/tcp6). An interface is described by its kernel name. All rows at once
// come from one reading of /proc/net/dev, with index and flags asked of one socket;
// an interface's type, which does not change while it exists, is read once and kept
// until the name at its index changes.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "item_tables.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/net_if_items.h"

namespace {

struct file_closer {
  void operator()(FILE* file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// One line of /proc/net/dev: the name and the sixteen counters after it.
struct dev_line {
  std::string name;
  uint64_t counters[16] = {};
};

// Receive: bytes packets errs drop fifo frame compressed multicast;
// transmit: bytes packets errs drop fifo colls carrier compressed.
enum dev_column {
  RX_BYTES = 0, RX_PACKETS, RX_ERRS, RX_DROP, RX_FIFO, RX_FRAME, RX_COMPRESSED, RX_MULTICAST,
  TX_BYTES, TX_PACKETS, TX_ERRS, TX_DROP
};

bool read_dev_lines(std::vector<dev_line>& lines, std::string& error) {
  file_ptr file(fopen("/proc/net/dev", "r"));
  if (!file) {
    error = c_error_text(errno);
    return false;
  }
  char buffer[1024];
  while (fgets(buffer, sizeof(buffer), file.get()) != nullptr) {
    // The two heading lines have no colon before their first '|'.
    char* colon = strchr(buffer, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    const char* name = buffer + strspn(buffer, " ");
    dev_line line;
    line.name = name;
    char* p = colon + 1;
    int filled = 0;
    for (; filled < 16; ++filled) {
      char* end = nullptr;
      line.counters[filled] = strtoull(p, &end, 10);
      if (end == p) break;
      p = end;
    }
    if (filled == 16) lines.push_back(std::move(line));
  }
  return true;
}

// A small text file of /sys/class/net/<name>/, such as "type" or "flags".
bool read_sys_number(const std::string& name, const char* file_name, int base, unsigned long& value) {
  const std::string path = "/sys/class/net/" + name + "/" + file_name;
  file_ptr file(fopen(path.c_str(), "r"));
  if (!file) return false;
  char buffer[64];
  if (fgets(buffer, sizeof(buffer), file.get()) == nullptr) return false;
  char* end = nullptr;
  value = strtoul(buffer, &end, base);
  return end != buffer;
}

bool is_directory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Interface type numbers from the kernel's hardware types.
uint32_t interface_type(const std::string& name) {
  unsigned long hardware = 0;
  if (!read_sys_number(name, "type", 10, hardware)) return 1;
  switch (hardware) {
    case 1: return is_directory("/sys/class/net/" + name + "/wireless") ? 71 : 6;  // Ethernet
    case 19: return 37;                                                          // ATM
    case 24: return 144;                                                         // IEEE 1394
    case 512: return 23;                                                         // PPP
    case 772: return 24;                                                         // loopback
    case 768: case 769: case 776: case 778: case 823: case 65534: return 131;    // tunnels
    default: return 1;
  }
}

uint32_t admin_status(const std::string& name) {
  unsigned long flags = 0;
  if (!read_sys_number(name, "flags", 16, flags)) return 0;
  return (flags & IFF_UP) != 0 ? 1 : 0;
}

uint32_t index_of(const std::string& name) {
  // Address labels such as "eth0:1" belong to the interface before the colon.
  return if_nametoindex(name.substr(0, name.find(':')).c_str());
}

// The counters of a /proc/net/dev line in the row's terms.
void fill_counters(const dev_line& line, if_row& row) {
  const uint64_t* c = line.counters;
  row.description = line.name;
  row.counter_bits = 64;
  row.in_octets = c[RX_BYTES];
  // The kernel counts multicast packets among the received ones.
  row.in_nucast_pkts = c[RX_MULTICAST] <= c[RX_PACKETS] ? c[RX_MULTICAST] : c[RX_PACKETS];
  row.in_ucast_pkts = c[RX_PACKETS] - row.in_nucast_pkts;
  row.in_discards = c[RX_DROP];
  row.in_errors = c[RX_ERRS];
  row.in_unknown_protos = 0;
  row.out_octets = c[TX_BYTES];
  row.out_ucast_pkts = c[TX_PACKETS];
  row.out_nucast_pkts = 0;
  row.out_discards = c[TX_DROP];
  row.out_errors = c[TX_ERRS];
}

// Interface types by index, as last read: a type is read from /sys once for each
// interface, and again only when the name at that index changes. Holds the
// interfaces of the latest full reading only.
class interface_types {
 public:
  uint32_t of(uint32_t index, const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = types_.find(index);
      if (found != types_.end() && found->second.first == name) return found->second.second;
    }
    return interface_type(name);
  }

  void keep(std::map<uint32_t, std::pair<std::string, uint32_t>> types) {
    std::lock_guard<std::mutex> lock(mutex_);
    types_ = std::move(types);
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, std::pair<std::string, uint32_t>> types_;
};

// A socket for the interface ioctls, closed with the reading.
class ioctl_socket {
 public:
  ioctl_socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~ioctl_socket() {
    if (fd_ >= 0) close(fd_);
  }
  ioctl_socket(const ioctl_socket&) = delete;
  ioctl_socket& operator=(const ioctl_socket&) = delete;

  // 0 when the kernel has no interface of that name (any more).
  uint32_t index_of(const std::string& name) const {
    if (fd_ < 0) return ::index_of(name);
    ifreq request{};
    if (!copy_name(name.substr(0, name.find(':')), request)) return 0;
    if (ioctl(fd_, SIOCGIFINDEX, &request) != 0) return 0;
    return static_cast<uint32_t>(request.ifr_ifindex);
  }

  // Every IPv4 address with its label, in one call; the buffer grows until the list
  // fits, within a bound. False when the kernel does not answer.
  bool list_ipv4_addresses(std::vector<ifreq>& addresses) const {
    if (fd_ < 0) return false;
    addresses.resize(16);
    ifconf list{};
    for (int attempt = 0; attempt < 12; ++attempt) {
      list.ifc_len = static_cast<int>(addresses.size() * sizeof(ifreq));
      list.ifc_req = addresses.data();
      if (ioctl(fd_, SIOCGIFCONF, &list) != 0) return false;
      // A list that filled the buffer may have been cut short.
      if (static_cast<size_t>(list.ifc_len) + sizeof(ifreq) <= addresses.size() * sizeof(ifreq)) break;
      addresses.resize(addresses.size() * 2);
    }
    addresses.resize(std::min(addresses.size(), static_cast<size_t>(list.ifc_len) / sizeof(ifreq)));
    return true;
  }

  // 1 when the interface is up, 0 when it is down or cannot be asked.
  uint32_t admin_status_of(const std::string& name) const {
    if (fd_ < 0) return admin_status(name);
    ifreq request{};
    if (!copy_name(name, request) || ioctl(fd_, SIOCGIFFLAGS, &request) != 0) return 0;
    return (request.ifr_flags & IFF_UP) != 0 ? 1 : 0;
  }

 private:
  static bool copy_name(const std::string& name, ifreq& request) {
    if (name.empty() || name.size() >= sizeof(request.ifr_name)) return false;
    memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    return true;
  }

  int fd_;
};

// The listening state in Linux's numbering of TCP states.
constexpr unsigned kLinuxListenState = 10;

// Linux state numbers of /proc/net/tcp in the numbering of the TCP table.
int tcp_table_state(unsigned linux_state) {
  static const int kStates[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9};
  return linux_state < sizeof(kStates) / sizeof(kStates[0]) ? kStates[linux_state] : 0;
}

bool read_tcp_file(const char* path, std::vector<tcp_row>& rows, std::string& error) {
  file_ptr file(fopen(path, "r"));
  if (!file) {
    error = c_error_text(errno);
    return false;
  }
  char buffer[512];
  // "  sl  local_address rem_address   st ..." and then one socket a line.
  if (fgets(buffer, sizeof(buffer), file.get()) == nullptr) return true;
  while (fgets(buffer, sizeof(buffer), file.get()) != nullptr) {
    char local[64];
    char remote[64];
    unsigned state = 0;
    if (sscanf(buffer, " %*u: %63s %63s %x", local, remote, &state) != 3) continue;
    const char* colon = strrchr(local, ':');
    if (colon == nullptr) continue;
    tcp_row row;
    row.state = tcp_table_state(state);
    row.local_port = static_cast<uint16_t>(strtoul(colon + 1, nullptr, 16));
    rows.push_back(row);
  }
  return true;
}

// The listening TCP sockets of one address family from the kernel's socket
// diagnostics: only the listening sockets are walked, where /proc/net/tcp makes the
// kernel walk every connection of the host, which on a busy server costs far more
// than the answer. False when the kernel cannot answer (no diagnostics module, a
// family it does not have).
bool dump_listening_sockets(uint8_t family, std::vector<uint16_t>& ports) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kLinuxListenState;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    close(fd);
    return false;
  }
  std::vector<char> buffer(32768);
  std::vector<uint16_t> found;
  bool complete = false;
  // Each part holds many sockets; the bound only keeps a misbehaving peer from
  // holding the thread.
  for (int part = 0; part < 1000000 && !complete; ++part) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        complete = true;
        break;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        close(fd);
        return false;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      found.push_back(ntohs(socket_info->id.idiag_sport));
    }
  }
  close(fd);
  if (!complete) return false;
  ports.insert(ports.end(), found.begin(), found.end());
  return true;
}

class linux_net_if_source final : public net_if_source {
 public:
  bool read_address_table(std::vector<ipv4_address_row>& rows, std::string& error) override {
    const ioctl_socket asker;
    std::vector<ifreq> addresses;
    if (!asker.list_ipv4_addresses(addresses)) return read_address_table_from_list(rows, error);
    for (const ifreq& request : addresses) {
      if (request.ifr_addr.sa_family != AF_INET) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
      char dotted[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof(dotted)) == nullptr) continue;
      const std::string label(request.ifr_name, strnlen(request.ifr_name, sizeof(request.ifr_name)));
      rows.push_back({asker.index_of(label), dotted});
    }
    return true;
  }

  // The same from getifaddrs, where the kernel does not answer SIOCGIFCONF.
  static bool read_address_table_from_list(std::vector<ipv4_address_row>& rows, std::string& error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
      error = c_error_text(errno);
      return false;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      char dotted[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof(dotted)) == nullptr) continue;
      rows.push_back({index_of(entry->ifa_name), dotted});
    }
    freeifaddrs(list);
    return true;
  }

  bool read_interface_table(std::vector<uint32_t>& indexes, std::string& error) override {
    std::vector<dev_line> lines;
    if (!read_dev_lines(lines, error)) return false;
    for (const dev_line& line : lines) {
      // An interface that went away since the kernel listed it has no index.
      if (const uint32_t index = index_of(line.name); index != 0) indexes.push_back(index);
    }
    return true;
  }

  bool load_row(uint32_t index, if_row& row, std::string& error) override {
    char name[IF_NAMESIZE];
    if (if_indextoname(index, name) == nullptr) {
      error = c_error_text(errno);
      return false;
    }
    std::vector<dev_line> lines;
    if (!read_dev_lines(lines, error)) return false;
    for (const dev_line& line : lines) {
      if (line.name != name) continue;
      row.index = index;
      row.type = types_.of(index, line.name);
      row.admin_status = admin_status(line.name);
      fill_counters(line, row);
      return true;
    }
    error = trv_format("interface \"%s\" is not in /proc/net/dev", name);
    return false;
  }

  bool read_rows(std::vector<if_row>& rows, std::vector<std::string>&, std::string& error,
                 const std::function<bool(const if_row&)>&) override {
    std::vector<dev_line> lines;
    if (!read_dev_lines(lines, error)) return false;
    const ioctl_socket asker;
    std::map<uint32_t, std::pair<std::string, uint32_t>> types;
    for (const dev_line& line : lines) {
      if_row row;
      // An interface that went away since the kernel listed it has no index.
      row.index = asker.index_of(line.name);
      if (row.index == 0) continue;
      row.type = types_.of(row.index, line.name);
      row.admin_status = asker.admin_status_of(line.name);
      fill_counters(line, row);
      types[row.index] = {line.name, row.type};
      rows.push_back(std::move(row));
    }
    types_.keep(std::move(types));
    return true;
  }

  bool read_listening_ports(std::vector<uint16_t>& ports, std::string& error) override {
    if (dump_listening_sockets(AF_INET, ports)) {
      // Without IPv6 the kernel has no such sockets to list; that is no error.
      dump_listening_sockets(AF_INET6, ports);
      return true;
    }
    ports.clear();
    return net_if_source::read_listening_ports(ports, error);
  }

  bool read_tcp_table(std::vector<tcp_row>& rows, std::string& error) override {
    if (!read_tcp_file("/proc/net/tcp", rows, error)) return false;
    // Without IPv6 the kernel has no tcp6 table; that is no error.
    std::string ignored;
    read_tcp_file("/proc/net/tcp6", rows, ignored);
    return true;
  }

 private:
  interface_types types_;
};

}  // namespace

net_if_source& system_net_if_source() {
  static linux_net_if_source source;
  return source;
}

// The loopback interface is on every host.
const char kNetIfTestParam[] = "lo,bytes";

// net.dns and net.dns.record (also named net.tcp.dns and net.tcp.dns.query): one
// query through the system's resolver, on a thread of its own so that the item
// gives up at the agent's Timeout whatever the resolver's own waits are.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "netprobe/probe_common.h"
#include "trv/common.h"
#include "trv/ip_address.h"
#include "trv/log.h"
#include "trv/net_probe_items.h"

namespace {

// The table below is read both ways: read_query looks up a number by name, dns_type_name a name by
// number.
struct type_name {
  const char* name;
  uint16_t type;
};

// The types a query may ask for, by name.
constexpr type_name kQueryTypes[] = {
    {"ANY", TRV_DNS_ANY},     {"A", TRV_DNS_A},     {"NS", TRV_DNS_NS},       {"MD", TRV_DNS_MD},
    {"MF", TRV_DNS_MF},       {"CNAME", TRV_DNS_CNAME}, {"SOA", TRV_DNS_SOA}, {"MB", TRV_DNS_MB},
    {"MG", TRV_DNS_MG},       {"MR", TRV_DNS_MR},   {"NULL", TRV_DNS_NULL},   {"PTR", TRV_DNS_PTR},
    {"HINFO", TRV_DNS_HINFO}, {"MINFO", TRV_DNS_MINFO}, {"MX", TRV_DNS_MX},   {"TXT", TRV_DNS_TXT},
    {"SRV", TRV_DNS_SRV},
};

// format_dns_records keeps one byte less than this, so the text has at most 2047 bytes.
constexpr int kMaxRecordOutput = 2048;
// A longer zone is cut to this length without an error.
constexpr size_t kMaxZone = 2047;

// Null means the system's resolver. The pointer is not owned, and a query left behind after a
// time-out may still be using the object, so it must outlive such queries too.
std::atomic<dns_source*> g_stand_in{nullptr};
std::atomic<uint16_t> g_server_port{53};

dns_source& source() {
  dns_source* stand_in = g_stand_in.load();
  return stand_in != nullptr ? *stand_in : system_dns_source();
}

// Accepts digits only, so signs and spaces fail, as do zero and the empty text. The limit is
// tested after every digit, which keeps `number` far from overflow however long the text is.
// `value` changes only on success.
bool parse_positive(const char* text, int& value) {
  long long number = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + (*p - '0');
    if (number > 2147483647) return false;
  }
  if (number == 0) return false;
  value = static_cast<int>(number);
  return true;
}

// Folds ASCII letters only, whatever the locale. The last comparison is true only if both texts
// ended together, so "M" does not match "MX".
bool same_ignoring_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

bool given(const char* param) { return param != nullptr && *param != '\0'; }

// A missing or empty parameter keeps the default that `query` came with. After a failure `query`
// may be partly filled and must not be used. The server's address is not checked here but in
// run_query.
int read_query(const item_request& request, dns_query& query, item_result& result) {
  using netprobe::fail;
  if (request.nparam() > 6) return fail(result, "Too many parameters.");
  if (given(request.param(0))) query.server = request.param(0);
  query.zone = given(request.param(1)) ? std::string(request.param(1)).substr(0, kMaxZone) : TRV_DEFAULT_DNS_ZONE;
  if (const char* type = request.param(2); given(type)) {
    bool known = false;
    for (const type_name& entry : kQueryTypes) {
      if (same_ignoring_case(entry.name, type)) {
        query.type = entry.type;
        known = true;
        break;
      }
    }
    if (!known) return fail(result, "Invalid third parameter.");
  }
  if (given(request.param(3)) && !parse_positive(request.param(3), query.timeout)) {
    return fail(result, "Invalid fourth parameter.");
  }
  if (given(request.param(4)) && !parse_positive(request.param(4), query.count)) {
    return fail(result, "Invalid fifth parameter.");
  }
  // Unlike the record type, the protocol must be in lower case.
  if (const char* protocol = request.param(5); given(protocol) && strcmp(protocol, "udp") != 0) {
    if (strcmp(protocol, "tcp") != 0) return fail(result, "Invalid sixth parameter.");
    query.use_tcp = true;
  }
  return SYSINFO_RET_OK;
}

// Owned jointly by the waiting caller and the worker, and freed by whichever lets go last. The
// mutex guards `done`, `status` and `answer`; `query` and `source` are set before the thread
// starts and need no lock.
struct query_state {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  dns_query query;
  dns_source* source = nullptr;
  std::vector<dns_record> answer;
  int status = TRV_DNS_TIMEOUT;
};

// Runs the query on its own thread and waits until the deadline. A resolver that is
// still waiting then is left to finish alone; it works on the shared state only.
int run_query(const dns_query& query, const netprobe::probe_clock& clock, std::vector<dns_record>& answer) {
  // An empty server means the system's own configuration. A host name is refused before a thread
  // is started.
  if (!query.server.empty() && is_ip4(query.server.c_str()) != SUCCEED) return TRV_DNS_INVALID_SERVER;
  auto state = std::make_shared<query_state>();
  state->query = query;
  state->source = &source();
  std::thread worker;
  try {
    // The lambda holds a copy of the shared pointer and no reference to this function's locals,
    // because it may still run after run_query has returned.
    worker = std::thread([state] {
      std::vector<dns_record> records;
      const int status = state->source->query(state->query, records);
      // The lock is taken only once the query is over. Held during the query, it would keep the
      // waiting caller from returning at its deadline.
      std::lock_guard<std::mutex> lock(state->mutex);
      state->status = status;
      state->answer = std::move(records);
      state->done = true;
      state->done_signal.notify_one();
    });
  } catch (const std::system_error& error) {
    write_log(LEVEL_DEBUG, "cannot start DNS query thread: %s", error.what());
    return TRV_DNS_TIMEOUT;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers a worker that finished before the wait began as well as spurious
  // wake-ups. It is tested once more at the deadline, so an answer that is just in time still
  // counts.
  const bool done = state->done_signal.wait_until(lock, clock.deadline, [&] { return state->done; });
  if (!done) {
    lock.unlock();
    // Destroying a thread object that is neither joined nor detached would end the process.
    worker.detach();
    write_log(LEVEL_DEBUG, "DNS query of \"%s\" gave no answer within the time-out", query.zone.c_str());
    return TRV_DNS_TIMEOUT;
  }
  answer = std::move(state->answer);
  const int status = state->status;
  lock.unlock();
  // Setting `done` is nearly the last thing the worker does, so this join does not wait for the
  // network.
  worker.join();
  return status;
}

// Writes one line: the name padded to 20 characters, the type padded to 8, then the data. Longer
// names are not cut but push the rest to the right.
void append_record(const dns_record& record, std::string& out) {
  out += trv_format("%-20s", record.name.c_str());
  out += trv_format(" %-8s", dns_type_name(record.type).c_str());
  switch (record.type) {
    case TRV_DNS_A:
      out += " " + record.address;
      break;
    case TRV_DNS_NS: case TRV_DNS_MD: case TRV_DNS_MF: case TRV_DNS_CNAME:
    case TRV_DNS_MB: case TRV_DNS_MG: case TRV_DNS_MR: case TRV_DNS_PTR:
      out += " " + record.host;
      break;
    case TRV_DNS_SOA:
      out += trv_format(" %s %s %lu %lu %lu %lu %lu", record.host.c_str(), record.host2.c_str(),
                        static_cast<unsigned long>(record.soa[0]), static_cast<unsigned long>(record.soa[1]),
                        static_cast<unsigned long>(record.soa[2]), static_cast<unsigned long>(record.soa[3]),
                        static_cast<unsigned long>(record.soa[4]));
      break;
    case TRV_DNS_NULL:
      out += trv_format(" len:%lu", static_cast<unsigned long>(record.data_length));
      break;
    case TRV_DNS_HINFO:
      for (const std::string& text : record.strings) out += " \"" + text + "\"";
      break;
    case TRV_DNS_MINFO:
      out += " " + record.host + " " + record.host2;
      break;
    case TRV_DNS_MX:
      out += trv_format(" %hu %s", record.numbers[0], record.host.c_str());
      break;
    case TRV_DNS_TXT:
      // Each string is followed by a space, and the last space is then turned into the closing
      // quote: "a" and "b" give "a b" in one pair of quotes. Without strings there is no such
      // space, so the quote is added instead.
      out += " \"";
      for (const std::string& text : record.strings) out += text + " ";
      if (record.strings.empty()) {
        out += "\"";
      } else {
        out.back() = '"';
      }
      break;
    case TRV_DNS_SRV:
      out += trv_format(" %hu %hu %hu %s", record.numbers[0], record.numbers[1], record.numbers[2],
                        record.host.c_str());
      break;
    default:
      break;
  }
  out += "\n";
}

int dns_query_item(const item_request& request, item_result& result, bool records) {
  // Made before the parameters are read, so that all the work counts against one deadline.
  const netprobe::probe_clock clock;
  dns_query query;
  if (read_query(request, query, result) != SYSINFO_RET_OK) return SYSINFO_RET_FAIL;
  // Not a parameter of the item: it lets the source limit its tries to the time the agent will
  // wait.
  query.budget = netprobe::timeout_seconds();

  std::vector<dns_record> answer;
  const int status = run_query(query, clock, answer);
  // For net.dns every failed query, even one with an invalid server address, is a valid result of
  // 0; only bad parameters make the item fail.
  if (!records) {
    set_result_uint64(result, status == 0 ? 1 : 0);
    return SYSINFO_RET_OK;
  }
  if (status != 0) return netprobe::fail(result, dns_query_failure_message(status));
  // One record without a name fails the whole item. The root name does not count as empty, since
  // the reply reader gives it as ".".
  for (const dns_record& record : answer) {
    if (record.name.empty()) return SYSINFO_RET_FAIL;  // no message of its own
  }
  set_result_text(result, format_dns_records(answer));
  return SYSINFO_RET_OK;
}

}  // namespace

std::string dns_query_failure_message(int status) {
  std::string message = trv_format("Cannot perform DNS query: [%d]", status);
  const std::string meaning = dns_status_meaning(status);
  if (!meaning.empty()) message += " (" + meaning + ")";
  return message;
}

// Types outside the table are shown by number, for example T_28. WKS has a name here but cannot be
// asked for, as read_query knows only the table.
std::string dns_type_name(uint16_t type) {
  for (const type_name& entry : kQueryTypes) {
    if (entry.type == type) return entry.name;
  }
  if (type == TRV_DNS_WKS) return "WKS";
  return trv_format("T_%d", type);
}

std::string format_dns_records(const std::vector<dns_record>& records) {
  std::string out;
  for (const dns_record& record : records) {
    append_record(record, out);
    // Stops once the limit is reached, since further records would be cut off anyway. With 2040
    // bytes so far and a line of 60, the text grows to 2100 and is then cut to 2047, in the middle
    // of that record.
    if (out.size() >= kMaxRecordOutput - 1) break;
  }
  if (out.size() > kMaxRecordOutput - 1) out.resize(kMaxRecordOutput - 1);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Null goes back to the system's resolver. A query already started keeps the source it took at its
// start.
void use_dns_source(dns_source* stand_in) { g_stand_in.store(stand_in); }
void set_dns_server_port(uint16_t port) { g_server_port.store(port); }
uint16_t dns_server_port() { return g_server_port.load(); }

int net_dns(const item_request& request, item_result& result) { return dns_query_item(request, result, false); }

int net_dns_record(const item_request& request, item_result& result) {
  return dns_query_item(request, result, true);
}

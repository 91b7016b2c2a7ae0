/*
 * Answers the collector's counter calls from two maps, declared paths and index names, so that a
 * test decides the values and statuses. add_counter hands out a handle and remembers its path;
 * read_raw and calculate go from handle to path and look the declaration up afresh, so a value or
 * status changed between passes takes effect at the next one. Queries and counters draw their
 * handles from one rising sequence. The fixture functions at the end install source and clock
 * before the collector opens and remove them after it has closed.
 */
#include "fake_counter_source.h"

#include "trv/common.h"

fake_counter_source::fake_counter_source() {
  names = {{238, "Processor"}, {6, "% Processor Time"}, {2, "System"}, {44, "Processor Queue Length"}};
}

std::string processor_path(int cpu) { return "\\Processor(" + std::to_string(cpu) + ")\\% Processor Time"; }

void fake_counter_source::declare_processors(double total, double per_cpu, double queue) {
  paths[kTotalPath] = fake_counter{0, true, total};
  // Values differ by processor: per_cpu 10 with two processors declares 10 and 11.
  for (int cpu = 0; cpu < processors; ++cpu) paths[processor_path(cpu)] = fake_counter{0, true, per_cpu + cpu};
  paths[kQueuePath] = fake_counter{0, false, queue};
}

counter_status fake_counter_source::open_query(counter_query_handle& query) {
  if (open_status != 0) return open_status;
  query = next_handle_++;
  ++open_queries;
  return 0;
}

void fake_counter_source::close_query(counter_query_handle) { --open_queries; }

counter_status fake_counter_source::add_counter(counter_query_handle, const std::string& path,
                                                counter_handle& counter) {
  const auto found = paths.find(path);
  if (found == paths.end()) return TRV_PDH_CSTATUS_NO_OBJECT;
  if (found->second.add_status != 0) return found->second.add_status;
  counter = next_handle_++;
  counters_[counter] = path;
  ++live_counters;
  return 0;
}

counter_status fake_counter_source::validate_path(const std::string& path) {
  const auto found = paths.find(path);
  if (found == paths.end()) return TRV_PDH_CSTATUS_NO_OBJECT;
  return found->second.add_status;
}

counter_status fake_counter_source::remove_counter(counter_handle counter) {
  // A handle removed twice or never given out fails here, before live_counters can drop below the
  // real count.
  if (counters_.erase(counter) == 0) return TRV_PDH_INVALID_HANDLE;
  --live_counters;
  return 0;
}

counter_status fake_counter_source::collect(counter_query_handle) {
  ++collections;
  return collect_status;
}

counter_status fake_counter_source::read_raw(counter_handle counter, raw_counter_value& raw) {
  // Both at() calls throw for a handle that was removed or a path erased from the map, so a test
  // must keep a path declared while its counter lives.
  const fake_counter& def = paths.at(counters_.at(counter));
  raw = raw_counter_value{};
  raw.first = collections;
  return def.read_status;
}

counter_status fake_counter_source::calculate(counter_handle counter, const raw_counter_value&,
                                              const raw_counter_value* older, double& value,
                                              counter_status& value_status) {
  const fake_counter& def = paths.at(counters_.at(counter));
  value_status = 0;
  // Checked before calc_status: the first reading of a rate reports invalid data even when another
  // failure is switched on.
  if (def.needs_two && older == nullptr) return TRV_PDH_CSTATUS_INVALID_DATA;
  if (def.calc_status != 0) return def.calc_status;
  value = def.value;
  return 0;
}

counter_status fake_counter_source::counter_path_size(const std::string& path, size_t& size) {
  counter_path_elements elements;
  const counter_status status = parse_counter_path(path, elements);
  size = path.size() + 1;
  // A well-formed path answers TRV_PDH_MORE_DATA, not 0, as a PDH size query without a buffer
  // does; the size includes the terminating null.
  return status == 0 ? TRV_PDH_MORE_DATA : status;
}

// \object[(instance)]\counter
counter_status fake_counter_source::parse_counter_path(const std::string& path, counter_path_elements& elements) {
  elements = counter_path_elements{};
  if (path.size() < 4 || path[0] != '\\') return TRV_PDH_CSTATUS_BAD_COUNTERNAME;
  const size_t last = path.rfind('\\');
  if (last == 0 || last + 1 == path.size()) return TRV_PDH_CSTATUS_BAD_COUNTERNAME;
  std::string object = path.substr(1, last - 1);
  elements.counter = path.substr(last + 1);
  if (const size_t open = object.find('('); open != std::string::npos) {
    if (object.back() != ')') return TRV_PDH_CSTATUS_BAD_COUNTERNAME;
    // The 2 takes off both parentheses: "Processor(0)" has size 12 and open 9, which leaves one
    // character, "0".
    elements.instance = object.substr(open + 1, object.size() - open - 2);
    object.resize(open);
  }
  // Reached by "\(x)\y", where cutting off the instance leaves no object name.
  if (object.empty()) return TRV_PDH_CSTATUS_BAD_COUNTERNAME;
  elements.object = object;
  return 0;
}

counter_status fake_counter_source::make_counter_path(const counter_path_elements& elements, std::string& path) {
  path = "\\" + elements.object;
  if (!elements.instance.empty()) path += "(" + elements.instance + ")";
  path += "\\" + elements.counter;
  return 0;
}

counter_status fake_counter_source::lookup_name_by_index(uint32_t index, std::string& name) {
  const auto found = names.find(index);
  if (found == names.end()) return TRV_PDH_INVALID_ARGUMENT;
  name = found->second;
  return 0;
}

std::string fake_counter_source::error_text(counter_status status) {
  return trv_format("[0x%08lX] fake", static_cast<unsigned long>(status));
}

void collector_fixture_base::open_collector() {
  set_counter_source(&source);
  set_collector_clock(&clock);
  init_perf_collector(false);
}

void collector_fixture_base::close_collector() {
  // The collector lets go of its data and query while source and clock are still installed;
  // unsetting them first would leave these calls without the fake.
  release_collector_data();
  close_perf_collector();
  set_collector_clock(nullptr);
  set_counter_source(nullptr);
}

// Writing the default set: the objects each family repeats over are discovered once
// per scrape, then every series is one item key.
#include "default_set.h"

#include <chrono>
#include <cmath>
#include <map>

#include "agent_figures.h"
#include "trv/common.h"
#include "trv/json.h"

namespace {

// One discovered object: its name in item keys and its labels.
struct series_object {
  // The unquoted name as discovery gave it; write_default_set quotes it before it goes into a key.
  // It stays empty for the host object.
  std::string name;
  metric_labels labels;
};

// Drive types whose sizes mean something (not proc, sysfs and other pseudo file systems).
bool is_storage_drive_type(const std::string& type) { return type == "fixed" || type == "ramdisk" || type == "remote"; }

// The objects of a discovery item: one per element of its "data" array, named by
// `name_macro`, with `labels` (label name, macro) read from the same element.
std::vector<series_object> discovered_objects(scrape_evaluation& evaluation, const char* key, const char* name_macro,
                                              const std::vector<std::pair<const char*, const char*>>& labels,
                                              bool storage_only) {
  std::vector<series_object> objects;
  const std::optional<std::string> json = evaluation.text(key);
  trv_json_range root;
  trv_json_range data;
  // A discovery that gives no text, does not parse or has no "data" ends in an empty list, not an
  // error. The families over these objects are then written with a heading and no samples.
  if (!json || trv_json_parse_text(json->c_str(), root) != SUCCEED ||
      trv_json_enter_by_name(root, "data", data) != SUCCEED) {
    return objects;
  }
  // One buffer serves the drive type, the name and every label in turn, so each value is copied
  // into a std::string before the next read.
  char value[1024];
  for (const char* p = trv_json_next_element(data, nullptr); p != nullptr; p = trv_json_next_element(data, p)) {
    trv_json_range element;
    // An element that cannot be entered is skipped, and the rest of the array is still used.
    if (trv_json_enter(p, element) != SUCCEED) continue;
    // An element without a drive type is left out as well, since nothing shows that its sizes mean
    // something.
    if (storage_only && (trv_json_value_of(element, "{#FSDRIVETYPE}", value, sizeof(value)) != SUCCEED ||
                         !is_storage_drive_type(value))) {
      continue;
    }
    // Without a name no item key can be formed, so the element is dropped. A missing label, below,
    // only becomes empty.
    if (trv_json_value_of(element, name_macro, value, sizeof(value)) != SUCCEED) continue;
    series_object object{value, {}};
    for (const auto& [label, macro] : labels) {
      // Clearing the buffer matters: otherwise a missing macro could leave the name or the
      // previous label's value in this label.
      if (trv_json_value_of(element, macro, value, sizeof(value)) != SUCCEED) value[0] = '\0';
      object.labels.emplace_back(label, value);
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

// Builds the processor objects from a count instead of a discovery: a count of 4 gives objects "0"
// to "3", each with its number as the "cpu" label. No count gives no objects, and the limit of
// 4096 bounds the number of series if the count is absurdly large.
std::vector<series_object> processor_objects(scrape_evaluation& evaluation) {
  std::vector<series_object> objects;
  const std::optional<double> count = evaluation.number("system.cpu.num[online]");
  for (int cpu = 0; count && cpu < static_cast<int>(*count) && cpu < 4096; ++cpu) {
    objects.push_back({std::to_string(cpu), {{"cpu", std::to_string(cpu)}}});
  }
  return objects;
}

// Chooses the source of the objects for one kind of family. Host families get a single object with
// no name and no labels, so the writing loop runs once for them without a special case. Only file
// systems ask for the storage filter.
std::vector<series_object> objects_of(series_over over, scrape_evaluation& evaluation) {
  switch (over) {
    case series_over::host: return {series_object{}};
    case series_over::processors: return processor_objects(evaluation);
    case series_over::file_systems:
      return discovered_objects(evaluation, "vfs.fs.discovery", "{#FSNAME}",
                                {{"mountpoint", "{#FSNAME}"}, {"fstype", "{#FSTYPE}"}}, true);
    case series_over::interfaces:
      return discovered_objects(evaluation, "net.if.discovery", "{#IFNAME}", {{"device", "{#IFNAME}"}}, false);
    case series_over::services:
      return discovered_objects(evaluation, "service.discovery", "{#SERVICE.NAME}", {{"name", "{#SERVICE.NAME}"}},
                                false);
  }
  return {};
}

// The search resumes behind the inserted text, so a value that contains the placeholder is not
// expanded again and the loop ends. Replacing "{o}" by "x{o}" in "a[{o}]" gives "a[x{o}]" and
// continues at index 6, the closing bracket.
void replace_all(std::string& text, const char* placeholder, const std::string& value) {
  const std::string mark = placeholder;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

// Uses the system clock, since a steady clock has no fixed relation to the epoch. The result
// carries a fraction, which the caller removes.
double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The families every platform has, after the platform's own.
const std::vector<default_family>& common_families() {
  // Built once and kept for the life of the process, because all_families hands out pointers to
  // these elements. In the keys, "{o}" marks the place of the object's quoted name.
  static const std::vector<default_family> families = {
      default_family::of("tarvos_memory_total_bytes", "gauge", "Physical memory.", series_over::host,
                         "vm.memory.size[total]"),
      default_family::of("tarvos_memory_available_bytes", "gauge", "Physical memory available to programs.",
                         series_over::host, "vm.memory.size[available]"),
      default_family::of("tarvos_swap_total_bytes", "gauge", "Swap space (the page files on Windows).",
                         series_over::host, "system.swap.size[,total]"),
      default_family::of("tarvos_swap_free_bytes", "gauge", "Free swap space (of the page files on Windows).",
                         series_over::host, "system.swap.size[,free]"),
      default_family::of("tarvos_filesystem_size_bytes", "gauge", "Size of the file system (volume).",
                         series_over::file_systems, "vfs.fs.size[{o},total]"),
      default_family::of("tarvos_filesystem_free_bytes", "gauge", "Free space of the file system available to users.",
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
  };
  return families;
}

// Every family of the default set, in the order they are written.
std::vector<const default_family*> all_families() {
  // The pointers refer to elements of the two lists, so both lists must outlive the result and
  // must not change while it is in use.
  std::vector<const default_family*> families;
  for (const default_family& family : platform_default_families()) families.push_back(&family);
  for (const default_family& family : common_families()) families.push_back(&family);
  return families;
}

}  // namespace

// Covers the platform, common and agent families. ITEM_UP_FAMILY is not among them, as it is
// written whatever the set.
std::vector<std::string> default_set_family_names() {
  std::vector<std::string> names;
  for (const default_family* family : all_families()) names.emplace_back(family->name);
  for (const char* name : agent_family_names()) names.emplace_back(name);
  return names;
}

// Goes through each family, each object it repeats over and each variant, and writes one sample
// for every key that gives a number. The agent's own families are not written here, although
// default_set_family_names lists them; write_agent_families does that.
void write_default_set(exposition_writer& writer, scrape_evaluation& evaluation) {
  // Families over the same objects share one discovery.
  std::map<series_over, std::vector<series_object>> objects;
  // Stands in for an empty variant list, so that a family without variants passes through the
  // inner loop once, with no extra label and "{v}" replaced by nothing.
  const std::vector<family_variant> single = {{nullptr, ""}};

  for (const default_family* row : all_families()) {
    const default_family& family = *row;
    auto found = objects.find(family.over);
    // An empty list is remembered too, so a discovery that failed is not repeated for the next
    // family of the same scrape.
    if (found == objects.end()) found = objects.emplace(family.over, objects_of(family.over, evaluation)).first;

    // Written before any value is known, so a family whose items all fail still appears with its
    // type and help.
    writer.family(family.name, family.type, family.help);
    for (const series_object& object : found->second) {
      std::string object_parameter;
      // Host keys have no object to fill in. Other names are turned into a key parameter first,
      // and an object whose name cannot be expressed as one is skipped for this family.
      if (family.over != series_over::host) {
        const std::optional<std::string> quoted = quoted_key_parameter(object.name);
        if (!quoted) continue;
        object_parameter = *quoted;
      }
      for (const family_variant& variant : family.variants.empty() ? single : family.variants) {
        // Starts from the template each time, as the replacements change the string. With the
        // parameter eth0, "net.if.in[{o},bytes]" becomes "net.if.in[eth0,bytes]".
        std::string key = family.key;
        replace_all(key, "{o}", object_parameter);
        replace_all(key, "{v}", variant.key_parameter);
        const std::optional<double> value = evaluation.number(key);
        if (!value) continue;  // left out; tarvos_item_up says why

        // A copy, because the object is shared by the other variants and by later families; adding
        // the variant label to the object itself would pile up labels.
        metric_labels labels = object.labels;
        if (family.variant_label != nullptr) labels.emplace_back(family.variant_label, variant.label_value);
        // A since_now family turns an age into a point in time: at clock 1000000.7 an uptime of
        // 400 gives 1000000 - 400 = 999600. Dropping the clock's fraction keeps the result whole
        // when the uptime is whole. The scale applies only to the other families, where 250 with a
        // scale of 0.01 is written as 2.5.
        writer.sample(family.name, labels,
                      family.since_now ? std::floor(seconds_since_epoch()) - *value : *value * family.scale);
      }
    }
  }
}

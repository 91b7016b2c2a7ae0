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
  std::string name;
  metric_labels labels;
};

// Drive types whose sizes mean something (not proc, sysfs and other pseudo file systems).
bool is_storage_drive_type(const std::string& type) {
  return type == "fixed" || type == "ramdisk" || type == "remote";
}

// The objects of a discovery item: one per element of its "data" array, named by
// `name_macro`, with `labels` (label name, macro) read from the same element.
std::vector<series_object> discovered_objects(scrape_evaluation& evaluation, const char* key, const char* name_macro,
                                              const std::vector<std::pair<const char*, const char*>>& labels,
                                              bool storage_only) {
  std::vector<series_object> objects;
  const std::optional<std::string> json = evaluation.text(key);
  trv_json_range root;
  trv_json_range data;
  if (!json || trv_json_parse_text(json->c_str(), root) != SUCCEED ||
      trv_json_enter_by_name(root, "data", data) != SUCCEED) {
    return objects;
  }
  char value[1024];
  for (const char* p = trv_json_next_element(data, nullptr); p != nullptr; p = trv_json_next_element(data, p)) {
    trv_json_range element;
    if (trv_json_enter(p, element) != SUCCEED) continue;
    if (storage_only && (trv_json_value_of(element, "{#FSDRIVETYPE}", value, sizeof(value)) != SUCCEED ||
                         !is_storage_drive_type(value))) {
      continue;
    }
    if (trv_json_value_of(element, name_macro, value, sizeof(value)) != SUCCEED) continue;
    series_object object{value, {}};
    for (const auto& [label, macro] : labels) {
      if (trv_json_value_of(element, macro, value, sizeof(value)) != SUCCEED) value[0] = '\0';
      object.labels.emplace_back(label, value);
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

std::vector<series_object> processor_objects(scrape_evaluation& evaluation) {
  std::vector<series_object> objects;
  const std::optional<double> count = evaluation.number("system.cpu.num[online]");
  for (int cpu = 0; count && cpu < static_cast<int>(*count) && cpu < 4096; ++cpu) {
    objects.push_back({std::to_string(cpu), {{"cpu", std::to_string(cpu)}}});
  }
  return objects;
}

std::vector<series_object> objects_of(series_over over, scrape_evaluation& evaluation) {
  switch (over) {
    case series_over::host:
      return {series_object{}};
    case series_over::processors:
      return processor_objects(evaluation);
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

void replace_all(std::string& text, const char* placeholder, const std::string& value) {
  const std::string mark = placeholder;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> default_set_family_names() {
  std::vector<std::string> names;
  for (const default_family& family : platform_default_families()) names.emplace_back(family.name);
  for (const char* name : agent_family_names()) names.emplace_back(name);
  return names;
}

void write_default_set(exposition_writer& writer, scrape_evaluation& evaluation) {
  // Families over the same objects share one discovery.
  std::map<series_over, std::vector<series_object>> objects;
  const std::vector<family_variant> single = {{nullptr, ""}};

  for (const default_family& family : platform_default_families()) {
    auto found = objects.find(family.over);
    if (found == objects.end()) found = objects.emplace(family.over, objects_of(family.over, evaluation)).first;

    writer.family(family.name, family.type, family.help);
    for (const series_object& object : found->second) {
      std::string object_parameter;
      if (family.over != series_over::host) {
        const std::optional<std::string> quoted = quoted_key_parameter(object.name);
        if (!quoted) continue;
        object_parameter = *quoted;
      }
      for (const family_variant& variant : family.variants.empty() ? single : family.variants) {
        std::string key = family.key;
        replace_all(key, "{o}", object_parameter);
        replace_all(key, "{v}", variant.key_parameter);
        const std::optional<double> value = evaluation.number(key);
        if (!value) continue;  // left out; tarvos_item_up says why

        metric_labels labels = object.labels;
        if (family.variant_label != nullptr) labels.emplace_back(family.variant_label, variant.label_value);
        writer.sample(family.name, labels, family.since_now ? std::floor(seconds_since_epoch()) - *value : *value * family.scale);
      }
    }
  }
}

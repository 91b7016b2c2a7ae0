// The default set: the host's core figures (processors, load, memory, swap, file
// systems, interfaces, uptime, processes, services) as metric families built from
// the agent's own item keys. Each platform lists its families (linux/, win32/).
#pragma once

#include <string>
#include <vector>

#include "exposition.h"
#include "item_evaluation.h"

// What one family's series repeat over; each object adds its labels.
enum class series_over {
  host,          // one series
  processors,    // label cpu: "0" to the processor count less one
  file_systems,  // labels mountpoint and fstype, from vfs.fs.discovery
  interfaces,    // label device, from net.if.discovery
  services,      // label name, from service.discovery
};

// One series per object, or one per variant with the variant's label value.
struct family_variant {
  const char* label_value;
  const char* key_parameter;
};

struct default_family {
  const char* name = nullptr;
  const char* type = nullptr;  // "gauge" or "counter"
  const char* help = nullptr;
  series_over over = series_over::host;
  // The item key: "{o}" stands for the object's name as a quoted parameter, "{v}"
  // for the variant's key parameter.
  const char* key = nullptr;
  const char* variant_label = nullptr;  // nullptr: no variants
  std::vector<family_variant> variants;
  double scale = 1;        // from the key's unit to the base unit (percent to ratio: 0.01)
  bool since_now = false;  // the value is the time now less the key's seconds (boot time)

  // A family whose one series per object is the value of `key`.
  static default_family of(const char* name, const char* type, const char* help, series_over over, const char* key) {
    default_family family;
    family.name = name;
    family.type = type;
    family.help = help;
    family.over = over;
    family.key = key;
    return family;
  }
  // One series per variant, labelled `label`, each scaled to the base unit.
  default_family varied_by(const char* label, std::vector<family_variant> list, double to_base_unit) const {
    default_family family = *this;
    family.variant_label = label;
    family.variants = std::move(list);
    family.scale = to_base_unit;
    return family;
  }
  // The value is the time now less the key's seconds.
  default_family counted_back_from_now() const {
    default_family family = *this;
    family.since_now = true;
    return family;
  }
};

// This platform's own families (processors, load, services), written first; the
// families every platform shares follow them.
const std::vector<default_family>& platform_default_families();

// The names of every family of the default set (platform and agent families).
std::vector<std::string> default_set_family_names();

// Evaluates and writes the platform families.
void write_default_set(exposition_writer& writer, scrape_evaluation& evaluation);

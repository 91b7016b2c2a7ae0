// Aliases: whole item keys replaced by other keys before evaluation.
#include <cstdlib>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/sysinfo.h"

namespace {

constexpr size_t kMaxAliasNameLength = 118;

struct alias {
  std::string name;
  std::string value;
};

// Newest first, as lookups and the print option see them.
std::vector<alias>& alias_list() {
  static std::vector<alias> list;
  return list;
}

}  // namespace

void define_alias(const char* name, const char* value) {
  std::string stored_name(name);
  if (stored_name.size() > kMaxAliasNameLength) stored_name.resize(kMaxAliasNameLength);

  for (const alias& existing : alias_list()) {
    if (existing.name == stored_name) {
      write_log(LEVEL_CRITICAL, "failed to add Alias \"%s\": duplicate name", name);
      exit(EXIT_FAILURE);
    }
  }
  alias_list().insert(alias_list().begin(), alias{stored_name, value});
  write_log(LEVEL_DEBUG, "Alias added: \"%s\" -> \"%s\"", stored_name.c_str(), value);
}

const char* alias_lookup(const char* key) {
  for (const alias& entry : alias_list()) {
    if (entry.name == key) return entry.value.c_str();
  }
  return key;
}

void free_aliases() { alias_list().clear(); }

void print_aliases() {
  for (const alias& entry : alias_list()) print_item(entry.name.c_str());
}

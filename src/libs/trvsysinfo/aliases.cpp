// Aliases: whole item keys replaced by other keys before evaluation.
#include <cstdlib>
#include <string>
#include <unordered_map>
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

// In the order defined (the print option shows them newest first), with an index by
// name: every evaluation of an active or passive key looks its key up here, so the
// cost must not grow with the number of aliases.
struct alias_table {
  std::vector<alias> list;
  std::unordered_map<std::string, size_t> by_name;
};

alias_table& aliases() {
  static alias_table table;
  return table;
}

}  // namespace

void define_alias(const char* name, const char* value) {
  std::string stored_name(name);
  if (stored_name.size() > kMaxAliasNameLength) stored_name.resize(kMaxAliasNameLength);

  alias_table& table = aliases();
  if (table.by_name.count(stored_name) != 0) {
    write_log(LEVEL_CRITICAL, "failed to add Alias \"%s\": duplicate name", name);
    exit(EXIT_FAILURE);
  }
  table.by_name.emplace(stored_name, table.list.size());
  table.list.push_back(alias{stored_name, value});
  write_log(LEVEL_DEBUG, "Alias added: \"%s\" -> \"%s\"", stored_name.c_str(), value);
}

const char* alias_lookup(const char* key) {
  const alias_table& table = aliases();
  if (table.list.empty()) return key;
  const auto found = table.by_name.find(key);
  return found != table.by_name.end() ? table.list[found->second].value.c_str() : key;
}

void free_aliases() {
  aliases().list.clear();
  aliases().by_name.clear();
}

void print_aliases() {
  const std::vector<alias>& list = aliases().list;
  for (auto entry = list.rbegin(); entry != list.rend(); ++entry) print_item(entry->name.c_str());
}

/*
 * Takes a counter path apart into its elements and puts elements together into a path again. Both
 * work on the text alone, without asking the counter source, so a path that splits cleanly may
 * still name no existing counter. Joining leaves out empty parts and an instance index of 0, so
 * "\Process(a#0)\X" comes back as "\Process(a)\X".
 */
#include "trv/counter_path.h"

#include <cstdlib>

bool split_counter_path(const std::string& path, counter_path_elements& elements) {
  elements = counter_path_elements{};
  size_t pos = 0;
  if (path.compare(0, 2, "\\\\") == 0) {
    const size_t end = path.find('\\', 2);
    if (end == std::string::npos || end == 2) return false;
    elements.machine = path.substr(2, end - 2);
    pos = end;
  }
  if (pos >= path.size() || path[pos] != '\\') return false;
  // The last backslash starts the counter, so an instance may hold backslashes of its own but a
  // counter name cannot.
  const size_t counter_sep = path.rfind('\\');
  if (counter_sep == pos) return false;
  std::string object = path.substr(pos + 1, counter_sep - pos - 1);
  elements.counter = path.substr(counter_sep + 1);
  if (object.empty() || elements.counter.empty()) return false;
  if (const size_t open = object.find('('); open != std::string::npos) {
    if (object.back() != ')') return false;
    std::string instance = object.substr(open + 1, object.size() - open - 2);
    object.resize(open);
    // The parent ends at the first slash and the index starts at the last "#": "(p/a#b#2)" gives
    // parent "p", instance "a#b", index 2.
    if (const size_t slash = instance.find('/'); slash != std::string::npos) {
      elements.parent_instance = instance.substr(0, slash);
      instance.erase(0, slash + 1);
    }
    if (const size_t hash = instance.rfind('#'); hash != std::string::npos) {
      elements.instance_index = static_cast<uint32_t>(strtoul(instance.c_str() + hash + 1, nullptr, 10));
      instance.resize(hash);
    }
    elements.instance = instance;
  }
  elements.object = object;
  return !object.empty();
}

std::string join_counter_path(const counter_path_elements& elements) {
  std::string path;
  if (!elements.machine.empty()) path += "\\\\" + elements.machine;
  path += "\\" + elements.object;
  if (!elements.instance.empty()) {
    path += "(";
    if (!elements.parent_instance.empty()) path += elements.parent_instance + "/";
    path += elements.instance;
    if (elements.instance_index != 0) path += "#" + std::to_string(elements.instance_index);
    path += ")";
  }
  path += "\\" + elements.counter;
  return path;
}

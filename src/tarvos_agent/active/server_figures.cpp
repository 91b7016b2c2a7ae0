// One record of figures per active server, found by its address.
#include "server_figures.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

server_value_figures& server_figures(const char* server, uint16_t port) {
  // Never destroyed: threads may still count while the process ends.
  static std::mutex& lock = *new std::mutex;
  static auto& records = *new std::map<std::pair<std::string, uint16_t>, server_value_figures>;
  std::lock_guard<std::mutex> guard(lock);
  return records[{server, port}];
}

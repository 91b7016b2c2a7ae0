// The items evaluated together in one pass (the due items of one active-check run,
// one scrape of the metrics endpoint) may share what they read of the system: the
// first item that reads a table keeps it for the others of the pass, so that a
// hundred interface items read the interface tables once and not a hundred times.
// A pass belongs to the thread that opened it; outside a pass, and on any other
// thread, every item reads afresh.
#pragma once

#include <map>
#include <memory>

class item_pass {
 public:
  item_pass();
  ~item_pass();
  item_pass(const item_pass&) = delete;
  item_pass& operator=(const item_pass&) = delete;

  // The pass open on this thread, or nullptr.
  static item_pass* current();

  // What an item of this pass kept under `slot` (the address of a static of the
  // code that keeps it), or nullptr.
  std::shared_ptr<const void> kept(const void* slot) const;
  void keep(const void* slot, std::shared_ptr<const void> value);

 private:
  item_pass* outer_;
  std::map<const void*, std::shared_ptr<const void>> kept_;
};

// Reads `value` with `read` (false: the reading failed) once per pass: the first item
// of the pass that asks reads it, the others get a copy. A failed reading is not
// kept. Outside a pass every call reads.
template <class T, class Read>
bool read_once_per_pass(const void* slot, T& value, Read&& read) {
  item_pass* pass = item_pass::current();
  if (pass == nullptr) return read(value);
  if (std::shared_ptr<const void> kept = pass->kept(slot)) {
    value = *static_cast<const T*>(kept.get());
    return true;
  }
  if (!read(value)) return false;
  pass->keep(slot, std::make_shared<const T>(value));
  return true;
}

// What the items of the pass build up together (for example what they found out of
// each file system so far), made empty by the first item that asks for it; nullptr
// outside a pass. Only the pass's own thread uses it.
template <class T>
T* pass_state(const void* slot) {
  item_pass* pass = item_pass::current();
  if (pass == nullptr) return nullptr;
  if (std::shared_ptr<const void> kept = pass->kept(slot)) return const_cast<T*>(static_cast<const T*>(kept.get()));
  auto fresh = std::make_shared<T>();
  T* state = fresh.get();
  pass->keep(slot, std::move(fresh));
  return state;
}

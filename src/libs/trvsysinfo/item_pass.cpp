/*
 * Makes a thread's newest pass reachable through current() and puts the outer one back when it
 * ends, so nested passes must end in reverse order, on their own thread.
 */
#include "trv/item_pass.h"

namespace {

thread_local item_pass* g_current = nullptr;

}  // namespace

item_pass::item_pass() : outer_(g_current) { g_current = this; }

item_pass::~item_pass() { g_current = outer_; }

item_pass* item_pass::current() { return g_current; }

std::shared_ptr<const void> item_pass::kept(const void* slot) const {
  const auto found = kept_.find(slot);
  return found == kept_.end() ? nullptr : found->second;
}

void item_pass::keep(const void* slot, std::shared_ptr<const void> value) { kept_[slot] = std::move(value); }

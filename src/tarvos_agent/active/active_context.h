// Everything an active-check thread owns: its server, its item list, the server's
// global regular expressions and its value buffer. No two threads share any of it.
#pragma once

#include <cstdint>
#include <string>

#include "active_item.h"
#include "trv/common.h"
#include "trv/regexp.h"
#include "value_buffer.h"

struct active_check_context {
  std::string host;  // the server of this thread's ServerActive entry
  uint16_t port = 0;
  active_item_list items;
  regexp_list regexps;
  value_buffer buffer;
  int last_refresh_result = SUCCEED;
};

// Allocates the value buffer on the first call; empties the item and expression lists.
void init_active_metrics(active_check_context& context);
// Frees the expressions and the item list.
void free_active_metrics(active_check_context& context);

// Requests the item list from the server and applies it.
int refresh_active_checks(active_check_context& context);
// Applies one list reply; the server only appears in messages.
int parse_list_of_checks(active_check_context& context, const char* text);
// The "active checks" request of this agent.
void build_list_request(trv_json_doc& doc);

// Runs every item that is due once.
void process_active_checks(active_check_context& context);

// Moves the whole schedule by delta seconds (the clock was set back).
void shift_schedule(active_check_context& context, int delta);

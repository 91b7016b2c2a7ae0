// The record filters of eventlog_ext items: every record of a named set of global
// regular expressions of the include or exclude type holds four expressions (message,
// severity, source, event identifier) separated by the record's delimiter; a record
// is sent when the include filters let it in and no exclude filter takes it out.
#pragma once

#include <string>
#include <vector>

#include "trv/regexp.h"

struct eventlog_ext_filter {
  int type = 0;  // TRV_EXPR_EVENT_INCLUDE, TRV_EXPR_EVENT_EXCLUDE; others have no effect
  std::string pattern;
  std::string severity;
  std::string source;
  std::string logeventid;
  int res = 0;  // 1 when the current record matched all four fields
  unsigned char case_sensitive = TRV_MATCH_CASE;
};

// Cuts text at the delimiter into the fields from `level` (0 to 3) on: each one
// without trailing TABs and then without leading spaces and TABs; fields the text
// does not reach are empty. A NUL delimiter leaves the text whole.
void decode_filter(const char* text, std::string* fields[4], char delimiter, int level);

// The filter of one global regular expression record.
void parse_eventlog_ext_filter(const global_regexp& record, eventlog_ext_filter& filter);

// The filters of "@name" (none for any other pattern), include filters first.
void construct_eventlog_ext_filters(const regexp_list& regexps, const std::string& pattern,
                                    std::vector<eventlog_ext_filter>& filters);

// True when a record is to be sent: always without filters; otherwise when the
// combination of the include and exclude results is not 0.
bool eventlog_ext_filters_pass(std::vector<eventlog_ext_filter>& filters, const regexp_list& regexps,
                               const char* message, const char* severity, const char* source, const char* eventid);

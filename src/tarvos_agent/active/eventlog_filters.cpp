/*
 * Turns the named include and exclude records of the global regular expressions into filters and
 * judges event records by them. construct_eventlog_ext_filters comes first and sets the order that
 * the judging depends on; it has each record's text cut into four fields by
 * parse_eventlog_ext_filter and decode_filter. eventlog_ext_filters_pass then goes through the
 * finished list for one event record at a time and leaves each filter's own result in res.
 */
#include "eventlog_filters.h"

#include <algorithm>
#include <cstring>

#include "trv/common.h"
#include "trv/log.h"

namespace {

constexpr int kFieldCount = 4;

// Spaces at the end stay part of the expression: " disk \t" becomes "disk ".
std::string trimmed_field(std::string text) {
  const size_t end = text.find_last_not_of('\t');
  text.erase(end == std::string::npos ? 0 : end + 1);
  const size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

// With "|" as delimiter, "disk|Warning||7" gives "disk", "Warning", an empty source and "7". Text
// after a fourth delimiter is dropped, because the loop ends once the last field is filled. Fields
// below level are not touched.
void decode_filter(const char* text, std::string* fields[4], char delimiter, int level) {
  std::string rest = text != nullptr ? text : "";
  for (; level < kFieldCount; level++) {
    if (rest.empty()) {
      fields[level]->clear();
      continue;
    }
    const size_t at = delimiter == '\0' ? std::string::npos : rest.find(delimiter);
    *fields[level] = trimmed_field(rest.substr(0, at));
    write_log(LEVEL_DEBUG, "%s() string: %s, level = %d, filter = %s", __func__, rest.c_str(), level + 1,
              fields[level]->c_str());
    rest = at == std::string::npos ? std::string() : rest.substr(at + 1);
  }
}

void parse_eventlog_ext_filter(const global_regexp& record, eventlog_ext_filter& filter) {
  filter.type = record.expression_type;
  filter.case_sensitive = record.case_sensitive;
  std::string* fields[kFieldCount] = {&filter.pattern, &filter.severity, &filter.source, &filter.logeventid};
  if (record.expression_type == TRV_EXPR_EVENT_INCLUDE || record.expression_type == TRV_EXPR_EVENT_EXCLUDE) {
    write_log(LEVEL_DEBUG, "%s(): About to decode for expression: %s", __func__, record.expression.c_str());
    decode_filter(record.expression.c_str(), fields, record.exp_delimiter, 0);
  } else {
    // Other types get empty fields. Their entry stays in the list but does not enter the combined
    // result.
    for (std::string* field : fields) field->clear();
  }
}

void construct_eventlog_ext_filters(const regexp_list& regexps, const std::string& pattern,
                                    std::vector<eventlog_ext_filter>& filters) {
  write_log(LEVEL_DEBUG, "%s(): constructing filter for pattern -> %s", __func__, pattern.c_str());
  filters.clear();
  if (pattern.empty() || pattern[0] != '@') return;
  const char* name = pattern.c_str() + 1;
  for (const global_regexp& record : regexps) {
    if (record.name != name) continue;
    eventlog_ext_filter filter;
    parse_eventlog_ext_filter(record, filter);
    filters.push_back(std::move(filter));
  }
  // The result depends on this order: an include handled after an exclude would OR a record back
  // in that the exclude had taken out.
  std::stable_sort(filters.begin(), filters.end(),
                   [](const eventlog_ext_filter& a, const eventlog_ext_filter& b) { return a.type < b.type; });
  write_log(LEVEL_DEBUG, "%s(): Obtained for pattern: %s, the following filters:", __func__, pattern.c_str());
  for (size_t i = 0; i < filters.size(); i++) {
    write_log(LEVEL_DEBUG, "%s(): el_ext_filters[%d].pattern = %s, severity = %s, source = %s, logeventid = %s",
              __func__, static_cast<int>(i), filters[i].pattern.c_str(), filters[i].severity.c_str(),
              filters[i].source.c_str(), filters[i].logeventid.c_str());
  }
}

bool eventlog_ext_filters_pass(std::vector<eventlog_ext_filter>& filters, const regexp_list& regexps,
                               const char* message, const char* severity, const char* source, const char* eventid) {
  if (filters.empty()) return true;
  // -1 means that no include or exclude has counted yet. Includes giving 0 and 1 combine to 1, and
  // a matching exclude then turns that to 0. With excludes only, -1 & 1 is 1 and -1 & 0 is 0, so a
  // record passes unless one of them matches.
  int combined = -1;
  for (size_t i = 0; i < filters.size(); i++) {
    eventlog_ext_filter& filter = filters[i];
    const int sensitive = filter.case_sensitive;
    filter.res = regexp_list_match(regexps, message, filter.pattern.c_str(), sensitive) == SUCCEED &&
                         regexp_list_match(regexps, severity, filter.severity.c_str(), sensitive) == SUCCEED &&
                         regexp_list_match(regexps, source, filter.source.c_str(), sensitive) == SUCCEED &&
                         regexp_list_match(regexps, eventid, filter.logeventid.c_str(), sensitive) == SUCCEED
                     ? 1
                     : 0;
    if (filter.type == TRV_EXPR_EVENT_INCLUDE)
      combined = combined == -1 ? filter.res : (combined | filter.res);
    else if (filter.type == TRV_EXPR_EVENT_EXCLUDE)
      combined = combined & (filter.res ? 0 : 1);
    write_log(LEVEL_DEBUG, "el_ext_filters[%d].type = %d, el_ext_filters[%d].res = %d, combined_result = %d",
              static_cast<int>(i), filter.type, static_cast<int>(i), filter.res, combined);
  }
  return combined != 0;
}

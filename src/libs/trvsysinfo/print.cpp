// The -p and -t output: one line per key with every kind of its value.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "registry.h"
#include "trv/common.h"
#include "trv/sysinfo.h"

namespace {
constexpr int kKeyColumn = 45;
}

void print_item(const char* key) {
  printf("%s", key);
  const int length = static_cast<int>(strlen(key));
  // Pads a single blank to the rest of the column: a key of 10 characters gets 35 blanks. A key of
  // 45 or more gets none, but each value below begins with its own blank.
  if (length > 0 && length < kKeyColumn) printf("%-*s", kKeyColumn - length, " ");

  item_result result;
  if (evaluate_item(key, EVAL_WITH_ALIAS, result) != SUCCEED) {
    if (const std::string* message = result_message(result)) {
      printf(" [m|" "TRV_NOTSUPPORTED" "] [%s]", message->c_str());
    } else {
      printf(" [m|" "TRV_NOTSUPPORTED" "]");
    }
  } else {
    // `kinds` is a set of bits, so one result can print several values on the line.
    if (result.kinds & RESULT_UINT64) printf(" [u|%" PRIu64 "]", result.uint_value);
    if (result.kinds & RESULT_DOUBLE) printf(" [d|%lf]", result.double_value);
    if (result.kinds & RESULT_STRING) printf(" [s|%s]", result.string_value.c_str());
    if (result.kinds & RESULT_TEXT) printf(" [t|%s]", result.text_value.c_str());
    if (result.kinds & RESULT_MESSAGE) printf(" [m|%s]", result.message.c_str());
  }
  printf("\n");
  // Pushes the line out before the next item is evaluated, which may take a while.
  fflush(stdout);
}

void print_all_items() {
  for (const metric& row : registered_metrics()) {
    if (row.key == "__UserPerfCounter") continue;
    std::string key = row.key;
    // A test parameter turns the key into key[parameter]; user parameters are printed under the
    // bare key.
    if (row.test_param.has_value() && !(row.flags & METRIC_USER_PARAMETER)) key += "[" + *row.test_param + "]";
    print_item(key.c_str());
  }
  print_aliases();
}

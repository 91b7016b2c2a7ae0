// The validator, the locator and the builder on arbitrary bytes. The locator is
// also run on texts that were never validated: it must stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/json.h"

namespace {

constexpr size_t kMaxContainers = 256;
constexpr size_t kMaxSteps = 4096;

void check(bool condition) {
  if (!condition) std::abort();
}

// Walks a container and everything inside it, as a reader of replies would.
void walk(const trv_json_range& root, const char* text_end) {
  std::vector<trv_json_range> pending{root};
  size_t steps = 0, containers = 0;
  char buffer[64];
  while (!pending.empty() && steps < kMaxSteps) {
    const trv_json_range range = pending.back();
    pending.pop_back();
    check(range.start < range.end && range.end < text_end);

    for (const char* p = trv_json_next_element(range, nullptr); p != nullptr && steps < kMaxSteps;
         p = trv_json_next_element(range, p), ++steps) {
      check(p > range.start && p < range.end);
      bool is_null = false;
      if (const char* after = trv_json_read_value(p, buffer, sizeof(buffer), &is_null); after != nullptr)
        check(after > p && after <= text_end);
      if (const char* value = trv_json_next_name(range, p, buffer, sizeof(buffer))) check(value <= text_end);
      trv_json_range inner;
      if (trv_json_enter(p, inner) == SUCCEED && containers++ < kMaxContainers) pending.push_back(inner);
    }
    (void)trv_json_find_name(range, "data");
    (void)trv_json_value_of(range, "response", buffer, sizeof(buffer));
  }
}

// Names and values from the input go into a document, which must validate and
// give every value back unchanged.
void round_trip(const std::string& input) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t cut; (cut = input.find('\0', start)) != std::string::npos && pieces.size() < 32; start = cut + 1)
    pieces.push_back(input.substr(start, cut - start));
  if (pieces.size() < 32) pieces.push_back(input.substr(start));

  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_open_array(doc, "list");
  for (const std::string& piece : pieces) trv_json_put_string(doc, nullptr, piece.c_str(), TRV_JSON_STRING);
  trv_json_end(doc);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string name = std::to_string(i) + ":" + pieces[i];
    trv_json_put_string(doc, name.c_str(), pieces[i].c_str(), TRV_JSON_STRING);
  }

  trv_json_range range;
  check(trv_json_parse_text(doc.text, range) == SUCCEED);
  check(range.end == doc.text + doc.length - 1);
  std::vector<char> value(input.size() + 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string name = std::to_string(i) + ":" + pieces[i];
    check(trv_json_value_of(range, name.c_str(), value.data(), value.size()) == SUCCEED);
    check(pieces[i] == value.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();
  const char* text_end = text + std::strlen(text);

  trv_json_range range;
  if (trv_json_parse_text(text, range) == SUCCEED) {
    check(*range.start == '{' && *range.end == '}');
    walk(range, text_end);
  }
  check(std::strlen(trv_json_error()) <= 254);

  // Unvalidated text: enter at the first few brackets found.
  int entered = 0;
  for (const char* p = text; *p != '\0' && entered < 4; ++p) {
    if (*p != '{' && *p != '[') continue;
    ++entered;
    trv_json_range unchecked;
    if (trv_json_enter(p, unchecked) == SUCCEED) walk(unchecked, text_end);
  }

  round_trip(input);
  return 0;
}

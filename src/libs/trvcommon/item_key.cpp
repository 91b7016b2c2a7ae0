#include "trv/item_key.h"

#include <climits>
#include <cstring>

#include "trv/common.h"

bool is_key_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

namespace {

// Characters the parameter walks of this thread have stepped over (the cost guard).
thread_local size_t t_scan_steps = 0;

enum class ScanState { kBetween, kQuoted, kUnquoted };

const char* skip_spaces(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// After a closing quote or a closing bracket only spaces may stand before a comma,
// the end of the list, or (inside an array) the enclosing array's "]".
bool valid_after_closing(const char* p, int depth) {
  p = skip_spaces(p);
  return *p == ',' || *p == '\0' || (depth > 0 && *p == ']');
}

// One left-to-right walk over a parameter list. `wanted` is the 1-based number of the
// parameter whose characters are handed to `emit` (0: none, the walk counts them all).
// emit(index, c) gets the 1-based number of the parameter the character belongs to and
// returns false when it cannot take the character. The walk stops early once
// it has passed the wanted parameter. Returns the parameter count seen, or 0 on error.
// With `wanted` -1 the characters of every parameter are handed over.
template <class Emit>
int walk_params(const char* list, int wanted, Emit&& emit) {
  ScanState state = ScanState::kBetween;
  int depth = 0;
  int index = 1;
  const char* p = list;
  const char* const start = list;

  while (*p != '\0') {
    if (wanted > 0 && index > wanted) break;
    const bool copying = wanted < 0 || index == wanted;
    const char c = *p;

    switch (state) {
      case ScanState::kBetween:
        if (c == ' ') {
          ++p;
        } else if (c == '"') {
          if (copying && depth > 0 && !emit(index, c)) return 0;
          state = ScanState::kQuoted;
          ++p;
        } else if (c == ',') {
          if (depth == 0) {
            ++index;
          } else if (copying && !emit(index, c)) {
            return 0;
          }
          ++p;
        } else if (c == '[') {
          if (copying && depth > 0 && !emit(index, c)) return 0;
          ++depth;
          ++p;
        } else if (c == ']' && depth > 0) {
          if (copying && depth > 1 && !emit(index, c)) return 0;
          --depth;
          ++p;
          if (!valid_after_closing(p, depth)) return 0;
        } else {
          if (copying && !emit(index, c)) return 0;
          state = ScanState::kUnquoted;
          ++p;
        }
        break;

      case ScanState::kQuoted:
        if (c == '"') {
          if (copying && depth > 0 && !emit(index, c)) return 0;
          ++p;
          if (!valid_after_closing(p, depth)) return 0;
          state = ScanState::kBetween;
        } else if (c == '\\' && p[1] == '"') {
          if (copying && depth > 0 && !emit(index, '\\')) return 0;
          if (copying && !emit(index, '"')) return 0;
          p += 2;
        } else {
          if (copying && !emit(index, c)) return 0;
          ++p;
        }
        break;

      case ScanState::kUnquoted:
        if (c == ',' || (c == ']' && depth > 0)) {
          state = ScanState::kBetween;  // handled again between parameters
        } else {
          if (copying && !emit(index, c)) return 0;
          ++p;
        }
        break;
    }
  }

  t_scan_steps += static_cast<size_t>(p - start);
  // Stopping past the wanted parameter always happens between parameters at depth 0.
  if (state == ScanState::kQuoted || depth > 0) return 0;
  return index;
}

}  // namespace

int count_item_params(const char* list) {
  if (list == nullptr) return 0;
  return walk_params(list, 0, [](int, char) { return true; });
}

int copy_param(const char* list, int n, char* buf, size_t size) {
  if (size == 0 || list == nullptr || n < 1) return FAIL;
  size_t used = 0;
  auto emit = [&](int, char c) {
    if (used + 1 >= size) return false;  // keep room for the terminating zero
    buf[used++] = c;
    return true;
  };
  const int seen = walk_params(list, n, emit);
  buf[used] = '\0';
  if (seen == 0 || seen < n) return FAIL;
  return SUCCEED;
}

int param_length(const char* list, int n, size_t* length) {
  if (list == nullptr || n < 1) return FAIL;
  size_t counted = 0;
  const int seen = walk_params(list, n, [&](int, char) {
    ++counted;
    return true;
  });
  if (seen == 0 || seen < n) return FAIL;
  *length = counted;
  return SUCCEED;
}

bool dup_param(const char* list, int n, std::string& value) {
  size_t length = 0;
  if (param_length(list, n, &length) != SUCCEED) return false;
  std::string buffer(length + 1, '\0');
  if (copy_param(list, n, buffer.data(), buffer.size()) != SUCCEED) return false;
  buffer.resize(length);
  value = std::move(buffer);
  return true;
}

size_t item_key_scan_steps() { return t_scan_steps; }

int split_item_key(const char* key, item_request& request) {
  if (key == nullptr || !is_key_name_char(*key)) return FAIL;
  const size_t total = strnlen(key, TRV_ITEM_KEY_MAX_LEN + 1);
  if (total > TRV_ITEM_KEY_MAX_LEN) return FAIL;
  const char* p = key;
  while (is_key_name_char(*p)) ++p;

  item_request parsed;
  parsed.key.assign(key, static_cast<size_t>(p - key));

  if (*p != '\0') {
    if (*p != '[' || key[total - 1] != ']' || p == key + total - 1) return FAIL;
    const std::string list(p + 1, key + total - 1);
    // One walk hands every character to the parameter it belongs to: the cost stays
    // linear in the length of the key, however many parameters it has.
    std::vector<std::string>& params = parsed.params;
    const int count = walk_params(list.c_str(), -1, [&](int index, char c) {
      while (params.size() < static_cast<size_t>(index)) params.emplace_back();
      params.back() += c;
      return true;
    });
    if (count == 0) return FAIL;
    params.resize(static_cast<size_t>(count));  // parameters without characters are empty
  }

  request = std::move(parsed);
  return SUCCEED;
}

int scan_item_key(const char** cursor) {
  const char* p = *cursor;
  while (is_key_name_char(*p)) ++p;
  if (p == *cursor) return FAIL;

  if (*p != '[') {
    *cursor = p;
    return SUCCEED;
  }
  ++p;
  if (*p == '\0') {
    *cursor = p;
    return FAIL;
  }

  ScanState state = ScanState::kBetween;
  int depth = 0;
  while (*p != '\0') {
    switch (state) {
      case ScanState::kBetween:
        if (*p == ',' || *p == ' ') {
          ++p;
        } else if (*p == '"') {
          state = ScanState::kQuoted;
          ++p;
        } else if (*p == '[') {
          ++depth;
          ++p;
        } else if (*p == ']' && depth == 0) {
          if (p[1] == '[') {  // another bracket group, as in k[a][b]
            p += 2;
          } else {
            *cursor = p + 1;
            return SUCCEED;
          }
        } else if (*p == ']') {
          --depth;
          p = skip_spaces(p + 1);
          if (depth == 0 && *p == ']') {
            *cursor = p + 1;
            return SUCCEED;
          }
          if (*p != ',' && !(*p == ']' && depth > 0)) {
            *cursor = p;
            return FAIL;
          }
        } else {
          state = ScanState::kUnquoted;
          ++p;
        }
        break;

      case ScanState::kQuoted:
        if (*p == '\\' && p[1] == '"') {
          p += 2;
        } else if (*p == '"') {
          p = skip_spaces(p + 1);
          if (depth == 0 && *p == ']') {
            if (p[1] == '[') {
              p += 2;
              state = ScanState::kBetween;
              break;
            }
            *cursor = p + 1;
            return SUCCEED;
          }
          if (*p == ',' || (*p == ']' && depth > 0)) {
            state = ScanState::kBetween;
            break;
          }
          *cursor = p;
          return FAIL;
        } else {
          ++p;
        }
        break;

      case ScanState::kUnquoted:
        if (*p == ',' || (*p == ']' && depth > 0) || (*p == ']' && p[1] == '[')) {
          state = ScanState::kBetween;
        } else if (*p == ']') {
          *cursor = p + 1;
          return SUCCEED;
        } else {
          ++p;
        }
        break;
    }
  }

  *cursor = p;
  return FAIL;
}

void release_item_request(item_request& request) {
  request.key.clear();
  request.params.clear();
}

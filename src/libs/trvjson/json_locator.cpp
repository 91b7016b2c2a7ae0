// The locator: finds containers, members and values inside a JSON text by scanning
// it. Every scan stops at the terminating zero, so even a text that was never
// validated cannot be read past its end.
#include <cstring>

#include "json_internal.h"
#include "trv/common.h"
#include "trv/json.h"

namespace {

// Skips a string starting at its opening quote; the position after the closing
// quote, or the terminating zero of an unterminated string.
const char* skip_string(const char* p) {
  for (++p; *p != '\0'; ++p) {
    if (*p == '"') return p + 1;
    if (*p == '\\' && p[1] != '\0') ++p;
  }
  return p;
}

// Decodes one string value at its opening quote, handing each byte to `put`.
// Returns the position after the closing quote, or nullptr for a broken string or
// when `put` refuses a byte.
template <typename Put>
const char* decode_string(const char* p, Put put) {
  for (++p;; ++p) {
    char c = *p;
    if (c == '\0') return nullptr;
    if (c == '"') return p + 1;
    if (c == '\\') {
      switch (*++p) {
        case '"': c = '"'; break;
        case '/': c = '/'; break;
        case '\\': c = '\\'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          int digits[4];
          for (int& digit : digits) {
            if ((digit = hex_digit_value(*++p)) < 0) return nullptr;
          }
          // Only the low byte of the code is kept, as one byte.
          c = static_cast<char>(digits[2] * 16 + digits[3]);
          if (c == '\0') continue;
          break;
        }
        default: return nullptr;
      }
    }
    if (!put(c)) return nullptr;
  }
}

// Decodes a string into a buffer; fails when the text and its zero do not fit.
const char* decode_string_into(const char* p, char* buf, size_t size) {
  if (size == 0) return nullptr;
  size_t used = 0;
  const char* after = decode_string(p, [&](char c) {
    if (used + 1 >= size) return false;
    buf[used++] = c;
    return true;
  });
  buf[after != nullptr ? used : 0] = '\0';
  return after;
}

// Compares a string value with a name without a buffer, whatever the length.
const char* string_equals(const char* p, const char* name, bool& equal) {
  const char* expected = name;
  bool same = true;
  const char* after = decode_string(p, [&](char c) {
    if (same && *expected == c)
      ++expected;
    else
      same = false;
    return true;
  });
  equal = same && *expected == '\0';
  return after;
}

// After a member name: blanks, ":" and blanks; the value's position or nullptr.
const char* skip_name_separator(const char* p) {
  p = skip_json_blanks(p);
  if (*p != ':') return nullptr;
  return skip_json_blanks(p + 1);
}

bool is_number_char(char c) { return is_ascii_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

int trv_json_enter(const char* p, trv_json_range& range) {
  const char open = *p;
  if (open == '{' || open == '[') {
    const char close = open == '{' ? '}' : ']';
    int level = 0;
    for (const char* q = p; *q != '\0';) {
      switch (*q) {
        case '"': q = skip_string(q); continue;
        case '{':
        case '[': ++level; break;
        case '}':
        case ']':
          if (--level == 0) {
            if (*q != close) break;
            range.start = p;
            range.end = q;
            return SUCCEED;
          }
          break;
      }
      if (level == 0) break;
      ++q;
    }
  }
  set_json_error("Can't open JSON object or array \"%.64s\"", p);
  return FAIL;
}

const char* trv_json_next_element(const trv_json_range& range, const char* pos) {
  if (pos == nullptr) {
    // An empty container, with or without blanks inside, has no elements.
    const char* first = skip_json_blanks(range.start + 1);
    return first < range.end ? first : nullptr;
  }

  int level = 0;
  for (const char* p = pos; p < range.end && *p != '\0';) {
    switch (*p) {
      case '"': p = skip_string(p); continue;
      case '{':
      case '[': ++level; break;
      case '}':
      case ']':
        if (level == 0) return nullptr;
        --level;
        break;
      case ',':
        if (level == 0) {
          const char* next = skip_json_blanks(p + 1);
          return next < range.end ? next : nullptr;
        }
        break;
    }
    ++p;
  }
  return nullptr;
}

const char* trv_json_next_name(const trv_json_range& range, const char* pos, char* name, size_t size) {
  const char* p = trv_json_next_element(range, pos);
  if (p == nullptr || *p != '"') return nullptr;
  if ((p = decode_string_into(p, name, size)) == nullptr) return nullptr;
  return skip_name_separator(p);
}

const char* trv_json_find_name(const trv_json_range& range, const char* name) {
  // Names are compared as they are decoded, so no member name is too long to skip.
  for (const char* p = trv_json_next_element(range, nullptr); p != nullptr; p = trv_json_next_element(range, p)) {
    if (*p != '"') break;
    bool equal = false;
    const char* after = string_equals(p, name, equal);
    if (after == nullptr) break;
    const char* value = skip_name_separator(after);
    if (value == nullptr) break;
    if (equal) return value;
    p = value;
  }
  set_json_error("Can't find pair with name \"%s\"", name);
  return nullptr;
}

int trv_json_kind(const char* p) {
  switch (*p) {
    case '"': return TRV_JSON_STRING;
    case '[': return TRV_JSON_ARRAY;
    case '{': return TRV_JSON_OBJECT;
    default:
      if (*p == '-' || is_ascii_digit(*p)) return TRV_JSON_NUMBER;
      if (std::strncmp(p, "null", 4) == 0) return TRV_JSON_NULL;
      set_json_error("Invalid type of JSON value \"%.64s\"", p);
      return TRV_JSON_UNKNOWN;
  }
}

const char* trv_json_read_value(const char* p, char* buf, size_t size, bool* is_null) {
  if (is_null != nullptr) *is_null = false;
  switch (trv_json_kind(p)) {
    case TRV_JSON_STRING: return decode_string_into(p, buf, size);
    case TRV_JSON_NUMBER: {
      size_t length = 0;
      while (is_number_char(p[length])) ++length;
      if (size != 0) {
        const size_t copied = length < size - 1 ? length : size - 1;
        std::memcpy(buf, p, copied);
        buf[copied] = '\0';
      }
      return p + length;
    }
    case TRV_JSON_NULL:
      if (size != 0) buf[0] = '\0';
      if (is_null != nullptr) *is_null = true;
      return p + 4;
    default: return nullptr;
  }
}

int trv_json_value_of(const trv_json_range& range, const char* name, char* buf, size_t size) {
  const char* p = trv_json_find_name(range, name);
  if (p == nullptr) return FAIL;
  return trv_json_read_value(p, buf, size, nullptr) != nullptr ? SUCCEED : FAIL;
}

int trv_json_enter_by_name(const trv_json_range& range, const char* name, trv_json_range& out) {
  const char* p = trv_json_find_name(range, name);
  if (p == nullptr) return FAIL;
  return trv_json_enter(p, out);
}

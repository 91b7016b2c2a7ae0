// The strict validator. It walks the text with an explicit stack of open brackets
// instead of recursing, so the depth of nesting is limited only by the text itself
// and never by the thread's stack.
#include <cstring>
#include <string>

#include "json_internal.h"
#include "trv/common.h"
#include "trv/json.h"

namespace {

// Longest part of the text quoted after " at: " (the error text is cut anyway).
constexpr int kQuotedRestLength = 254;

class json_validator {
 public:
  // The length of the object at `start`, or 0 with the reason in error().
  size_t validate_object(const char* start);
  const std::string& error() const { return error_; }

 private:
  enum class step { object_opened, array_opened, value_done };

  const char* fail(const char* message, const char* at);
  const char* parse_value(const char* p, step& next);
  const char* parse_member_name(const char* p);
  const char* parse_string(const char* p);
  const char* parse_number(const char* p);
  const char* parse_literal(const char* p);

  std::string open_brackets_;  // '{' or '[' per open container, innermost last
  std::string error_;
};

const char* json_validator::fail(const char* message, const char* at) {
  if (at != nullptr)
    error_ = trv_format("%s at: '%.*s'", message, kQuotedRestLength, at);
  else
    error_ = message;
  return nullptr;
}

size_t json_validator::validate_object(const char* start) {
  const char* p = start;
  if (*p != '{') {
    fail("invalid object format, expected opening character '{'", p);
    return 0;
  }
  open_brackets_.assign(1, '{');
  ++p;
  step next = step::object_opened;

  for (;;) {
    p = skip_json_blanks(p);
    switch (next) {
      case step::object_opened:
        if (*p == '}') {
          ++p;
          open_brackets_.pop_back();
          next = step::value_done;
          break;
        }
        if ((p = parse_member_name(p)) == nullptr || (p = parse_value(p, next)) == nullptr) return 0;
        break;

      case step::array_opened:
        if (*p == ']') {
          ++p;
          open_brackets_.pop_back();
          next = step::value_done;
          break;
        }
        if ((p = parse_value(p, next)) == nullptr) return 0;
        break;

      case step::value_done:
        if (open_brackets_.back() == '{') {
          if (*p == ',') {
            if ((p = parse_member_name(p + 1)) == nullptr || (p = parse_value(p, next)) == nullptr) return 0;
          } else if (*p == '}') {
            ++p;
            open_brackets_.pop_back();
          } else {
            fail("invalid object format, expected closing character '}'", p);
            return 0;
          }
        } else {
          if (*p == ',') {
            if ((p = parse_value(p + 1, next)) == nullptr) return 0;
          } else if (*p == ']') {
            ++p;
            open_brackets_.pop_back();
          } else {
            fail("invalid array format, expected closing character ']'", p);
            return 0;
          }
        }
        break;
    }
    if (open_brackets_.empty()) return static_cast<size_t>(p - start);
  }
}

// A name, blanks and the separator; the position just after the ":".
const char* json_validator::parse_member_name(const char* p) {
  p = skip_json_blanks(p);
  if (*p != '"') return fail("invalid object name", p);
  if ((p = parse_string(p)) == nullptr) return nullptr;
  p = skip_json_blanks(p);
  if (*p != ':') return fail("invalid object name/value separator", p);
  return p + 1;
}

// A scalar value is consumed whole; a container is opened and left to the main loop.
const char* json_validator::parse_value(const char* p, step& next) {
  p = skip_json_blanks(p);
  next = step::value_done;
  switch (*p) {
    case '\0': return fail("unexpected end of object value", nullptr);
    case '"': return parse_string(p);
    case '{':
      open_brackets_.push_back('{');
      next = step::object_opened;
      return p + 1;
    case '[':
      open_brackets_.push_back('[');
      next = step::array_opened;
      return p + 1;
    case 't':
    case 'f':
    case 'n': return parse_literal(p);
    default:
      if (*p == '-' || is_ascii_digit(*p)) return parse_number(p);
      return fail("invalid JSON object value starting character", p);
  }
}

const char* json_validator::parse_string(const char* p) {
  for (++p; *p != '"'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\0') return fail("unexpected end of string data", nullptr);
    if (c == '\\') {
      const char* escape = p++;
      switch (*p) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (hex_digit_value(*++p) < 0) return fail("invalid escape sequence in string", escape);
          }
          break;
        case '\0': return fail("invalid escape sequence in string", escape);
        default: return fail("invalid escape sequence in string data", escape);
      }
    } else if (c < 0x20 || c == 0x7f) {
      return fail("invalid control character in string data", p);
    }
  }
  return p + 1;
}

// Where a number has ended: the end of the text, a blank or a character that ends
// a value. An exponent cut off there is an unexpected end of the number.
bool ends_value(char c) { return c == '\0' || c == ',' || c == '}' || c == ']' || is_json_blank(c); }

const char* json_validator::parse_number(const char* start) {
  const char* p = start;
  if (*p == '-') ++p;

  const char* first_digit = p;
  while (is_ascii_digit(*p)) ++p;
  const size_t integer_digits = static_cast<size_t>(p - first_digit);
  if (integer_digits == 0 || (*first_digit == '0' && integer_digits > 1))
    return fail("invalid numeric value format", start);

  if (*p == '.') {
    ++p;
    while (is_ascii_digit(*p)) ++p;
  }

  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!is_ascii_digit(*p)) {
      if (ends_value(*p)) return fail("unexpected end of numeric value", nullptr);
      return fail("invalid power value of number in E notation", p);
    }
    while (is_ascii_digit(*p)) ++p;
  }
  return p;
}

const char* json_validator::parse_literal(const char* p) {
  for (const char* literal : {"true", "false", "null"}) {
    const size_t length = std::strlen(literal);
    if (std::strncmp(p, literal, length) == 0) return p + length;
  }
  return fail("invalid literal value", p);
}

}  // namespace

int trv_json_parse_text(const char* text, trv_json_range& range) {
  const char* start = skip_json_blanks(text);
  // An empty text is simply not a document; there is nothing worth reporting.
  if (*start == '\0') return FAIL;

  json_validator validator;
  size_t length = validator.validate_object(start);
  if (length != 0) {
    const char* rest = skip_json_blanks(start + length);
    if (*rest != '\0') {
      set_json_error("cannot parse as a valid JSON object: invalid character following JSON object at: '%.*s'",
                     kQuotedRestLength, rest);
      return FAIL;
    }
  } else {
    if (!validator.error().empty())
      set_json_error("cannot parse as a valid JSON object: %s", validator.error().c_str());
    else
      set_json_error("cannot parse as a valid JSON object \"%.64s\"", start);
    return FAIL;
  }

  range.start = start;
  range.end = start + length - 1;
  return SUCCEED;
}

// The result record and its conversions between kinds. A converted value is
// cached in the result with its kind bit set, so each conversion runs once.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "trv/common.h"
#include "trv/sysinfo.h"

// Clearing kinds is what makes the result empty, since readers test the bits before the fields.
// Pointers handed out earlier by the result_as functions must not be used after this.
void result_init(item_result& result) {
  result.uint_value = 0;
  result.double_value = 0;
  result.string_value.clear();
  result.text_value.clear();
  result.log_value.reset();
  result.message.clear();
  result.kinds = 0;
}

void result_release(item_result& result) { result_init(result); }

// Like the other setters, adds its own bit and leaves the other kinds in place, which lets a
// conversion sit beside its source. A result to be reused for a new value must therefore be
// initialised first, or conversions of the old value would still be returned.
void set_result_uint64(item_result& result, uint64_t value) {
  result.uint_value = value;
  result.kinds |= RESULT_UINT64;
}

void set_result_double(item_result& result, double value) {
  result.double_value = value;
  result.kinds |= RESULT_DOUBLE;
}

void set_result_string(item_result& result, std::string value) {
  result.string_value = std::move(value);
  result.kinds |= RESULT_STRING;
}

void set_result_text(item_result& result, std::string value) {
  result.text_value = std::move(value);
  result.kinds |= RESULT_TEXT;
}

void set_result_log(item_result& result, log_record value) {
  // Replaces and frees an earlier record, so a pointer from result_as_log ends here.
  result.log_value = std::make_unique<log_record>(std::move(value));
  result.kinds |= RESULT_LOG;
}

void set_result_message(item_result& result, std::string message) {
  result.message = std::move(message);
  result.kinds |= RESULT_MESSAGE;
}

namespace {

// These bounds are powers of two and so exact as doubles, whereas UINT64_MAX is not.
constexpr double kTwoPow63 = 9.223372036854776e18;
constexpr double kTwoPow64 = 1.8446744073709552e19;

// Numbers arrive with spaces and quotes around them, and sometimes a "+".
std::string trim_number(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '"')) --end;
  while (begin < end && (text[begin] == ' ' || text[begin] == '"' || text[begin] == '+')) ++begin;
  return text.substr(begin, end - begin);
}

bool parse_uint64_text(const std::string& raw, uint64_t& value) {
  std::string text = trim_number(raw);
  // Zeros are dropped only behind a point, so "10.00" becomes "10" while "100" keeps its zeros.
  // "1.50" becomes "1.5" and is refused below at the point: a fraction is not rounded.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text.empty()) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives UINT64_MAX, but for a digit 6 the limit drops to 1844674407370955160 and the text is
    // refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  value = number;
  return true;
}

// Optional spaces, optional sign, digits with an optional point (one digit at
// least), an optional exponent, optional spaces, and nothing else.
bool is_decimal_number(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ') ++p;
  if (*p == '+' || *p == '-') ++p;
  // Counted across both sides of the point, so "5." and ".5" pass and "." alone does not.
  int digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
  }
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    int exponent_digits = 0;
    while (*p >= '0' && *p <= '9') ++p, ++exponent_digits;
    // An exponent mark needs digits after it, so "1e" is refused where strtod would read the 1 and
    // stop.
    if (exponent_digits == 0) return false;
  }
  while (*p == ' ') ++p;
  return *p == '\0';
}

bool parse_double_text(const std::string& raw, double& value) {
  const std::string text = trim_number(raw);
  // The check comes first because strtod also takes forms such as "inf", "nan" and hexadecimal,
  // and stops quietly at trailing text.
  if (!is_decimal_number(text)) return false;
  value = strtod(text.c_str(), nullptr);
  return true;
}

// A cast from a double outside the target's range is undefined in C++, so each range gets its own
// path. NaN and values down at -2^63 or below give 0, values from 2^64 up give UINT64_MAX, and
// fractions are cut towards zero.
uint64_t double_to_uint64(double value) {
  if (std::isnan(value) || value <= -kTwoPow63) return 0;
  if (value >= kTwoPow64) return UINT64_MAX;
  // Brings the upper half into signed range for the cast and adds 2^63 back as an integer.
  if (value >= kTwoPow63) return static_cast<uint64_t>(value - kTwoPow63) + (UINT64_C(1) << 63);
  // Going through int64_t keeps the cast defined: -1.0 gives UINT64_MAX and -0.5 gives 0.
  if (value < 0) return static_cast<uint64_t>(static_cast<int64_t>(value));  // wraps like a C cast
  return static_cast<uint64_t>(value);
}

double uint64_to_double(uint64_t value) {
  // Converted as a signed number, then corrected when the top bit was set.
  double converted = static_cast<double>(static_cast<int64_t>(value));
  // With the top bit set the signed reading is 2^64 too low: 2^63 is read as -2^63, and adding
  // 2^64 restores it.
  if (static_cast<int64_t>(value) < 0) converted += kTwoPow64;
  return converted;
}

std::string uint64_text(uint64_t value) { return trv_format("%" PRIu64, value); }
// Prints six decimals, so 1.5 becomes "1.500000".
std::string double_text(double value) { return trv_format("%lf", value); }

}  // namespace

// Takes the first kind present in the order double, string, text. Null means that there was no
// usable kind or the text did not parse, and then nothing is cached, so a later call tries again.
// The pointer leads into the result itself.
const uint64_t* result_as_uint64(item_result& result) {
  if (!(result.kinds & RESULT_UINT64)) {
    uint64_t value = 0;
    if (result.kinds & RESULT_DOUBLE) {
      value = double_to_uint64(result.double_value);
    } else if (result.kinds & RESULT_STRING) {
      if (!parse_uint64_text(result.string_value, value)) return nullptr;
    } else if (result.kinds & RESULT_TEXT) {
      if (!parse_uint64_text(result.text_value, value)) return nullptr;
    } else {
      return nullptr;
    }
    set_result_uint64(result, value);
  }
  return &result.uint_value;
}

// Works like result_as_uint64 but also accepts fractions, signs and exponents in texts.
const double* result_as_double(item_result& result) {
  if (!(result.kinds & RESULT_DOUBLE)) {
    double value = 0;
    if (result.kinds & RESULT_UINT64) {
      value = uint64_to_double(result.uint_value);
    } else if (result.kinds & RESULT_STRING) {
      if (!parse_double_text(result.string_value, value)) return nullptr;
    } else if (result.kinds & RESULT_TEXT) {
      if (!parse_double_text(result.text_value, value)) return nullptr;
    } else {
      return nullptr;
    }
    set_result_double(result, value);
  }
  return &result.double_value;
}

const std::string* result_as_string(item_result& result) {
  if (!(result.kinds & RESULT_STRING)) {
    if (result.kinds & RESULT_TEXT) {
      // A string holds one line, so the text is cut at its first CR or LF; with neither,
      // find_first_of gives npos and the whole text is taken.
      const size_t line_end = result.text_value.find_first_of("\r\n");
      set_result_string(result, result.text_value.substr(0, line_end));
    } else if (result.kinds & RESULT_UINT64) {
      set_result_string(result, uint64_text(result.uint_value));
    } else if (result.kinds & RESULT_DOUBLE) {
      set_result_string(result, double_text(result.double_value));
    } else {
      return nullptr;
    }
  }
  return &result.string_value;
}

// Copies a string whole. If that string was itself cut from a text, the text bit is already set
// and the full text is returned instead.
const std::string* result_as_text(item_result& result) {
  if (!(result.kinds & RESULT_TEXT)) {
    if (result.kinds & RESULT_STRING) {
      set_result_text(result, result.string_value);
    } else if (result.kinds & RESULT_UINT64) {
      set_result_text(result, uint64_text(result.uint_value));
    } else if (result.kinds & RESULT_DOUBLE) {
      set_result_text(result, double_text(result.double_value));
    } else {
      return nullptr;
    }
  }
  return &result.text_value;
}

const log_record* result_as_log(item_result& result) {
  if (!(result.kinds & RESULT_LOG)) {
    // Only the value is filled in from the source; the record's other fields keep their defaults.
    log_record record;
    if (result.kinds & RESULT_STRING) {
      record.value = result.string_value;
    } else if (result.kinds & RESULT_TEXT) {
      record.value = result.text_value;
    } else if (result.kinds & RESULT_UINT64) {
      record.value = uint64_text(result.uint_value);
    } else if (result.kinds & RESULT_DOUBLE) {
      record.value = double_text(result.double_value);
    } else {
      return nullptr;
    }
    set_result_log(result, std::move(record));
  }
  return result.log_value.get();
}

// A message is not converted from other kinds, so null means that none was set.
const std::string* result_message(const item_result& result) {
  return (result.kinds & RESULT_MESSAGE) ? &result.message : nullptr;
}

// Expects exactly one kind; a combination of bits falls to the default and gives null. The caller
// must cast the pointer to the type that belongs to the kind asked for, and the request may add a
// cached conversion to the result.
const void* result_value_by_kind(item_result& result, int kind) {
  switch (kind) {
    case RESULT_UINT64: return result_as_uint64(result);
    case RESULT_DOUBLE: return result_as_double(result);
    case RESULT_STRING: return result_as_string(result);
    case RESULT_TEXT: return result_as_text(result);
    case RESULT_LOG: return result_as_log(result);
    case RESULT_MESSAGE: return result_message(result);
    default: return nullptr;
  }
}

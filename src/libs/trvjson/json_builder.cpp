// The document builder: members are inserted in place before the closing brackets
// of the open containers, so the text is a complete document after every call.
#include <cstdint>
#include <cstring>

#include "json_internal.h"
#include "trv/common.h"
#include "trv/json.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The short escape of a byte, or 0 when it has none.
constexpr char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

constexpr bool needs_unicode_escape(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Written width of every byte: 1 unchanged, 2 short escape, 6 "\u00XX".
struct escape_widths {
  unsigned char width[256];
  constexpr escape_widths() : width() {
    for (int c = 0; c < 256; ++c) {
      const auto byte = static_cast<unsigned char>(c);
      width[c] = short_escape(byte) != 0 ? 2 : needs_unicode_escape(byte) ? 6 : 1;
    }
  }
};
constexpr escape_widths kEscapeWidths;

// A text's length as written, and as it stands: most texts need no escape and are
// then copied whole.
struct text_lengths {
  size_t escaped = 0;
  size_t plain = 0;
};

// True when a byte of the 8 in `word` needs an escape: below 0x20, '"', '\\' or 0x7f.
// Bytes from 0x80 up (UTF-8) are written as they stand.
constexpr bool word_needs_escape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const auto has_zero_byte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighBits) != 0; };
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighBits) != 0;
  return below_space || has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\')) ||
         has_zero_byte(word ^ (kOnes * 0x7f));
}

text_lengths measure_text(const char* s) {
  text_lengths lengths;
  const size_t length = std::strlen(s);
  lengths.plain = length;
  // Eight bytes at a time, the last word overlapping the one before, while none
  // needs an escape, as is usual; bytewise from the first word that has one.
  size_t i = 0;
  if (length >= 8) {
    for (; i + 8 <= length; i += 8) {
      uint64_t word;
      std::memcpy(&word, s + i, sizeof(word));
      if (word_needs_escape(word)) break;
    }
    if (i + 8 > length) {
      uint64_t last;
      std::memcpy(&last, s + length - 8, sizeof(last));
      if (!word_needs_escape(last)) i = length;
    }
  }
  size_t escaped = i;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  for (; i < length; ++i) escaped += kEscapeWidths.width[p[i]];
  lengths.escaped = escaped;
  return lengths;
}

// Copies `length` bytes that need no escape. Most names and values are short: two
// overlapping fixed-size copies beat a library call for them.
char* copy_plain(char* out, const char* s, size_t length) {
  if (length >= 8 && length <= 16) {
    std::memcpy(out, s, 8);
    std::memcpy(out + length - 8, s + length - 8, 8);
  } else if (length >= 4 && length < 8) {
    std::memcpy(out, s, 4);
    std::memcpy(out + length - 4, s + length - 4, 4);
  } else if (length < 4) {
    for (size_t i = 0; i < length; ++i) out[i] = s[i];
  } else {
    std::memcpy(out, s, length);
  }
  return out + length;
}

char* write_escaped(char* out, const char* s, text_lengths lengths) {
  if (lengths.escaped == lengths.plain) return copy_plain(out, s, lengths.plain);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != '\0'; ++p) {
    switch (kEscapeWidths.width[*p]) {
      case 1: *out++ = static_cast<char>(*p); break;
      case 2:
        *out++ = '\\';
        *out++ = short_escape(*p);
        break;
      default:
        std::memcpy(out, "\\u00", 4);
        out[4] = kHexDigits[*p >> 4];
        out[5] = kHexDigits[*p & 0x0f];
        out += 6;
    }
  }
  return out;
}

// Grows the storage to hold at least `needed` bytes, doubling the capacity.
void ensure_capacity(trv_json_doc& doc, uint64_t needed) {
  if (needed <= doc.capacity && doc.text != nullptr) return;
  uint64_t capacity = doc.capacity != 0 ? doc.capacity : 1024;
  while (capacity < needed) capacity *= 2;

  auto storage = std::make_unique_for_overwrite<char[]>(capacity);
  if (doc.text != nullptr) std::memcpy(storage.get(), doc.text, doc.length + 1);
  doc.heap_buf = std::move(storage);
  doc.text = doc.heap_buf.get();
  doc.capacity = capacity;
}

// What a member's value is: a plain value (quoted or not, or null) or a new container.
enum class value_form { quoted, unquoted, null, object, array };

// Moves the closing brackets after the insertion point (and the zero byte) `by`
// bytes to the right. They are a handful unless containers are nested deeply: a
// plain loop is cheaper for them than a library call.
void move_tail(char* at, size_t tail_length, size_t by) {
  if (tail_length > 16) {
    std::memmove(at + by, at, tail_length);
    return;
  }
  for (size_t i = tail_length; i-- > 0;) at[by + i] = at[i];
}

// `value_text` holds the value's lengths when the caller knows them already. The
// form is a template argument, so that each kind of member gets code of its own.
template <value_form form>
void insert_member(trv_json_doc& doc, const char* name, const char* value,
                   const text_lengths* known_value_text = nullptr) {
  if (doc.text == nullptr) trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);

  text_lengths value_text;
  if (known_value_text != nullptr) {
    value_text = *known_value_text;
  } else if constexpr (form == value_form::quoted || form == value_form::unquoted) {
    value_text = measure_text(value);
  }
  const text_lengths name_text = name != nullptr ? measure_text(name) : text_lengths{};
  size_t value_length = 0;
  switch (form) {
    case value_form::quoted: value_length = value_text.escaped + 2; break;
    case value_form::unquoted: value_length = value_text.escaped; break;
    case value_form::null: value_length = 4; break;
    case value_form::object:
    case value_form::array: value_length = 2; break;
  }
  const size_t name_length = name != nullptr ? name_text.escaped + 3 : 0;
  const uint64_t size = (doc.needs_comma != 0 ? 1 : 0) + name_length + value_length;

  ensure_capacity(doc, doc.length + size + 1);

  // The closing brackets and the zero byte move right to make room.
  char* at = doc.text + doc.insert_at;
  move_tail(at, doc.length - doc.insert_at + 1, size);

  char* out = at;
  if (doc.needs_comma != 0) *out++ = ',';
  if (name != nullptr) {
    *out++ = '"';
    out = write_escaped(out, name, name_text);
    *out++ = '"';
    *out++ = ':';
  }
  switch (form) {
    case value_form::quoted:
      *out++ = '"';
      out = write_escaped(out, value, value_text);
      *out++ = '"';
      break;
    case value_form::unquoted: out = write_escaped(out, value, value_text); break;
    case value_form::null:
      std::memcpy(out, "null", 4);
      out += 4;
      break;
    case value_form::object:
      *out++ = '{';
      *out++ = '}';
      break;
    case value_form::array:
      *out++ = '[';
      *out++ = ']';
      break;
  }

  doc.length += size;
  if (form == value_form::object || form == value_form::array) {
    doc.insert_at = static_cast<uint64_t>(out - 1 - doc.text);
    doc.depth++;
    doc.needs_comma = 0;
  } else {
    doc.insert_at = static_cast<uint64_t>(out - doc.text);
    doc.needs_comma = 1;
  }
}

}  // namespace

void trv_json_create(trv_json_doc& doc, size_t initial_capacity) {
  doc.heap_buf.reset();
  if (initial_capacity <= TRV_JSON_STAT_BUF_LEN) {
    doc.text = doc.fixed_buf;
    doc.capacity = TRV_JSON_STAT_BUF_LEN;
  } else {
    doc.heap_buf = std::make_unique<char[]>(initial_capacity);
    doc.text = doc.heap_buf.get();
    doc.capacity = initial_capacity;
  }
  trv_json_reset(doc);
}

void trv_json_reset(trv_json_doc& doc) {
  if (doc.text == nullptr || doc.capacity < 3) {
    trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
    return;
  }
  std::memcpy(doc.text, "{}", 3);
  doc.length = 2;
  doc.insert_at = 1;
  doc.needs_comma = 0;
  doc.depth = 1;
}

void trv_json_release(trv_json_doc& doc) {
  doc.heap_buf.reset();
  doc.text = nullptr;
  doc.capacity = 0;
  doc.length = 0;
  doc.insert_at = 0;
  doc.needs_comma = 0;
  doc.depth = 0;
}

void trv_json_open_object(trv_json_doc& doc, const char* name) {
  insert_member<value_form::object>(doc, name, nullptr);
}

void trv_json_open_array(trv_json_doc& doc, const char* name) { insert_member<value_form::array>(doc, name, nullptr); }

void trv_json_put_string(trv_json_doc& doc, const char* name, const char* value, int kind) {
  if (value == nullptr) {
    insert_member<value_form::null>(doc, name, nullptr);
  } else if (kind == TRV_JSON_STRING) {
    insert_member<value_form::quoted>(doc, name, value);
  } else {
    insert_member<value_form::unquoted>(doc, name, value);
  }
}

void trv_json_put_uint64(trv_json_doc& doc, const char* name, uint64_t value) {
  // Plain decimal, written from the end two digits at a time.
  char text[24];
  char* end = text + sizeof(text) - 1;
  *end = '\0';
  char* p = end;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * value, 2);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  // Digits need no escape and need not be measured again.
  const auto length = static_cast<size_t>(end - p);
  const text_lengths digits{length, length};
  insert_member<value_form::unquoted>(doc, name, p, &digits);
}

int trv_json_end(trv_json_doc& doc) {
  if (doc.depth <= 1) {
    set_json_error("cannot close top level object");
    return FAIL;
  }
  doc.insert_at++;
  doc.depth--;
  doc.needs_comma = 1;
  return SUCCEED;
}

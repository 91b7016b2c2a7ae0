// The document builder: members are inserted in place before the closing brackets
// of the open containers, so the text is a complete document after every call.
#include <charconv>
#include <cstring>

#include "json_internal.h"
#include "trv/common.h"
#include "trv/json.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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

text_lengths measure_text(const char* s) {
  text_lengths lengths;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  for (; *p != '\0'; ++p) lengths.escaped += kEscapeWidths.width[*p];
  lengths.plain = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(s));
  return lengths;
}

char* write_escaped(char* out, const char* s, const text_lengths& lengths) {
  if (lengths.escaped == lengths.plain) {
    std::memcpy(out, s, lengths.plain);
    return out + lengths.plain;
  }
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

  auto storage = std::make_unique<char[]>(capacity);
  if (doc.text != nullptr) std::memcpy(storage.get(), doc.text, doc.length + 1);
  doc.heap_buf = std::move(storage);
  doc.text = doc.heap_buf.get();
  doc.capacity = capacity;
}

// What a member's value is: a plain value (quoted or not, or null) or a new container.
enum class value_form { quoted, unquoted, null, object, array };

void insert_member(trv_json_doc& doc, const char* name, const char* value, value_form form) {
  if (doc.text == nullptr) trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);

  const text_lengths value_text = form == value_form::quoted || form == value_form::unquoted
                                       ? measure_text(value)
                                       : text_lengths{};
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
  std::memmove(at + size, at, doc.length - doc.insert_at + 1);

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

void trv_json_open_object(trv_json_doc& doc, const char* name) { insert_member(doc, name, nullptr, value_form::object); }

void trv_json_open_array(trv_json_doc& doc, const char* name) { insert_member(doc, name, nullptr, value_form::array); }

void trv_json_put_string(trv_json_doc& doc, const char* name, const char* value, int kind) {
  value_form form = value_form::null;
  if (value != nullptr) form = kind == TRV_JSON_STRING ? value_form::quoted : value_form::unquoted;
  insert_member(doc, name, value, form);
}

void trv_json_put_uint64(trv_json_doc& doc, const char* name, uint64_t value) {
  char text[24];
  *std::to_chars(text, text + sizeof(text) - 1, value).ptr = '\0';  // plain decimal
  trv_json_put_string(doc, name, text, TRV_JSON_NUMBER);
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

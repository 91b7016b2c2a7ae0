// JSON for the protocol exchanges: a builder that keeps a complete compact document
// at all times, a strict validator, and a locator that finds members and values in
// a text without building a tree (names and values are decoded into caller buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Value kinds, by the first character of a value.
constexpr int TRV_JSON_UNKNOWN = 0;
constexpr int TRV_JSON_STRING = 1;
constexpr int TRV_JSON_NUMBER = 2;
constexpr int TRV_JSON_ARRAY = 3;
constexpr int TRV_JSON_OBJECT = 4;
constexpr int TRV_JSON_NULL = 5;

// Built-in storage of a document; every caller asks for this initial capacity.
constexpr size_t TRV_JSON_STAT_BUF_LEN = 4096;

// A document under construction, usually on the caller's stack. `text` always
// holds a complete, zero-terminated document: open containers end at their brackets.
struct trv_json_doc {
  char* text = nullptr;  // fixed_buf or heap_buf
  char fixed_buf[TRV_JSON_STAT_BUF_LEN];
  uint64_t capacity = 0;   // bytes available in text
  uint64_t insert_at = 0;  // just before the closing bracket of the innermost open container
  uint64_t length = 0;     // without the terminating zero
  uint32_t needs_comma = 0;
  int32_t depth = 0;  // open containers, the root object included
  std::unique_ptr<char[]> heap_buf;

  trv_json_doc() = default;
  trv_json_doc(const trv_json_doc&) = delete;
  trv_json_doc& operator=(const trv_json_doc&) = delete;
};

// Makes the document "{}" with at least `initial_capacity` bytes of storage.
void trv_json_create(trv_json_doc& doc, size_t initial_capacity);
// Makes the document "{}" again, keeping its storage.
void trv_json_reset(trv_json_doc& doc);
// Frees heap storage; the document must be created again before further use.
void trv_json_release(trv_json_doc& doc);

// Insert an empty container (a named member, or an array element when name is
// nullptr) and enter it.
void trv_json_open_object(trv_json_doc& doc, const char* name);
void trv_json_open_array(trv_json_doc& doc, const char* name);
// Inserts a member (or element when name is nullptr). kind is TRV_JSON_STRING
// (quoted) or TRV_JSON_NUMBER (unquoted); a nullptr value is written as null.
void trv_json_put_string(trv_json_doc& doc, const char* name, const char* value, int kind);
void trv_json_put_uint64(trv_json_doc& doc, const char* name, uint64_t value);
// Leaves the innermost container; FAIL at the root ("cannot close top level object").
int trv_json_end(trv_json_doc& doc);

// Bounds of an object or array inside a zero-terminated text: start at the opening
// bracket, end at its matching closing bracket. Does not own the text.
struct trv_json_range {
  const char* start = nullptr;
  const char* end = nullptr;
};

// Validates a whole text (one object and blanks only) and gives the range of its root.
int trv_json_parse_text(const char* text, trv_json_range& range);
// The bounds of the container whose opening bracket is at p.
int trv_json_enter(const char* p, trv_json_range& range);
// The bounds of the container that is the value of member `name`.
int trv_json_enter_by_name(const trv_json_range& range, const char* name, trv_json_range& out);
// The next element (member or value) after `pos`, or the first one when pos is
// nullptr; nullptr at the end of the container.
const char* trv_json_next_element(const trv_json_range& range, const char* pos);
// The value of the next member after `pos`; its decoded name goes into `name`.
const char* trv_json_next_name(const trv_json_range& range, const char* pos, char* name, size_t size);
// The value of the first member called `name` (exact, case-sensitive), or nullptr.
const char* trv_json_find_name(const trv_json_range& range, const char* name);
// Decodes a string, number or null at p into buf; the position after the value,
// or nullptr for other kinds or when the decoded text does not fit.
const char* trv_json_read_value(const char* p, char* buf, size_t size, bool* is_null);
// The decoded value of member `name`.
int trv_json_value_of(const trv_json_range& range, const char* name, char* buf, size_t size);
// The kind of the value at p (TRV_JSON_UNKNOWN sets the error text).
int trv_json_kind(const char* p);

// The calling thread's last JSON error (at most 254 characters).
const char* trv_json_error();

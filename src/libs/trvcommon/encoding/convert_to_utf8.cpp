// Conversion of text in a named encoding to UTF-8.
#include <string>

#include "encoding/platform_text.h"
#include "encoding/unicode_text.h"
#include "trv/common.h"
#include "trv/encoding.h"
#include "trv/log.h"

namespace {

// The Unicode names of the line-ending table come first: a file read line by line
// as UTF-16 or UTF-32 must also be decoded as such, whatever the case of its name.
// Other names go through the code page table, where case matters.
bool find_conversion(const char* encoding, unicode_form& form, uint32_t& code_page) {
  form = unicode_form_for_name(encoding);
  if (form != unicode_form::none) {
    code_page = code_page_of_unicode_form(form);
    return true;
  }
  if (lookup_code_page(encoding, code_page) != SUCCEED) return false;
  form = unicode_form_for_code_page(code_page);
  return true;
}

}  // namespace

std::string convert_to_utf8(const char* bytes, size_t size, const char* encoding) {
  if (bytes == nullptr) {
    bytes = "";
    size = 0;
  }
  unicode_form form = unicode_form::none;
  uint32_t code_page = 0;
  if (encoding == nullptr || *encoding == '\0' || !find_conversion(encoding, form, code_page)) {
    return std::string(bytes, size);
  }

  write_log(LEVEL_DEBUG, "convert_to_utf8() in_size:%d encoding:'%s' codepage:%u", static_cast<int>(size), encoding,
            static_cast<unsigned>(code_page));

  std::string utf8;
  utf8.reserve(size + size / 2 + 1);
  if (form != unicode_form::none) {
    append_unicode_as_utf8(form, bytes, size, utf8);
  } else if (!append_code_page_as_utf8(code_page, bytes, size, utf8)) {
    utf8.clear();  // a code page this target cannot convert gives an empty text
  }

  if (log_level_enabled(LEVEL_DEBUG)) {
    write_log(LEVEL_DEBUG, "convert_to_utf8() utf8_size:%d utf8_string:'%s'", static_cast<int>(utf8.size()),
              utf8.c_str());
  }
  return utf8;
}

// Code pages through glibc iconv: each code page of the encoding name table that
// glibc can decode has its iconv name here; the others cannot be converted.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <string>

#include "encoding/platform_text.h"
#include "encoding/unicode_text.h"

namespace {

// Pairs a Windows code page number with the name under which iconv decodes it.
struct iconv_name {
  uint32_t code_page;
  const char* name;
};

// Searched by number, so the order of rows does not matter as long as a number appears once.
// Several numbers may share a converter, as 50220, 50221 and 50222 do. Code page 0 has no row
// because append_code_page_as_utf8 handles it before the lookup.
constexpr iconv_name kIconvNames[] = {
    {37, "IBM037"},          {437, "IBM437"},         {500, "IBM500"},          {708, "ASMO-708"},
    {737, "CP737"},          {775, "IBM775"},         {850, "IBM850"},          {852, "IBM852"},
    {855, "IBM855"},         {857, "IBM857"},         {858, "IBM858"},          {860, "IBM860"},
    {861, "IBM861"},         {862, "IBM862"},         {863, "IBM863"},          {864, "IBM864"},
    {865, "IBM865"},         {866, "IBM866"},         {869, "IBM869"},          {870, "IBM870"},
    {874, "WINDOWS-874"},    {875, "IBM875"},         {932, "WINDOWS-31J"},     {936, "WINDOWS-936"},
    {949, "UHC"},            {950, "CP950"},          {1026, "IBM1026"},        {1047, "IBM1047"},
    {1140, "IBM1140"},       {1141, "IBM1141"},       {1142, "IBM1142"},        {1143, "IBM1143"},
    {1144, "IBM1144"},       {1145, "IBM1145"},       {1146, "IBM1146"},        {1147, "IBM1147"},
    {1148, "IBM1148"},       {1149, "IBM1149"},       {1250, "WINDOWS-1250"},   {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"},  {1253, "WINDOWS-1253"},  {1254, "WINDOWS-1254"},   {1255, "WINDOWS-1255"},
    {1256, "WINDOWS-1256"},  {1257, "WINDOWS-1257"},  {1258, "WINDOWS-1258"},   {1361, "JOHAB"},
    {10000, "MACINTOSH"},    {10007, "CP10007"},      {10017, "MAC-UK"},        {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},       {20106, "ISO646-DE"},    {20107, "ISO646-SE"},     {20108, "ISO646-NO"},
    {20127, "ANSI_X3.4-1968"}, {20261, "T.61-8BIT"},  {20269, "ISO_6937"},      {20273, "IBM273"},
    {20277, "IBM277"},       {20278, "IBM278"},       {20280, "IBM280"},        {20284, "IBM284"},
    {20285, "IBM285"},       {20290, "IBM290"},       {20297, "IBM297"},        {20420, "IBM420"},
    {20423, "IBM423"},       {20424, "IBM424"},       {20866, "KOI8-R"},        {20871, "IBM871"},
    {20880, "IBM880"},       {20905, "IBM905"},       {20932, "EUC-JP"},        {20936, "GB2312"},
    {20949, "EUC-KR"},       {21025, "IBM1025"},      {21866, "KOI8-U"},        {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},   {28593, "ISO-8859-3"},   {28594, "ISO-8859-4"},    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},   {28598, "ISO-8859-8"},    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},  {28605, "ISO-8859-15"},  {38598, "ISO-8859-8"},    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},  {50222, "ISO-2022-JP"},  {50225, "ISO-2022-KR"},   {50227, "ISO-2022-CN"},
    {50229, "ISO-2022-CN-EXT"}, {50930, "IBM930"},    {50933, "IBM933"},        {50935, "IBM935"},
    {50937, "IBM937"},       {50939, "IBM939"},       {51932, "EUC-JP"},        {51936, "EUC-CN"},
    {51949, "EUC-KR"},       {54936, "GB18030"},      {65000, "UTF-7"},
};

const char* iconv_name_of(uint32_t code_page) {
  const auto row = std::find_if(std::begin(kIconvNames), std::end(kIconvNames),
                                [code_page](const iconv_name& r) { return r.code_page == code_page; });
  return row == std::end(kIconvNames) ? nullptr : row->name;
}

// The value iconv_open returns on failure, also used here for "nothing open", so one comparison
// covers both cases.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));

// Opening a converter costs far more than a log line, so each thread keeps the one
// it used last; log and file items usually read many lines in one encoding.
class cached_converter {
 public:
  ~cached_converter() { close(); }

  // Returns a converter that the cache still owns: the caller must not close it, and it is gone
  // once the same thread asks for another code page. The result is kNoConverter when the code page
  // has no iconv name or iconv cannot open it.
  iconv_t get(uint32_t code_page) {
    // For 932, 932, 1252 this opens, reuses, then closes and opens again. The second condition
    // covers the first call and makes an earlier failure be tried again.
    if (code_page_ != code_page || converter_ == kNoConverter) {
      close();
      // iconv_open takes the target encoding first and the source second.
      if (const char* name = iconv_name_of(code_page)) converter_ = iconv_open("UTF-8", name);
      code_page_ = code_page;
    }
    return converter_;
  }

 private:
  void close() {
    if (converter_ != kNoConverter) iconv_close(converter_);
    // Forgetting the handle keeps a later close, such as the destructor's, from closing it twice.
    converter_ = kNoConverter;
  }

  uint32_t code_page_ = 0;
  iconv_t converter_ = kNoConverter;
};

// One per thread, because a converter carries shift state and cannot serve two conversions at
// once. It is closed when its thread ends.
thread_local cached_converter converter_cache;

void append_replacement(std::string& utf8) { utf8.append("\xEF\xBF\xBD"); }

// Converts in pieces of up to 1024 output bytes, so the text may be of any length: 3000 ASCII
// bytes take three rounds of 1024, 1024 and 952.
void convert_with_iconv(iconv_t converter, const char* bytes, size_t size, std::string& utf8) {
  iconv(converter, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state for every text
  // iconv wants a non-const pointer but does not write to the input.
  char* in = const_cast<char*>(bytes);
  size_t in_left = size;
  char chunk[1024];
  while (in_left > 0) {
    char* out = chunk;
    size_t out_left = sizeof(chunk);
    const size_t result = iconv(converter, &in, &in_left, &out, &out_left);
    // Saved at once, since the append below may allocate and change errno.
    const int error = errno;
    // Done before the result is looked at: iconv also writes the characters that come before the
    // point where it stops.
    utf8.append(chunk, static_cast<size_t>(out - chunk));
    if (result != static_cast<size_t>(-1)) break;
    // The piece is full. iconv has already moved the input position past what it converted, so the
    // next round goes on from there.
    if (error == E2BIG) continue;
    append_replacement(utf8);
    if (error == EILSEQ) {  // skip the bad byte and go on
      // iconv stops with the input at the offending byte, so without this step the loop would meet
      // it forever. In US-ASCII, 'A' 0xFF 'B' gives 'A', U+FFFD, 'B'.
      ++in;
      --in_left;
    } else {  // EINVAL: the text ends inside a character
      break;
    }
  }
}

}  // namespace

bool append_code_page_as_utf8(uint32_t code_page, const char* bytes, size_t size, std::string& utf8) {
  // The ANSI code page of this port is UTF-8, the narrow text of the system.
  if (code_page == 0) {
    append_unicode_as_utf8(unicode_form::utf8, bytes, size, utf8);
    return true;
  }
  const iconv_t converter = converter_cache.get(code_page);
  // Leaves before the output is touched, so a failed call adds nothing to it.
  if (converter == kNoConverter) return false;
  convert_with_iconv(converter, bytes, size, utf8);
  return true;
}

// The encoding name table and the lookup of a code page by name or number.
#include <array>
#include <cstdint>
#include <cstring>

#include "trv/common.h"
#include "trv/encoding.h"

namespace {

// Order matters: a lookup takes the first matching row, so "ISO-2022-JP" and
// "EUC-JP" name 50220 and 20932; their second rows are reachable by number only.
constexpr std::array<code_page_name, 153> kCodePages{{
    {0, "ANSI"},
    {37, "IBM037"},
    {437, "IBM437"},
    {500, "IBM500"},
    {708, "ASMO-708"},
    {709, nullptr},
    {710, nullptr},
    {720, "DOS-720"},
    {737, "IBM737"},
    {775, "IBM775"},
    {850, "IBM850"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM00858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "DOS-862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "CP866"},
    {869, "IBM869"},
    {870, "IBM870"},
    {874, "WINDOWS-874"},
    {875, "CP875"},
    {932, "SHIFT_JIS"},
    {936, "GB2312"},
    {949, "KS_C_5601-1987"},
    {950, "BIG5"},
    {1026, "IBM1026"},
    {1047, "IBM01047"},
    {1140, "IBM01140"},
    {1141, "IBM01141"},
    {1142, "IBM01142"},
    {1143, "IBM01143"},
    {1144, "IBM01144"},
    {1145, "IBM01145"},
    {1146, "IBM01146"},
    {1147, "IBM01147"},
    {1148, "IBM01148"},
    {1149, "IBM01149"},
    {1200, "UTF-16"},
    {1201, "UNICODEFFFE"},
    {1250, "WINDOWS-1250"},
    {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"},
    {1253, "WINDOWS-1253"},
    {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255"},
    {1256, "WINDOWS-1256"},
    {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"},
    {1361, "JOHAB"},
    {10000, "MACINTOSH"},
    {10001, "X-MAC-JAPANESE"},
    {10002, "X-MAC-CHINESETRAD"},
    {10003, "X-MAC-KOREAN"},
    {10004, "X-MAC-ARABIC"},
    {10005, "X-MAC-HEBREW"},
    {10006, "X-MAC-GREEK"},
    {10007, "X-MAC-CYRILLIC"},
    {10008, "X-MAC-CHINESESIMP"},
    {10010, "X-MAC-ROMANIAN"},
    {10017, "X-MAC-UKRAINIAN"},
    {10021, "X-MAC-THAI"},
    {10029, "X-MAC-CE"},
    {10079, "X-MAC-ICELANDIC"},
    {10081, "X-MAC-TURKISH"},
    {10082, "X-MAC-CROATIAN"},
    {12000, "UTF-32"},
    {12001, "UTF-32BE"},
    {20000, "X-CHINESE_CNS"},
    {20001, "X-CP20001"},
    {20002, "X_CHINESE-ETEN"},
    {20003, "X-CP20003"},
    {20004, "X-CP20004"},
    {20005, "X-CP20005"},
    {20105, "X-IA5"},
    {20106, "X-IA5-GERMAN"},
    {20107, "X-IA5-SWEDISH"},
    {20108, "X-IA5-NORWEGIAN"},
    {20127, "US-ASCII"},
    {20261, "X-CP20261"},
    {20269, "X-CP20269"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20833, "X-EBCDIC-KOREANEXTENDED"},
    {20838, "IBM-THAI"},
    {20866, "KOI8-R"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {20924, "IBM00924"},
    {20932, "EUC-JP"},
    {20936, "X-CP20936"},
    {20949, "X-CP20949"},
    {21025, "CP1025"},
    {21027, nullptr},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},
    {29001, "X-EUROPA"},
    {38598, "ISO-8859-8-I"},
    {50220, "ISO-2022-JP"},
    {50221, "CSISO2022JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "X-CP50227"},
    {50229, nullptr},
    {50930, nullptr},
    {50931, nullptr},
    {50933, nullptr},
    {50935, nullptr},
    {50936, nullptr},
    {50937, nullptr},
    {50939, nullptr},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {51950, nullptr},
    {52936, "HZ-GB-2312"},
    {54936, "GB18030"},
    {57002, "X-ISCII-DE"},
    {57003, "X-ISCII-BE"},
    {57004, "X-ISCII-TA"},
    {57005, "X-ISCII-TE"},
    {57006, "X-ISCII-AS"},
    {57007, "X-ISCII-OR"},
    {57008, "X-ISCII-KA"},
    {57009, "X-ISCII-MA"},
    {57010, "X-ISCII-GU"},
    {57011, "X-ISCII-PA"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
}};

// The value of a text that is exactly how "%u" writes a code page: digits only,
// no sign, no leading zero (except "0" itself), within 32 bits. Comparing such a
// value equals comparing the decimal texts, without formatting every row.
bool parse_decimal_code_page(const char* text, uint32_t& value) {
  // An empty text fails here too, as its terminator is below '0'. "0" passes, while "0932", "+5"
  // and " 5" do not.
  if (*text < '0' || *text > '9' || (text[0] == '0' && text[1] != '\0')) return false;
  // Wider than the result, so the range check after each digit comes before an overflow can
  // happen: "4294967295" passes, and "4294967296" is refused at its last digit.
  uint64_t number = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + static_cast<uint64_t>(*p - '0');
    if (number > UINT32_MAX) return false;
  }
  // The output is written only on success.
  value = static_cast<uint32_t>(number);
  return true;
}

// Accepts a number only if it has a row in the table, and leaves code_page alone otherwise. Rows
// without a name count as well, so 709 is found here although no name leads to it.
bool find_code_page_number(uint32_t number, uint32_t& code_page) {
  for (const code_page_name& row : kCodePages) {
    if (row.code_page == number) {
      code_page = row.code_page;
      return true;
    }
  }
  return false;
}

}  // namespace

// The span refers to static storage and stays valid for the whole run. Readers must expect a null
// name in some rows, such as 709.
std::span<const code_page_name> code_page_names() { return kCodePages; }

// Tries an exact name, then a plain decimal number, then "cp" with a number. "SHIFT_JIS", "932"
// and "cp932" all give 932. "CP932" fails, but "CP866" succeeds because it is itself a name in the
// table. On FAIL code_page keeps the value it had.
int lookup_code_page(const char* encoding, uint32_t& code_page) {
  // No encoding means code page 0, the same result as the name "ANSI".
  if (encoding == nullptr || *encoding == '\0') {
    code_page = 0;
    return SUCCEED;
  }
  for (const code_page_name& row : kCodePages) {
    // The null check must come first, since strcmp cannot take a null pointer. The comparison
    // respects case: "UTF-8" gives 65001 and "utf-8" matches no row.
    if (row.name != nullptr && std::strcmp(row.name, encoding) == 0) {
      code_page = row.code_page;
      return SUCCEED;
    }
  }
  uint32_t number = 0;
  // The number is looked up only after the text has parsed, so the initial 0 is never mistaken for
  // code page 0. A well-formed number without a row, such as "1", is not accepted as it stands; it
  // falls through to FAIL.
  if (parse_decimal_code_page(encoding, number) && find_code_page_number(number, code_page)) return SUCCEED;
  // Only the lower-case "cp" form: callers that upper-case the name never match here.
  if (encoding[0] == 'c' && encoding[1] == 'p' && parse_decimal_code_page(encoding + 2, number) &&
      find_code_page_number(number, code_page)) {
    // The digits after the prefix follow the same strict rules: "cp1252" gives 1252, while "cp"
    // alone leaves an empty text and "cp0932" a leading zero, and both fail. The second character
    // is read only when the first is 'c', so a text of one character is not overrun.
    return SUCCEED;
  }
  return FAIL;
}

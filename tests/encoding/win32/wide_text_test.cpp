/*
 * Checks the Windows conversions between wide text, UTF-8 and code pages, with empty and null
 * input and with output into a caller's buffer. One Russian word, kept in both wide and UTF-8
 * form, serves as the sample in most of them.
 */
#include <gtest/gtest.h>

#include <string>

#include "trv/win32/wide_text.h"

namespace {

// Escapes make this text independent of the character set in which the compiler reads the source.
const wchar_t* const kPrivetWide = L"\u041f\u0440\u0438\u0432\u0435\u0442";
const char* const kPrivetUtf8 = "Привет";

TEST(WideText, Utf8RoundTrip) {
  EXPECT_EQ(std::wstring(kPrivetWide), trv_utf8_to_wide(kPrivetUtf8));
  EXPECT_EQ(std::string(kPrivetUtf8), trv_wide_to_utf8(kPrivetWide));
  // This character lies above U+FFFF and takes two wchar_t on Windows, so both directions must
  // handle a surrogate pair.
  EXPECT_EQ(std::wstring(L"\U0001F600"), trv_utf8_to_wide("\xF0\x9F\x98\x80"));
  EXPECT_EQ(std::string("\xF0\x9F\x98\x80"), trv_wide_to_utf8(L"\U0001F600"));
}

TEST(WideText, EmptyAndMissingTexts) {
  EXPECT_EQ(std::wstring(), trv_utf8_to_wide(""));
  EXPECT_EQ(std::wstring(), trv_utf8_to_wide(nullptr));
  EXPECT_EQ(std::string(), trv_wide_to_utf8(L""));
  EXPECT_EQ(std::string(), trv_wide_to_utf8(nullptr));
}

TEST(WideText, CodePages) {
  EXPECT_EQ(std::wstring(kPrivetWide), trv_to_wide(1251, "\xCF\xF0\xE8\xE2\xE5\xF2"));
  EXPECT_EQ(std::wstring(kPrivetWide), trv_to_wide(20866, "\xF0\xD2\xC9\xD7\xC5\xD4"));
  // The ANSI and OEM code pages depend on the machine, so only ASCII text has a fixed result here.
  EXPECT_EQ(std::wstring(L"plain"), trv_acp_to_wide("plain"));
  EXPECT_EQ(std::wstring(L"plain"), trv_oemcp_to_wide("plain"));
}

TEST(WideText, BufferTakesTheTextOnlyWhenItFits) {
  char buffer[13];
  EXPECT_EQ(buffer, trv_wide_to_utf8_buf(kPrivetWide, buffer, sizeof(buffer)));  // 12 bytes and the NUL
  EXPECT_STREQ(kPrivetUtf8, buffer);
  // Twelve bytes hold the six letters but not the NUL. The result is then an empty string, not a
  // shortened word.
  char small[12];
  EXPECT_EQ(small, trv_wide_to_utf8_buf(kPrivetWide, small, sizeof(small)));
  EXPECT_STREQ("", small);
  // With a size of 0 not even a terminating NUL may be written.
  char untouched[1] = {'x'};
  EXPECT_EQ(untouched, trv_wide_to_utf8_buf(kPrivetWide, untouched, 0));
  EXPECT_EQ('x', untouched[0]);
}

TEST(WideText, ShortNamesStayTheSame) {
  EXPECT_EQ(std::string(kPrivetUtf8), wide_to_utf8(kPrivetWide));
  EXPECT_EQ(std::wstring(kPrivetWide), utf8_to_wide(kPrivetUtf8));
}

}  // namespace

/*
 * Checks text_to_uint64_suffixed, which reads an unsigned decimal number with an optional
 * one-letter multiplier taken from a list the caller supplies. Each row gives the text, the
 * permitted letters, the expected status and the expected value. The output variable is preset, so
 * one comparison covers both the converted value and the rule that a refused text leaves the
 * output alone.
 */
#include <gtest/gtest.h>

#include "trv/common.h"
#include "trv/conf.h"

namespace {

struct suffixed_case {
  const char* text;
  const char* suffixes;
  int status;
  // Ignored in rows that expect FAIL, where the preset value is expected instead.
  uint64_t value;
};

class SuffixedNumber : public testing::TestWithParam<suffixed_case> {};

TEST_P(SuffixedNumber, ConvertsOrRefuses) {
  const suffixed_case& c = GetParam();
  // No successful row expects 7, so an output that was not written cannot pass for a converted
  // one.
  uint64_t value = 7;
  EXPECT_EQ(text_to_uint64_suffixed(c.text, c.suffixes, &value), c.status) << c.text;
  EXPECT_EQ(value, c.status == SUCCEED ? c.value : 7u) << c.text;
}

// Letters are case-sensitive and must be in the list: "2m" fails with "KMGT" but is 2 * 60 = 120
// with "smhdw". Size letters step by 1024, so "2M" is 2 * 1048576. At the upper edge, 16777215T is
// 2^64 - 2^40 and still fits. Its expected value needs UINT64_C, because the same product in
// signed 64-bit arithmetic would overflow. An empty list still accepts a bare number.
INSTANTIATE_TEST_SUITE_P(
    Table, SuffixedNumber,
    testing::Values(suffixed_case{"0", "KMGT", SUCCEED, 0}, suffixed_case{"100", "KMGT", SUCCEED, 100},
                    suffixed_case{"1K", "KMGT", SUCCEED, 1024}, suffixed_case{"2M", "KMGT", SUCCEED, 2097152},
                    suffixed_case{"1G", "KMGT", SUCCEED, 1073741824},
                    suffixed_case{"1T", "KMGT", SUCCEED, 1099511627776},
                    suffixed_case{"1k", "KMGT", FAIL, 0}, suffixed_case{"", "KMGT", FAIL, 0},
                    suffixed_case{"K", "KMGT", FAIL, 0}, suffixed_case{"-1", "KMGT", FAIL, 0},
                    suffixed_case{"+1", "KMGT", FAIL, 0}, suffixed_case{" 1", "KMGT", FAIL, 0},
                    suffixed_case{"1 ", "KMGT", FAIL, 0}, suffixed_case{"1KK", "KMGT", FAIL, 0},
                    suffixed_case{"0x10", "KMGT", FAIL, 0},
                    suffixed_case{"18446744073709551615", "KMGT", SUCCEED, UINT64_MAX},
                    suffixed_case{"18446744073709551616", "KMGT", FAIL, 0},
                    suffixed_case{"16777216T", "KMGT", FAIL, 0},  // 2^64: refused, not wrapped
                    suffixed_case{"16777215T", "KMGT", SUCCEED, UINT64_C(16777215) * 1099511627776},
                    suffixed_case{"2m", "KMGT", FAIL, 0}, suffixed_case{"2m", "smhdw", SUCCEED, 120},
                    suffixed_case{"1h", "mhdw", SUCCEED, 3600}, suffixed_case{"1d", "mhdw", SUCCEED, 86400},
                    suffixed_case{"1w", "mhdw", SUCCEED, 604800}, suffixed_case{"5", "", SUCCEED, 5}));

}  // namespace

/*
 * Checks how an encoding name is turned into a code page number, and the table behind the names.
 * The first part feeds lookup_code_page single spellings, good and bad. The second part walks the
 * rows returned by code_page_names, first for their order and count, then by sending each row back
 * through lookup_code_page. A change to the table therefore has to agree with the sample rows, the
 * fixed counts and the round trip.
 */
#include <gtest/gtest.h>

#include <string>

#include "trv/common.h"
#include "trv/encoding.h"

namespace {

struct lookup_case {
  const char* encoding;
  int status;
  // Compared only when the lookup succeeds; the 0 in FAIL rows is a filler, whereas in the "ANSI"
  // row it is a real result.
  uint32_t code_page;
};

class CodePageLookup : public testing::TestWithParam<lookup_case> {};

TEST_P(CodePageLookup, FindsTheCodePageOrFails) {
  const lookup_case& c = GetParam();
  // Lies above 65001, the last number in the table, so a success that forgets to set the output is
  // noticed.
  uint32_t code_page = 77777;
  EXPECT_EQ(c.status, lookup_code_page(c.encoding, code_page));
  if (c.status == SUCCEED) {
    EXPECT_EQ(c.code_page, code_page);
  }
}

// Names match in their exact case, and the number prefix is lower-case "cp". "CP866" is found
// although "CP1251" is not, so upper-case "CP" is no general prefix. 4294968547 is 2^32 + 1251: a
// parser that kept only the low 32 bits would wrongly find 1251. An empty or null name gives page
// 0, the same as "ANSI".
INSTANTIATE_TEST_SUITE_P(
    Names, CodePageLookup,
    testing::Values(lookup_case{"WINDOWS-1251", SUCCEED, 1251}, lookup_case{"1251", SUCCEED, 1251},
                    lookup_case{"cp1251", SUCCEED, 1251}, lookup_case{"CP1251", FAIL, 0},
                    lookup_case{"windows-1251", FAIL, 0}, lookup_case{"Cp1251", FAIL, 0},
                    lookup_case{"KOI8-R", SUCCEED, 20866}, lookup_case{"20866", SUCCEED, 20866},
                    lookup_case{"CP866", SUCCEED, 866}, lookup_case{"cp866", SUCCEED, 866},
                    lookup_case{"UTF-8", SUCCEED, 65001}, lookup_case{"cp65001", SUCCEED, 65001},
                    lookup_case{"UTF-16", SUCCEED, 1200}, lookup_case{"UNICODEFFFE", SUCCEED, 1201},
                    lookup_case{"UTF-32", SUCCEED, 12000}, lookup_case{"UTF-32BE", SUCCEED, 12001},
                    lookup_case{"ANSI", SUCCEED, 0}, lookup_case{"0", SUCCEED, 0}, lookup_case{"cp0", SUCCEED, 0},
                    lookup_case{"", SUCCEED, 0}, lookup_case{nullptr, SUCCEED, 0},
                    // Duplicated names find their first row; the second is reachable by number.
                    lookup_case{"ISO-2022-JP", SUCCEED, 50220}, lookup_case{"50222", SUCCEED, 50222},
                    lookup_case{"EUC-JP", SUCCEED, 20932}, lookup_case{"51932", SUCCEED, 51932},
                    // Rows without a name answer to their number only.
                    lookup_case{"709", SUCCEED, 709}, lookup_case{"cp50939", SUCCEED, 50939},
                    // Only the exact decimal text matches.
                    lookup_case{"01251", FAIL, 0}, lookup_case{"+1251", FAIL, 0}, lookup_case{"1251 ", FAIL, 0},
                    lookup_case{" 1251", FAIL, 0}, lookup_case{"cp", FAIL, 0}, lookup_case{"cp01251", FAIL, 0},
                    lookup_case{"1234", FAIL, 0}, lookup_case{"4294968547", FAIL, 0},
                    lookup_case{"99999999999999999999", FAIL, 0},
                    // Names of the line-ending table that the code page table does not know.
                    lookup_case{"UTF-16LE", FAIL, 0}, lookup_case{"UCS-2", FAIL, 0},
                    lookup_case{"UTF-32LE", FAIL, 0}, lookup_case{"NO-SUCH-ENCODING", FAIL, 0}));

TEST(CodePageTable, HasTheRowsInOrder) {
  const auto rows = code_page_names();
  // Must stop the test on a mismatch, since front and back are undefined on an empty range. Adding
  // or removing a row means changing this count, and the count of unnamed rows below if the row
  // has no name.
  ASSERT_EQ(153u, rows.size());
  EXPECT_EQ(0u, rows.front().code_page);
  EXPECT_STREQ("ANSI", rows.front().name);
  EXPECT_EQ(65001u, rows.back().code_page);
  EXPECT_STREQ("UTF-8", rows.back().name);
  int unnamed = 0;
  // Starts at 1 to compare each row with the one before it. The unnamed count loses nothing by
  // this, as row 0 is expected to be "ANSI". The strict comparison also rules out a repeated
  // number.
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LT(rows[i - 1].code_page, rows[i].code_page) << "row " << i;
    if (rows[i].name == nullptr) ++unnamed;
  }
  EXPECT_EQ(12, unnamed);
}

TEST(CodePageTable, EveryRowIsFoundByNumberAndItsName) {
  for (const code_page_name& row : code_page_names()) {
    // Declared inside the loop so that a result from the previous row cannot carry over.
    uint32_t code_page = 77777;
    ASSERT_EQ(SUCCEED, lookup_code_page(std::to_string(row.code_page).c_str(), code_page));
    EXPECT_EQ(row.code_page, code_page);
    ASSERT_EQ(SUCCEED, lookup_code_page(("cp" + std::to_string(row.code_page)).c_str(), code_page));
    EXPECT_EQ(row.code_page, code_page);
    // A null name is a valid argument that yields page 0, so looking it up would not lead back to
    // this row.
    if (row.name == nullptr) continue;
    ASSERT_EQ(SUCCEED, lookup_code_page(row.name, code_page));
    // 50222 shares the name "ISO-2022-JP" with 50220, and 51932 shares "EUC-JP" with 20932. A
    // search by name ends at the lower number, so for these two rows the expected result is the
    // other row of the pair.
    const bool second_of_a_pair = row.code_page == 50222 || row.code_page == 51932;
    EXPECT_EQ(second_of_a_pair ? (row.code_page == 50222 ? 50220u : 20932u) : row.code_page, code_page)
        << row.name;
  }
}

}  // namespace

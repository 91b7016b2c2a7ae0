// The text exposition: family lines, labels with escapes, and numbers.
#include "exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// One family call gives both the HELP and the TYPE line. Help escapes backslash and newline, and
// label values escape the double quote as well. An empty label list prints no braces.
TEST(Exposition, FamilyAndSamples) {
  exposition_writer writer;
  writer.family("a_total", "counter", "Help with \\ and\nline.");
  writer.sample("a_total", {}, 12ULL);
  writer.sample("a_total", {{"k", "v"}, {"path", "C:\\dir \"x\"\n"}}, 0.5);
  EXPECT_EQ(writer.text(),
            "# HELP a_total Help with \\\\ and\\nline.\n"
            "# TYPE a_total counter\n"
            "a_total 12\n"
            "a_total{k=\"v\",path=\"C:\\\\dir \\\"x\\\"\\n\"} 0.5\n");
}

TEST(Exposition, Numbers) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(exposition_number(c.value), c.text) << c.text;
}

TEST(Exposition, LargeCountersStayExact) {
  exposition_writer writer;
  // This is 2^64 - 1. A double keeps 53 significant bits and would round it to 2^64, so the digits
  // match only if the integer never passes through a double.
  writer.sample("b", {}, 18446744073709551615ULL);
  EXPECT_EQ(writer.text(), "b 18446744073709551615\n");
}

}  // namespace

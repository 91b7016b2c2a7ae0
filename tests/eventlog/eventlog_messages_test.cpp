// The texts of event log records: severity names, classic messages from message
// files with insertion strings and parameter references, the stand-in texts when no
// message can be made, newer events' data, and the fields of eventlog_ext filters.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "active/eventlog_filters.h"
#include "active/eventlog_reader.h"
#include "fake_eventlog.h"

namespace {

namespace fe = fake_eventlog;

// A type outside the known set keeps its own number as the value but takes the name Information: 3
// gives {3, "Information"}. Types 0 and 4 share value 1, so neither the name nor the value alone
// tells which type came in.
TEST(EventlogSeverity, ClassicTypes) {
  const struct {
    uint16_t type;
    uint16_t value;
    std::string name;
  } cases[] = {{0, 1, "Information"},    {4, 1, "Information"},   {2, 2, "Warning"}, {1, 4, "Error"},
               {16, 7, "Failure Audit"}, {8, 8, "Success Audit"}, {3, 3, "Information"}};
  for (const auto& c : cases) {
    const eventlog_severity s = map_classic_severity(c.type);
    EXPECT_EQ(c.value, s.value) << c.type;
    EXPECT_EQ(c.name, s.name) << c.type;
  }
}

// In these cases the audit keywords count only for levels 0 and 4; level 2 with the success
// keyword stays Error with value 4. With both keywords set, failure wins. Level 17 has no name of
// its own, so it keeps 17 as its value and is called Information.
TEST(EventlogSeverity, NewerLevelsAndAuditKeywords) {
  const struct {
    uint8_t level;
    uint64_t keywords;
    uint16_t value;
    std::string name;
  } cases[] = {{1, 0, 9, "Critical"},
               {2, 0, 4, "Error"},
               {3, 0, 2, "Warning"},
               {5, 0, 10, "Verbose"},
               {0, 0, 1, "Information"},
               {4, 0, 1, "Information"},
               {0, TRV_KEYWORD_AUDIT_SUCCESS, 8, "Success Audit"},
               {4, TRV_KEYWORD_AUDIT_FAILURE, 7, "Failure Audit"},
               {0, TRV_KEYWORD_AUDIT_FAILURE | TRV_KEYWORD_AUDIT_SUCCESS, 7, "Failure Audit"},
               {2, TRV_KEYWORD_AUDIT_SUCCESS, 4, "Error"},
               {17, 0, 17, "Information"}};
  for (const auto& c : cases) {
    const eventlog_severity s = map_event6_severity(c.level, c.keywords);
    // The cast makes the level print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(c.value, s.value) << int(c.level);
    EXPECT_EQ(c.name, s.name) << int(c.level);
  }
}

TEST(EventlogMessages, ParameterReferences) {
  // The text of entry 3 is itself a reference, which shows whether replaced text is scanned again.
  const std::map<uint32_t, std::string> parameters = {{1, "one"}, {22, "twenty-two"}, {3, "%%1"}};
  const auto lookup = [&](uint32_t id) -> std::optional<std::string> {
    auto it = parameters.find(id);
    // An empty result leaves the reference in the message as it was written, as in "%%9 unknown".
    if (it == parameters.end()) return std::nullopt;
    return it->second;
  };
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {"%%1", "one"},
      {"a %%22 b %%1.", "a twenty-two b one."},
      {"%1 and %%22", "%1 and twenty-two"},  // single references count only when no double one is left
      {"%1 and %22", "one and twenty-two"},
      {"100% sure %x", "100% sure %x"},
      {"%%%1", "%%%1"},  // a reference right after a percent sign stays
      {"%%9 unknown", "%%9 unknown"},
      {"%%3 then %%1", "%%1 then one"},  // replacements are not read again
      {"ends with %", "ends with %"},
      {"%%99999999999", "%%99999999999"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The translation works in place, so each case runs on a copy and the original text stays
    // available as the failure label.
    std::string message = c.message;
    translate_message_params(message, lookup);
    EXPECT_EQ(c.expected, message) << c.message;
  }
}

class ClassicMessages : public ::testing::Test {
 protected:
  std::string message(const classic_event_record& record) {
    // A new source is built from state_ on each call, so a test can change the registration
    // between two messages.
    fe::classic_source source(state_);
    return classic_event_message(source, "Application", record);
  }
  fe::state state_;
};

// The search passes over a file that is absent and the empty entry between the two semicolons,
// then stops at first.dll. The percent sign inside "100% load" is kept as text, %3 stays because
// only two strings were given, and the trailing line end and space are trimmed.
TEST_F(ClassicMessages, FromTheFirstMessageFileThatHasIt) {
  state_.sources["App"].event_files = "missing.dll;;first.dll;second.dll";
  state_.message_files["first.dll"][0x40000001] = "Started %1 with %2 and %3.\r\n ";
  state_.message_files["second.dll"][0x40000001] = "not this one";
  EXPECT_EQ("Started svc with 100% load and %3.",
            message(fe::classic(4, 0x40000001, "App", {"svc", "100% load"})));
}

// Insertion strings go in first and references are resolved afterwards: "Access %1 was %%1537."
// becomes "Access %%1537 was %%1537.", and then both references turn into DELETE.
TEST_F(ClassicMessages, ParameterFileRefsAreReplaced) {
  state_.sources["App"].event_files = "app.dll";
  state_.sources["App"].parameter_file = "params.dll";
  state_.message_files["app.dll"][7] = "Access %1 was %%1537.";
  state_.message_files["params.dll"][1537] = "DELETE";
  // An insertion string that looks like a reference is replaced too.
  EXPECT_EQ("Access DELETE was DELETE.", message(fe::classic(4, 7, "App", {"%%1537"})));
  // When the parameter file cannot supply the text, the message is still used and its reference
  // stays visible.
  state_.sources["App"].parameter_file = "absent.dll";
  EXPECT_EQ("Access x was %%1537.", message(fe::classic(4, 7, "App", {"x"})));
}

TEST_F(ClassicMessages, WithoutAMessageTheStandInTextAndTheStrings) {
  const std::string stand_in =
      "The description for Event ID:%lu in Source:'%s' cannot be found. The local computer may not have the "
      "necessary registry information or message DLL files to display messages from a remote computer.";
  // The id is an unsigned long because the format reads it with %lu.
  auto expected = [&](unsigned long id, const std::string& source) {
    return trv_format(stand_in.c_str(), id, source.c_str());
  };
  // No source registered at all; a file that does not have the message; no strings.
  EXPECT_EQ(expected(1000, "NoFile") + " The following information is part of the event: a; 50%; ; %1",
            message(fe::classic(1, 0x400003E8, "NoFile", {"a", "50%", "", "%1"})));
  state_.sources["Known"].event_files = "known.dll";
  state_.message_files["known.dll"][5] = "five";
  EXPECT_EQ(expected(6, "Known"), message(fe::classic(1, 6, "Known")));
  EXPECT_EQ(expected(0xFFFF, ""), message(fe::classic(1, 0xC000FFFF, "")));
}

TEST(Event6Messages, PublisherTextOrStandInWithData) {
  const std::string stand_in = trv_format(
      "The description for Event ID:%lu in Source:'%s' cannot be found. Either the component that raises this "
      "event is not installed on your local computer or the installation is corrupted. You can install or repair "
      "the component on the local computer. If the event originated on another computer, the display information "
      "had to be saved with the event.",
      7UL, "Prov");
  event6_record record = fe::newer(1, 4, 7, "Prov", "formatted");
  EXPECT_EQ("formatted", event6_message(record));
  record.message.reset();
  EXPECT_EQ(stand_in, event6_message(record));
  // The data kind selects which field supplies the tail: data_list for a list, data_text for a
  // single text.
  record.data = event6_record::data_kind::list;
  record.data_list = {"x", "", "y"};
  EXPECT_EQ(stand_in + " The following information was included with the event: x; y", event6_message(record));
  // A list with no items adds nothing, not even the introductory sentence.
  record.data_list.clear();
  EXPECT_EQ(stand_in, event6_message(record));
  record.data = event6_record::data_kind::text;
  record.data_text = "single";
  EXPECT_EQ(stand_in + "The following information was included with the event: single", event6_message(record));
}

TEST(Event6Messages, CreationTimes) {
  // A time before the Unix epoch comes out as 0 and not as a negative number.
  EXPECT_EQ(0, eventlog_unix_time(0));
  EXPECT_EQ(0, eventlog_unix_time(116444736000000000ULL));
  // One second is 10,000,000 units, so the added 9,999,999 is one unit short of the next second;
  // the result must be cut down to 1700000000, not rounded up.
  EXPECT_EQ(1700000000, eventlog_unix_time(116444736000000000ULL + 1700000000ULL * 10000000ULL + 9999999ULL));
}

// Fields beyond the fourth are dropped and missing ones become empty; null text acts like empty
// text. Leading blanks and tabs are removed, but at the end only the tabs go, so "  a \t\t" gives
// "a ". A '\0' delimiter turns splitting off.
TEST(EventlogExtFilters, DecodingFields) {
  const struct {
    const char* text;
    char delimiter;
    std::string fields[4];
  } cases[] = {
      {"a,b,c,d", ',', {"a", "b", "c", "d"}},
      {"a,b,c,d,e", ',', {"a", "b", "c", "d"}},
      {"  a \t\t, \tb,c", ',', {"a ", "b", "c", ""}},
      {",,,1000", ',', {"", "", "", "1000"}},
      {"only", ',', {"only", "", "", ""}},
      {"", ',', {"", "", "", ""}},
      {nullptr, ',', {"", "", "", ""}},
      {"x|y,z", '|', {"x", "y,z", "", ""}},
      {"whole,text", '\0', {"whole,text", "", "", ""}},
  };
  for (const auto& c : cases) {
    // The old contents prove that all four fields are written, including those the text does not
    // reach.
    std::string got[4] = {"stale", "stale", "stale", "stale"};
    std::string* fields[4] = {&got[0], &got[1], &got[2], &got[3]};
    decode_filter(c.text, fields, c.delimiter, 0);
    // The null case needs a substitute label, since a null character pointer must not be streamed.
    for (int i = 0; i < 4; i++) EXPECT_EQ(c.fields[i], got[i]) << (c.text ? c.text : "(none)") << " field " << i;
  }
}

// The exclusion is added first yet must come out last, while the two inclusions keep their order.
// The entry of "other" is left out.
TEST(EventlogExtFilters, IncludeFiltersComeFirst) {
  regexp_list list;
  regexp_list_add(list, "set", ",,,1", TRV_EXPR_EVENT_EXCLUDE, ',', 1);
  regexp_list_add(list, "other", "x", TRV_EXPR_EVENT_INCLUDE, ',', 1);
  regexp_list_add(list, "set", "b", TRV_EXPR_INCLUDED, ',', 0);
  regexp_list_add(list, "set", "a,Error", TRV_EXPR_EVENT_INCLUDE, ',', 0);
  std::vector<eventlog_ext_filter> filters;
  construct_eventlog_ext_filters(list, "@set", filters);
  // This must stop the test on a wrong count, because the lines below index the vector.
  ASSERT_EQ(3u, filters.size());
  EXPECT_EQ(TRV_EXPR_INCLUDED, filters[0].type);
  // For this type the expression "b" is not put into the pattern field.
  EXPECT_EQ("", filters[0].pattern);
  EXPECT_EQ(TRV_EXPR_EVENT_INCLUDE, filters[1].type);
  EXPECT_EQ("a", filters[1].pattern);
  // "a,Error" is split at the comma: the first field is the pattern and the second the severity.
  EXPECT_EQ("Error", filters[1].severity);
  EXPECT_EQ(0, filters[1].case_sensitive);
  EXPECT_EQ(TRV_EXPR_EVENT_EXCLUDE, filters[2].type);
  // In ",,,1" three empty fields come before the event id, so the exclusion depends on the id
  // alone.
  EXPECT_EQ("1", filters[2].logeventid);
  // Without the leading "@" the name refers to no expression set, and the filters left from the
  // earlier call are cleared.
  construct_eventlog_ext_filters(list, "set", filters);
  EXPECT_TRUE(filters.empty());

  construct_eventlog_ext_filters(list, "@set", filters);
  // Case is ignored here, so "A b" matches "a" and "error" matches "Error"; id 2 avoids the
  // exclusion.
  EXPECT_TRUE(eventlog_ext_filters_pass(filters, list, "A b", "error", "src", "2"));
  // Only the id differs from the passing call: 1 hits the exclusion, which overrides the matching
  // inclusions.
  EXPECT_FALSE(eventlog_ext_filters_pass(filters, list, "A b", "error", "src", "1"));
  // "b" does not contain "a", and failing that one inclusion is enough to reject the record.
  EXPECT_FALSE(eventlog_ext_filters_pass(filters, list, "b", "error", "src", "2"));
}

}  // namespace

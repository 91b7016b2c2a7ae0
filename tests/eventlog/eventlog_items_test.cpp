// eventlog and eventlog_ext items over an in-memory event log, through both families
// of functions: parameter checks, filters, global regular expression sets, "skip"
// mode, positions after a cleared log, budgets, refused values, missing logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "active/eventlog_reader.h"
#include "eventlog_test.h"

namespace {

using eventlog_test::EventlogItems;
using Messages = std::vector<std::string>;
namespace fe = fake_eventlog;

// One record, written into a classic log and a newer channel alike.
struct record_fields {
  uint16_t classic_type;  // 0 information, 1 error, 2 warning, 8/16 audits
  uint8_t level;          // the newer functions' level
  uint32_t id;
  std::string source;
  std::string message;
};

// Runs each of its tests twice, once over the classic logs and once over the newer channels. A
// test must therefore put the same records into both forms, which fill does, and expect the same
// values unless it asks for the version.
class BothFamilies : public EventlogItems, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    EventlogItems::SetUp();
    // Version 5 sends the check through the classic functions and version 10 through the newer
    // ones.
    log_.version = GetParam();
  }

  // A log of that name in both forms, its first record numbered `first`.
  void fill(const std::string& name, const std::vector<record_fields>& records, uint64_t first = 1) {
    fe::classic_log& log = log_.logs[name];
    // Classic records carry no number of their own here: the log has only the number of its oldest
    // record and the rest follow by place. Newer events are given theirs one by one, so the
    // counter below keeps both alike: with `first` 41, five records are 41 to 45 in both forms.
    log.oldest = first;
    log.records.clear();
    fe::channel& channel = log_.channels[name];
    channel.events.clear();
    uint64_t number = first;
    for (const record_fields& fields : records) {
      // The message file says only "%1": each record brings its own text.
      log.records.push_back(fe::classic(fields.classic_type, fields.id, fields.source, {fields.message}));
      // A classic record holds only the strings to insert. Its text is found through the source,
      // which names the message file, and the identifier, which selects the template in it; an
      // identifier without an entry would have no template. The newer event is handed its finished
      // text.
      log_.sources[fields.source].event_files = fields.source + ".dll";
      log_.message_files[fields.source + ".dll"][fields.id] = "%1";
      // The identifier is narrowed to 16 bits for the newer form, so identifiers above 65535 would
      // differ between the two families.
      channel.events.push_back(fe::newer(number, fields.level, static_cast<uint16_t>(fields.id), fields.source,
                                         fields.message));
      number++;
    }
  }

  // The records are chosen so that a loose filter shows. 7036 occurs with three different
  // severities, 17036 contains it, and the last message mentions it as text. "ERROR" stands in
  // capitals in the messages of records 2 and 4 only.
  static std::vector<record_fields> system_records() {
    return {{4, 4, 7036, "Service Control Manager", "service entered the running state"},
            {1, 2, 1000, "Application Error", "ERROR faulting application"},
            {2, 3, 7036, "Service Control Manager", "service entered the stopped state"},
            {1, 2, 7036, "Service Control Manager", "ERROR in a service"},
            {4, 4, 17036, "Other", "an identifier that contains 7036"}};
  }
};

INSTANTIATE_TEST_SUITE_P(Versions, BothFamilies, ::testing::Values(5u, 10u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           // Names the test instances by family; versions below 6 are the classic
                           // one, the same limit the tests below use for their expectations.
                           return info.param < 6 ? std::string("Classic") : std::string("Newer");
                         });

TEST_F(EventlogItems, ParametersAreCheckedInOrder) {
  // This set exists, so the row that names @errors fails for its surplus parameter and not for an
  // unknown set.
  regexp_list_add(context_.regexps, "errors", "ERROR", TRV_EXPR_INCLUDED, ',', 1);
  // The refused line limits 0 and 1001 stand on both sides of the accepted range. The mode is
  // compared with its letter case: "Skip" is refused here, while "skip" is accepted in the tests
  // below.
  const struct {
    std::string key;
    const char* message;
  } cases[] = {
      {"eventlog[System", "Invalid item key format."},
      {"eventlog", "Invalid number of parameters."},
      {"eventlog[]", "Invalid first parameter."},
      {"eventlog[,a]", "Invalid first parameter."},
      {"eventlog[System,a,b,c,d,1,all,x]", "Too many parameters."},
      {"eventlog[System,@nowhere]", "Global regular expression \"nowhere\" does not exist."},
      {"eventlog[System,,@sev]", "Global regular expression \"sev\" does not exist."},
      {"eventlog[System,,,@src]", "Global regular expression \"src\" does not exist."},
      {"eventlog[System,,,,@id]", "Global regular expression \"id\" does not exist."},
      {"eventlog[Application,,,,,0]", "Invalid sixth parameter."},
      {"eventlog[Application,,,,,1001]", "Invalid sixth parameter."},
      {"eventlog[Application,,,,,many]", "Invalid sixth parameter."},
      {"eventlog[Application,,,,,,Skip]", "Invalid seventh parameter."},
      {"eventlog[Application,,,,,,none]", "Invalid seventh parameter."},
      {"eventlog_ext[System", "Invalid item key format."},
      {"eventlog_ext", "Invalid number of parameters."},
      {"eventlog_ext[]", "Invalid first parameter."},
      {"eventlog_ext[System,@errors,,1,all,x]", "Too many parameters."},
      {"eventlog_ext[System,errors]", "Global regular expression \"rrors\" does not exist."},
      {"eventlog_ext[System,,,0]", "Invalid fourth parameter."},
      {"eventlog_ext[System,,,abc]", "Invalid fourth parameter."},
      {"eventlog_ext[System,,,,Skip]", "Invalid fifth parameter."},
  };
  for (const auto& c : cases) {
    active_item& item = add_item(c.key);
    std::string error;
    EXPECT_EQ(FAIL, check(item, &error)) << c.key;
    EXPECT_EQ(c.message, error) << c.key;
  }
  // Checked once for all the rows: a wrong parameter must be reported before any log is opened,
  // and no value may be sent.
  EXPECT_EQ(0, log_.opens);
  EXPECT_TRUE(take().empty());
}

TEST_P(BothFamilies, EveryRecordOnceWithItsFields) {
  // Starting at 41 and not 1 keeps a record's number apart from its place in the list.
  fill("System", system_records(), 41);
  active_item& item = add_item("eventlog[System]");
  ASSERT_EQ(SUCCEED, check(item));
  const std::vector<eventlog_test::sent_value> values = take();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(5u, values.size());
  EXPECT_EQ("service entered the running state", values[0].value);
  EXPECT_EQ(41u, values[0].lastlogsize);
  EXPECT_EQ(1700000000, values[0].timestamp);
  EXPECT_EQ("Service Control Manager", values[0].source);
  // Both families must arrive at the same severity: classic type 4 and level 4 give 1, type 1 and
  // level 2 give 4, type 2 and level 3 give 2.
  EXPECT_EQ(1, values[0].severity);
  EXPECT_EQ(7036, values[0].eventid);
  EXPECT_EQ(4, values[1].severity);
  EXPECT_EQ(1000, values[1].eventid);
  EXPECT_EQ(2, values[2].severity);
  EXPECT_EQ(45u, values[4].lastlogsize);
  EXPECT_EQ(45u, item.lastlogsize);
  EXPECT_EQ(45u, last_sent_);

  // The position is the number of the last record read, so a second check starts after 45 and
  // finds nothing.
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take().empty());
  // The new record is 46 in both forms: the classic log reaches it by place, 41 + 5, and the
  // channel is told the number.
  log_.logs["System"].records.push_back(fe::classic(4, 1, "Other", {"late"}));
  log_.channels["System"].events.push_back(fe::newer(46, 4, 1, "Other", "late"));
  // fill has already given the source "Other" its message file, so only the template for the new
  // identifier is needed.
  log_.message_files["Other.dll"][1] = "%1";
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Messages{"late"}), take_messages());
  EXPECT_EQ(46u, item.lastlogsize);
}

TEST_P(BothFamilies, FiltersOnSeveritySourceAndIdentifier) {
  fill("System", system_records());
  // A record must pass all the filters given. ERROR with 7036 leaves only record 4, since record 2
  // has the identifier 1000. Severity and source match in any letter case, and a severity pattern
  // may name several, as in Warning|Error; there record 2 falls out because its source does not
  // contain "Service".
  const struct {
    std::string key;
    Messages expected;
  } cases[] = {
      {"eventlog[System,,Error]", {"ERROR faulting application", "ERROR in a service"}},
      {"eventlog[System,,error]", {"ERROR faulting application", "ERROR in a service"}},
      {"eventlog[System,,,,^7036$]",
       {"service entered the running state", "service entered the stopped state", "ERROR in a service"}},
      {"eventlog[System,,,service control]",
       {"service entered the running state", "service entered the stopped state", "ERROR in a service"}},
      {"eventlog[System,ERROR,,,7036]", {"ERROR in a service"}},
      {"eventlog[System,error]", {}},  // the message is matched case-sensitively
      {"eventlog[System,,Warning|Error,Service]", {"service entered the stopped state", "ERROR in a service"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own item with its own position, so every filter sees all five records.
    active_item& item = add_item(c.key);
    ASSERT_EQ(SUCCEED, check(item)) << c.key;
    EXPECT_EQ(c.expected, take_messages()) << c.key;
    EXPECT_EQ(5u, item.lastlogsize) << c.key;  // records passed over are not read again
  }
}

TEST_P(BothFamilies, GlobalSetsInFilters) {
  fill("System", system_records());
  // The two sets work in opposite ways: "scm" takes sources that contain its text, and "running"
  // takes messages that do not contain its text. Record 1 falls out by its message, records 2 and
  // 5 by their source.
  regexp_list_add(context_.regexps, "scm", "Service Control", TRV_EXPR_ANY_INCLUDED, ',', 0);
  regexp_list_add(context_.regexps, "running", "running", TRV_EXPR_NOT_INCLUDED, ',', 1);
  active_item& item = add_item("eventlog[System,@running,,@scm]");
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Messages{"service entered the stopped state", "ERROR in a service"}), take_messages());
}

TEST_P(BothFamilies, SkipOnFirstUseMovesToTheNewestRecord) {
  fill("System", system_records(), 100);
  active_item& item = add_item("eventlog[System,,,,,,skip]");
  ASSERT_EQ(1, item.skip_old_data);
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take().empty());
  // The newest record is 100 + 4. The position moves there without anything being sent.
  EXPECT_EQ(104u, item.lastlogsize);
  // Cleared after the first check; if it stayed set, record 105 below would be skipped as old too.
  EXPECT_EQ(0, item.skip_old_data);

  log_.logs["System"].records.push_back(fe::classic(4, 1, "Other", {"new"}));
  log_.channels["System"].events.push_back(fe::newer(105, 4, 1, "Other", "new"));
  log_.message_files["Other.dll"][1] = "%1";
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Messages{"new"}), take_messages());

  // "all" reads everything even on first use.
  active_item& all = add_item("eventlog[System,,,,,,all]");
  ASSERT_EQ(SUCCEED, check(all));
  // This is a new item with a position of its own, so it gets the five old records and the one
  // added above.
  EXPECT_EQ(6u, take().size());
}

TEST_P(BothFamilies, APositionPastTheNewestRecordRestartsAtTheOldest) {
  fill("System", system_records(), 10);
  // The log holds records 10 to 14, so 500000 can only come from a log that has since been
  // cleared. Keeping that position would hold back every record until the numbers grew past it.
  active_item& item = add_item("eventlog[System]", 10, 500000);
  ASSERT_EQ(SUCCEED, check(item));
  const Messages messages = take_messages();
  ASSERT_EQ(5u, messages.size());
  EXPECT_EQ("service entered the running state", messages.front());
  EXPECT_EQ(14u, item.lastlogsize);
}

TEST_P(BothFamilies, AnEmptyLogGivesNothing) {
  fill("Application", {});
  active_item& item = add_item("eventlog[Application]", 10, 0);
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(0u, item.lastlogsize);
  active_item& skip = add_item("eventlog[Application,,,,,,skip]");
  ASSERT_EQ(SUCCEED, check(skip));
  // The flag is cleared although there was nothing to skip; otherwise the first records written
  // later would be taken for old ones.
  EXPECT_EQ(0, skip.skip_old_data);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(0u, skip.lastlogsize);

  // An empty classic log may call its oldest record 0: there is still nothing to read.
  fill("Empty", {}, 0);
  active_item& empty = add_item("eventlog[Empty]", 10, 7);
  ASSERT_EQ(SUCCEED, check(empty));
  EXPECT_TRUE(take().empty());
  // The families differ here: the classic one leaves the position at 7, and the newer one sets it
  // back to 0.
  EXPECT_EQ(GetParam() < 6 ? 7u : 0u, empty.lastlogsize);
  // Covers all three items above: an empty log must be recognized without trying to read a record.
  EXPECT_EQ(0, log_.reads);
}

TEST_P(BothFamilies, AMissingLogFailsTheCheck) {
  fill("System", system_records());
  active_item& item = add_item("eventlog[NoSuchChannel]");
  std::string error;
  EXPECT_EQ(FAIL, check(item, &error));
  // The message shows where each family notices the missing log: the classic one at the log's
  // registry key, the newer one on opening the channel.
  EXPECT_EQ(GetParam() < 6 ? "Can't open Registry Key 'SYSTEM\\CurrentControlSet\\Services\\EventLog\\NoSuchChannel'"
                           : "cannot open eventlog 'NoSuchChannel'",
            error);
  EXPECT_EQ(0u, item.lastlogsize);
  // The failing path must also close whatever it opened.
  EXPECT_EQ(log_.opens, log_.closes);
}

TEST_P(BothFamilies, UnreadableRecordsArePassedOver) {
  fill("System", system_records());
  // The numbers are record numbers, so the second and third records cannot be read in either form.
  log_.logs["System"].unreadable = {2, 3};
  log_.channels["System"].unreadable = {2, 3};
  active_item& item = add_item("eventlog[System]");
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Messages{"service entered the running state", "ERROR in a service", "an identifier that contains 7036"}),
            take_messages());
  // The position moves past the unreadable records as well. They neither fail the check nor stop
  // the later records, and the next check does not try them again.
  EXPECT_EQ(5u, item.lastlogsize);
}

TEST_P(BothFamilies, BudgetsLimitSentAndExaminedRecords) {
  std::vector<record_fields> records;
  // Record i + 1 has the identifier 1 when i is odd, so the records with identifier 1 have the
  // even numbers 2, 4, 6 and so on.
  for (int i = 0; i < 200; i++)
    records.push_back({4, 4, static_cast<uint32_t>(i % 2 ? 1 : 2), "Src", i % 2 ? "odd" : "even"});
  fill("Application", records);
  // maxlines 2 and an interval of 10 s: 20 values and 80 records at most.
  active_item& item = add_item("eventlog[Application,,,,,2]", 10);
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(20u, take().size());
  // Without a filter each record is sent, so the limit of 2 * 10 values is reached at record 20,
  // long before the limit on examined records.
  EXPECT_EQ(20u, item.lastlogsize);
  active_item& few = add_item("eventlog[Application,,,,^1$,2]", 10);
  ASSERT_EQ(SUCCEED, check(few));
  EXPECT_EQ(20u, take().size());  // records 2, 4, ... 40
  EXPECT_EQ(40u, few.lastlogsize);
  active_item& none = add_item("eventlog[Application,nothing,,,,2]", 10);
  ASSERT_EQ(SUCCEED, check(none));
  EXPECT_TRUE(take().empty());
  // Nothing matches, so only the second limit, four times the first, ends the check. The position
  // still moves past the examined records, so the next check would go on at 81 and not search the
  // same ones again.
  EXPECT_EQ(80u, none.lastlogsize);  // 80 records examined
}

// With a buffer of 4 and no server, two records fit per check; each arrives once.
TEST_P(BothFamilies, RefusedRecordsAreReadAgain) {
  // Both the setting and the buffer get the small size, and the buffer is replaced by a new one
  // first so that nothing is left in it.
  trv_settings().buffer_size = 4;
  context_.buffer = value_buffer();
  init_value_buffer(context_.buffer, 4);
  fill("System", system_records());
  active_item& item = add_item("eventlog[System]");
  std::vector<uint64_t> numbers;
  // Five records at two per check need three rounds. The limit of five keeps the test from looping
  // for ever if nothing more arrives.
  for (int round = 0; round < 5 && numbers.size() < 5; round++) {
    ASSERT_EQ(SUCCEED, check(item));
    const auto values = take();
    EXPECT_LE(values.size(), 2u);
    for (const auto& v : values) numbers.push_back(v.lastlogsize);
    // The records are numbered from 1, so the count received equals the number of the last
    // accepted record. A position further on would mean that a refused record had been passed over
    // and lost.
    EXPECT_EQ(numbers.size(), item.lastlogsize);
  }
  // The exact list shows that no record is missing, repeated or out of order.
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5}), numbers);
}

TEST_P(BothFamilies, ExtIncludeAndExcludeSets) {
  fill("System", system_records());
  // The patterns hold comma-separated fields for message, severity, source and identifier, and an
  // empty field matches anything. In "in_out" the first pattern takes records 2 and 4, and the
  // second then removes record 2 for its identifier 1000. With only an exclusion, as in "out",
  // everything else passes.
  regexp_list_add(context_.regexps, "in_out", "ERROR,,,", TRV_EXPR_EVENT_INCLUDE, ',', 1);
  regexp_list_add(context_.regexps, "in_out", ",,,^1000$", TRV_EXPR_EVENT_EXCLUDE, ',', 1);
  regexp_list_add(context_.regexps, "out", ",,,^1000$", TRV_EXPR_EVENT_EXCLUDE, ',', 1);
  // No message holds a tab, yet record 3 is expected: a field of blanks counts as empty, and the
  // blanks before "warning" are dropped. The identifier field is left out altogether, which also
  // matches anything.
  regexp_list_add(context_.regexps, "warnings", "\t,  warning,service", TRV_EXPR_EVENT_INCLUDE, ',', 0);
  regexp_list_add(context_.regexps, "plain", "running", TRV_EXPR_INCLUDED, ',', 1);
  const struct {
    std::string key;
    Messages expected;
  } cases[] = {
      {"eventlog_ext[System,@in_out]", {"ERROR in a service"}},
      {"eventlog_ext[System,@out]",
       {"service entered the running state", "service entered the stopped state", "ERROR in a service",
        "an identifier that contains 7036"}},
      {"eventlog_ext[System,@warnings]", {"service entered the stopped state"}},
      {"eventlog_ext[System,@plain]",  // a set without include or exclude records lets everything through
       {"service entered the running state", "ERROR faulting application", "service entered the stopped state",
        "ERROR in a service", "an identifier that contains 7036"}},
      {"eventlog_ext[System,@nowhere]",
       {"service entered the running state", "ERROR faulting application", "service entered the stopped state",
        "ERROR in a service", "an identifier that contains 7036"}},
      {"eventlog_ext[System]",
       {"service entered the running state", "ERROR faulting application", "service entered the stopped state",
        "ERROR in a service", "an identifier that contains 7036"}},
  };
  for (const auto& c : cases) {
    active_item& item = add_item(c.key);
    ASSERT_EQ(SUCCEED, check(item)) << c.key;
    EXPECT_EQ(c.expected, take_messages()) << c.key;
    // The position reaches the last record whatever the sets let through.
    EXPECT_EQ(5u, item.lastlogsize) << c.key;
  }
}

TEST_P(BothFamilies, ExtSkipModeAndMaxlines) {
  fill("System", system_records());
  active_item& skip = add_item("eventlog_ext[System,,,,skip]");
  ASSERT_EQ(SUCCEED, check(skip));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(5u, skip.lastlogsize);
  // The line limit is the fourth parameter here and not the sixth as in eventlog. One line per
  // second over an interval of 2 gives two values, though five records are waiting.
  active_item& limited = add_item("eventlog_ext[System,,,1]", 2);
  ASSERT_EQ(SUCCEED, check(limited));
  EXPECT_EQ(2u, take().size());
}

TEST_F(EventlogItems, NewerAuditSuccessIsSeverityEightAndMatchesByName) {
  log_.version = 10;
  // The audit result is taken from the keywords, as the first two events both have level 0. The
  // first has a further keyword bit set, so the audit bit must be tested by itself and not by
  // comparing the whole value. The third has no audit keyword and must match neither filter.
  log_.channels["Security"].events = {
      fe::newer(1, 0, 4624, "Microsoft-Windows-Security-Auditing", "An account was logged on.",
                TRV_KEYWORD_AUDIT_SUCCESS | 0x8000000000000000ULL),
      fe::newer(2, 0, 4625, "Microsoft-Windows-Security-Auditing", "An account failed to log on.",
                TRV_KEYWORD_AUDIT_FAILURE),
      fe::newer(3, 4, 4688, "Microsoft-Windows-Security-Auditing", "A new process has been created.")};
  active_item& item = add_item("eventlog[Security,,Success Audit]");
  ASSERT_EQ(SUCCEED, check(item));
  const auto values = take();
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ(8, values[0].severity);
  EXPECT_EQ(4624, values[0].eventid);
  active_item& failures = add_item("eventlog[Security,,failure audit]");
  ASSERT_EQ(SUCCEED, check(failures));
  EXPECT_EQ((Messages{"An account failed to log on."}), take_messages());
}

TEST_F(EventlogItems, NewerRecordIdsThatJumpAreTakenAsTheyAre) {
  log_.version = 10;
  // The channel reports more records than its ids cover: ids 5, 9 and 10.
  fe::channel& channel = log_.channels["Application"];
  channel.events = {fe::newer(5, 4, 1, "A", "five"), fe::newer(9, 4, 1, "A", "nine"), fe::newer(10, 4, 1, "A", "ten")};
  channel.count_correction = 3;
  active_item& item = add_item("eventlog[Application]");
  ASSERT_EQ(SUCCEED, check(item));
  const auto values = take();
  ASSERT_EQ(3u, values.size());
  // The value carries the event's own number 9, where counting on from 5 would have given 6.
  EXPECT_EQ(9u, values[1].lastlogsize);
  EXPECT_EQ(10u, item.lastlogsize);
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take().empty());
}

TEST_F(EventlogItems, NewerFunctionsThatCannotBeLoadedFailTheCheck) {
  log_.version = 6;
  log_.newer_available = false;
  // Naming the channel creates it, so the failure below comes from the functions that cannot be
  // loaded and not from a missing log.
  log_.channels["System"];
  active_item& item = add_item("eventlog[System]");
  std::string error;
  EXPECT_EQ(FAIL, check(item, &error));
  EXPECT_EQ("failed to process eventlog", error);
  // The failure is logged once, besides being returned as the item's error.
  EXPECT_EQ(1, log_count("failed to process eventlog"));
}

TEST_F(EventlogItems, TheVersionIsAskedAtEveryCheck) {
  // The two forms hold different records on purpose, so the text received shows which family was
  // used.
  log_.logs["System"].records = {fe::classic(4, 1, "A")};
  log_.channels["System"].events = {fe::newer(1, 4, 1, "A", "newer")};
  active_item& item = add_item("eventlog[System]");
  log_.version = 5;
  ASSERT_EQ(SUCCEED, check(item));
  ASSERT_EQ(1u, take().size());
  log_.version = 10;
  // The newer event has the number 1, so the position goes back to 0; otherwise the event could
  // count as already read.
  item.lastlogsize = 0;
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Messages{"newer"}), take_messages());
}

}  // namespace

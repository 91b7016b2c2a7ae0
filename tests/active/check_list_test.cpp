// The item list of a server: applying replies, adding, updating and removing items,
// the schedule questions and the "active checks" request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "active_test_support.h"

namespace {

using active_test::ActiveTest;

// Each test feeds JSON replies into one context and then looks at the items, regular expressions
// and log lines they leave behind. The context belongs to the fixture object, so every test starts
// with an empty list.
class CheckList : public ActiveTest {
 protected:
  // The base class goes first: it resets the settings and opens the log file in which the tests
  // count warnings. The host and port set here appear in the "no active checks on server" message.
  void SetUp() override {
    ActiveTest::SetUp();
    context_.host = "127.0.0.1";
    context_.port = 10051;
    init_active_metrics(context_);
  }

  // Looks up by key_orig, not by key, because the two differ for an aliased item and key can
  // change with a later list. Gives null when nothing matches, which the tests also use to show
  // that an item is absent.
  const active_item* item(const std::string& key_orig) const {
    for (const auto& entry : context_.items) {
      if (entry->key_orig == key_orig) return entry.get();
    }
    return nullptr;
  }
  // Reuses the const lookup. The cast removes only the const added for that call, since this
  // overload runs on a non-const fixture.
  active_item* item(const std::string& key_orig) {
    return const_cast<active_item*>(static_cast<const CheckList*>(this)->item(key_orig));
  }

  // Wraps the elements in a successful reply. `extra` lands after the closing bracket of "data",
  // so it must bring its own leading comma; apply("") sends {"response":"success","data":[]}, an
  // empty list.
  int apply(const std::string& data, const std::string& extra = "") {
    return parse_list_of_checks(context_, ("{\"response\":\"success\",\"data\":[" + data + "]" + extra + "}").c_str());
  }

  active_check_context context_;
};

// Seven elements cover numbers given bare and in quotes, an alias, and the key forms that do or do
// not get a log kind.
TEST_F(CheckList, AddsItemsWithKindNewFlagAndSkipOfOldData) {
  // Defined before the list is applied, so that the element with key ping.alias can be stored with
  // agent.ping as its key.
  define_alias("ping.alias", "agent.ping");
  ASSERT_EQ(SUCCEED, apply(R"({"key":"agent.ping","delay":30,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"ping.alias","key_orig":"orig.ping","delay":"60","lastlogsize":"7","mtime":"5"},)"
                           R"({"key":"log[/tmp/a]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"logrt[/tmp/b]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"eventlog[System]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"eventlog_ext[System]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"log","delay":1,"lastlogsize":0,"mtime":0})"));
  ASSERT_EQ(7u, context_.items.size());

  const active_item* ping = item("agent.ping");
  ASSERT_NE(nullptr, ping);
  EXPECT_EQ("agent.ping", ping->key);
  EXPECT_EQ(30, ping->refresh);
  EXPECT_EQ(0, ping->nextcheck);
  EXPECT_EQ(TRV_AI_NEW, ping->flags);
  // The flag follows the position in the list: this item starts at 0 and has it set, while the
  // aliased one below resumes from 7 and has it cleared.
  EXPECT_EQ(1, ping->skip_old_data);

  // The key run is the alias's value; the value goes out under key_orig.
  const active_item* aliased = item("orig.ping");
  ASSERT_NE(nullptr, aliased);
  EXPECT_EQ("agent.ping", aliased->key);
  // The reply held "60", "7" and "5" as strings; they must give the same kind of result as the
  // bare numbers of the other elements.
  EXPECT_EQ(60, aliased->refresh);
  EXPECT_EQ(7u, aliased->lastlogsize);
  EXPECT_EQ(5, aliased->mtime);
  EXPECT_EQ(0, aliased->skip_old_data);

  // The kind comes from the key name together with its opening bracket: eventlog_ext must not be
  // taken for eventlog, and a bare "log" without parameters gets no kind at all.
  const struct {
    const char* key;
    unsigned char kind;
  } kinds[] = {{"log[/tmp/a]", TRV_AI_LOG},
               {"logrt[/tmp/b]", TRV_AI_LOGRT},
               {"eventlog[System]", TRV_AI_EVENTLOG},
               {"eventlog_ext[System]", TRV_AI_EVENTLOG_EXT},
               {"log", 0}};
  for (const auto& kind : kinds) {
    const active_item* entry = item(kind.key);
    ASSERT_NE(nullptr, entry) << kind.key;
    EXPECT_EQ(TRV_AI_NEW | kind.kind, entry->flags) << kind.key;
  }
}

// One faulty element must not spoil the reply: the call still succeeds, eight of the eleven
// elements are dropped with a warning each, and three become items.
TEST_F(CheckList, BadElementsAreSkippedWithTheTagWarning) {
  ASSERT_EQ(SUCCEED, apply(R"({"delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"no.delay","lastlogsize":0,"mtime":0},)"
                           R"({"key":"null.delay","delay":null,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"no.size","delay":1,"mtime":0},)"
                           R"({"key":"bad.size","delay":1,"lastlogsize":"12a","mtime":0},)"
                           R"({"key":"negative.size","delay":1,"lastlogsize":-1,"mtime":0},)"
                           R"({"key":"huge.size","delay":1,"lastlogsize":18446744073709551616,"mtime":0},)"
                           R"({"key":"max.size","delay":1,"lastlogsize":18446744073709551615,"mtime":0},)"
                           R"({"key":"no.mtime","delay":1,"lastlogsize":0},)"
                           R"({"key":"text.delay","delay":"soon","lastlogsize":0,"mtime":0})"));
  // A missing key and an empty key both count.
  EXPECT_EQ(2, log_count("cannot retrieve value of tag \"key\""));
  // Missing and null count. The text "soon" does not: that element is kept with a refresh of 0, as
  // checked at the end.
  EXPECT_EQ(2, log_count("cannot retrieve value of tag \"delay\""));
  // The four are the missing value, "12a", -1 and 18446744073709551616, which is one more than 64
  // bits can hold. The value just below it is accepted as max.size.
  EXPECT_EQ(4, log_count("cannot retrieve value of tag \"lastlogsize\""));
  // Unlike the other tags, a missing mtime only warns; the item is still added, with 0 in its
  // place.
  EXPECT_EQ(1, log_count("cannot retrieve value of tag \"mtime\""));

  ASSERT_EQ(3u, context_.items.size());
  ASSERT_NE(nullptr, item("max.size"));
  EXPECT_EQ(UINT64_MAX, item("max.size")->lastlogsize);
  ASSERT_NE(nullptr, item("no.mtime"));
  EXPECT_EQ(0, item("no.mtime")->mtime);
  ASSERT_NE(nullptr, item("text.delay"));
  EXPECT_EQ(0, item("text.delay")->refresh);
}

// The pointers taken after the first list are used again after the later ones, so the test also
// relies on an update changing the existing object instead of replacing it.
TEST_F(CheckList, ALaterListUpdatesItemsInPlace) {
  ASSERT_EQ(SUCCEED, apply(R"({"key":"agent.ping","delay":30,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"log[/tmp/a,,,,skip]","key_orig":"log.item","delay":5,"lastlogsize":100,"mtime":3})"));
  active_item* ping = item("agent.ping");
  active_item* log_item = item("log.item");
  // Values that no list would give, so that a field reset by the next list can be told from one
  // left alone.
  ping->nextcheck = 1000;
  log_item->nextcheck = 1000;
  log_item->in_big_record = 1;
  log_item->log_error_count = 2;
  log_item->logfiles.push_back({"/tmp/a"});
  // Further along than the 40 in the next list, to show that after a key change the list's
  // position wins even when it lies behind the current one.
  log_item->lastlogsize = 500;

  // Only the delay changes: the item is due at once and keeps its position.
  // The key changes for the same key_orig: the position restarts from the list.
  ASSERT_EQ(SUCCEED, apply(R"({"key":"agent.ping","delay":10,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"log[/tmp/b,,,,skip]","key_orig":"log.item","delay":5,"lastlogsize":40,"mtime":9})"));
  ASSERT_EQ(2u, context_.items.size());
  EXPECT_EQ(10, ping->refresh);
  EXPECT_EQ(0, ping->nextcheck);

  EXPECT_EQ("log[/tmp/b,,,,skip]", log_item->key);
  // The delay stayed at 5, so the schedule is kept although the key changed. Only the other item,
  // whose delay went from 30 to 10, becomes due at once.
  EXPECT_EQ(1000, log_item->nextcheck);
  EXPECT_EQ(40u, log_item->lastlogsize);
  EXPECT_EQ(9, log_item->mtime);
  EXPECT_EQ(0, log_item->in_big_record);
  EXPECT_EQ(0, log_item->log_error_count);
  EXPECT_TRUE(log_item->logfiles.empty());
  EXPECT_EQ(TRV_AI_NEW | TRV_AI_LOG, log_item->flags);

  // A not-supported item is offered one more run by every list.
  ping->state = TRV_ITEM_NOT_SUPPORTED;
  // Without a retry offer, a not-supported item is left out of the runs.
  EXPECT_FALSE(item_is_runnable(*ping));
  ASSERT_EQ(SUCCEED, apply(R"({"key":"agent.ping","delay":10,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"log[/tmp/b,,,,skip]","key_orig":"log.item","delay":5,"lastlogsize":40,"mtime":9})"));
  // This list repeats the previous one word for word, so the offer does not depend on any change
  // to the item.
  EXPECT_EQ(1, ping->retry_unsupported);
  EXPECT_TRUE(item_is_runnable(*ping));
}

// Of the seven items that the second list leaves out, only /tmp/a and /tmp/c stay. The logrt item
// goes despite its skip mode, /tmp/d goes because its mode is "all", and /tmp/e because it was
// never read.
TEST_F(CheckList, UnlistedItemsAreRemovedExceptSkipModeLogPositions) {
  ASSERT_EQ(SUCCEED, apply(R"({"key":"a","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"log[/tmp/a,,,,skip]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"logrt[/tmp/b,,,,skip]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"log[/tmp/c,,,,skip,0]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"log[/tmp/d,,,,all]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"log[/tmp/e,,,,skip]","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"b","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"c","delay":1,"lastlogsize":0,"mtime":0})"));
  ASSERT_EQ(8u, context_.items.size());
  // Not supported and past the first read, except /tmp/e, which has not been read yet.
  for (auto& entry : context_.items) {
    entry->state = TRV_ITEM_NOT_SUPPORTED;
    // The list gave a position of 0, so the flag was set for all of them; clearing it stands for a
    // completed first read.
    if (entry->key != "log[/tmp/e,,,,skip]") entry->skip_old_data = 0;
  }

  ASSERT_EQ(SUCCEED, apply(R"({"key":"c","delay":1,"lastlogsize":0,"mtime":0})"));
  // Traced: "a" goes and "c" takes slot 0. The logrt item goes and "b" takes slot 2; "b", then
  // /tmp/e, then /tmp/d land there in turn and go too, until /tmp/c fills it. A slot must
  // therefore be checked again after each move, or the item moved in would escape.
  std::vector<std::string> left;
  for (const auto& entry : context_.items) left.push_back(entry->key_orig);
  // The last item moves into each freed slot.
  const std::vector<std::string> expected = {"c", "log[/tmp/a,,,,skip]", "log[/tmp/c,,,,skip,0]"};
  EXPECT_EQ(expected, left);
}

// A refused or unreadable reply must cost the agent nothing: it returns FAIL, logs one reason and
// leaves both items and regular expressions as they were.
TEST_F(CheckList, RepliesThatAreNotSuccessKeepTheList) {
  // One item and one regular expression, so that losing either would show in the counts below.
  ASSERT_EQ(SUCCEED, apply(R"({"key":"agent.ping","delay":1,"lastlogsize":0,"mtime":0})",
                           R"(,"regexp":[{"name":"r","expression":"a+","expression_type":"3","exp_delimiter":",",)"
                           R"("case_sensitive":"1"}])"));
  ASSERT_EQ(1u, context_.regexps.size());

  // Messages are matched at the end of a line. A refusal with "info" ends with that text after the
  // server's address, while one without it ends right after the word "server".
  const struct {
    const char* reply;
    const char* message;
  } cases[] = {
      {R"({"response":"failed","info":"host [test-host] not found"})",
       "no active checks on server [127.0.0.1:10051]: host [test-host] not found"},
      {R"({"response":"failed"})", "no active checks on server"},
      // Each reason is the whole rest of its line: a reply that is not a JSON object
      // says why, an empty one included.
      {R"({"info":"x"})", "cannot parse list of active checks: Can't find pair with name \"response\""},
      {"not json",
       "cannot parse list of active checks: cannot parse as a valid JSON object: invalid object format, expected "
       "opening character '{' at: 'not json'"},
      {"", "cannot parse list of active checks: the reply is empty"},
      {" \r\n\t", "cannot parse list of active checks: the reply holds only white space"},
      {R"({"response":"success"})", "cannot parse list of active checks: Can't find pair with name \"data\""},
      {R"({"response":"success","data":{"key":"x"}})",
       "cannot parse list of active checks: \"data\" is not an array"},
  };
  for (const auto& c : cases) {
    // The cases share one log file, so each is judged by how much its own count grows.
    const int before = log_lines_ending_with(c.message);
    EXPECT_EQ(FAIL, parse_list_of_checks(context_, c.reply)) << c.reply;
    EXPECT_EQ(before + 1, log_lines_ending_with(c.message)) << c.reply << "\n" << log_text();
    // Later cases need the list intact, so a lost item stops the test here.
    ASSERT_EQ(1u, context_.items.size()) << c.reply;
    EXPECT_EQ(1u, context_.regexps.size()) << c.reply;
  }
}

// Elements are applied as they are read, so a failure halfway leaves a mix of the old list and the
// new one.
TEST_F(CheckList, AnElementThatIsNotAnObjectKeepsWhatCameBeforeIt) {
  ASSERT_EQ(SUCCEED, apply(R"({"key":"old","delay":1,"lastlogsize":0,"mtime":0})"));
  // The 7 ends the parse between the two new items. Removal has to wait until the whole list was
  // read; otherwise "old" would be lost to a list known only in part.
  EXPECT_EQ(FAIL, apply(R"({"key":"first","delay":1,"lastlogsize":0,"mtime":0},7,)"
                        R"({"key":"second","delay":1,"lastlogsize":0,"mtime":0})"));
  EXPECT_EQ(1, log_count("cannot parse list of active checks: an element of \"data\" is not an object"));
  // No removal happened, and nothing after the bad element was added.
  EXPECT_NE(nullptr, item("old"));
  EXPECT_NE(nullptr, item("first"));
  EXPECT_EQ(nullptr, item("second"));
}

// Of seven entries the first two are stored. Each of the other five lacks one tag or has an empty
// expression, and is dropped with one warning.
TEST_F(CheckList, GlobalRegularExpressionsComeFromTheReply) {
  ASSERT_EQ(SUCCEED, apply("", R"(,"regexp":[)"
                               R"({"name":"set","expression":"err","expression_type":0,"exp_delimiter":",","case_sensitive":0},)"
                               R"({"name":"","expression":"a;b","expression_type":"1","exp_delimiter":";","case_sensitive":"1"},)"
                               R"({"name":"set","expression":"","expression_type":0,"exp_delimiter":",","case_sensitive":0},)"
                               R"({"name":"set","expression":"x","exp_delimiter":",","case_sensitive":0},)"
                               R"({"name":"set","expression":"x","expression_type":0,"case_sensitive":0},)"
                               R"({"expression":"x","expression_type":0,"exp_delimiter":",","case_sensitive":0},)"
                               R"({"name":"set","expression":"x","expression_type":0,"exp_delimiter":""}])"));
  ASSERT_EQ(2u, context_.regexps.size());
  EXPECT_EQ("set", context_.regexps[0].name);
  EXPECT_EQ("err", context_.regexps[0].expression);
  EXPECT_EQ(0, context_.regexps[0].expression_type);
  EXPECT_EQ(',', context_.regexps[0].exp_delimiter);
  // An empty name is accepted, while the entry with no name at all is dropped.
  EXPECT_EQ("", context_.regexps[1].name);
  EXPECT_EQ(1, context_.regexps[1].expression_type);
  EXPECT_EQ(';', context_.regexps[1].exp_delimiter);
  EXPECT_EQ(1, context_.regexps[1].case_sensitive);
  // One warning per tag also shows that the empty delimiter in the last entry is not reported; its
  // missing case_sensitive is. The closing quote in the search text keeps "expression" from
  // matching "expression_type".
  for (const char* tag : {"expression", "expression_type", "exp_delimiter", "name", "case_sensitive"}) {
    EXPECT_EQ(1, log_count(std::string("cannot retrieve value of tag \"") + tag + "\"")) << tag;
  }

  // A reply without "regexp" drops them all.
  ASSERT_EQ(SUCCEED, apply(""));
  EXPECT_TRUE(context_.regexps.empty());
}

TEST_F(CheckList, ScheduleQuestions) {
  // An empty list has no next check, which is reported as FAIL and not as a time.
  EXPECT_EQ(FAIL, get_min_nextcheck(context_.items));
  ASSERT_EQ(SUCCEED, apply(R"({"key":"a","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"b","delay":1,"lastlogsize":0,"mtime":0},)"
                           R"({"key":"c","delay":1,"lastlogsize":0,"mtime":0})"));
  item("a")->nextcheck = 300;
  item("b")->nextcheck = 200;
  item("c")->nextcheck = 100;
  item("c")->state = TRV_ITEM_NOT_SUPPORTED;
  // Item "c" is due earliest, at 100, but is not supported and so does not count; the answer is
  // 200 from "b".
  EXPECT_EQ(200, get_min_nextcheck(context_.items));

  context_.buffer.lastsent = 1000;
  // Moves all stored times by the same amount, here back by 100. Item "c" is shifted although it
  // is not supported, and so is the buffer's last send time, from 1000 to 900.
  shift_schedule(context_, -100);
  EXPECT_EQ(200, item("a")->nextcheck);
  EXPECT_EQ(100, item("b")->nextcheck);
  EXPECT_EQ(0, item("c")->nextcheck);
  EXPECT_EQ(900, context_.buffer.lastsent);

  item("a")->state = TRV_ITEM_NOT_SUPPORTED;
  item("b")->state = TRV_ITEM_NOT_SUPPORTED;
  // With no item left to run, the answer is the same as for an empty list.
  EXPECT_EQ(FAIL, get_min_nextcheck(context_.items));
}

// Checks when a log item must report its position without a new line to carry it.
TEST_F(CheckList, MetaUpdateRule) {
  active_item plain, log_item;
  log_item.flags = TRV_AI_LOG;
  log_item.lastlogsize = 10;
  log_item.mtime = 4;
  // Plain items never need one.
  EXPECT_EQ(FAIL, need_meta_update(plain, 5, 0, TRV_ITEM_NOT_SUPPORTED, 0, 0));

  // Each row is held against the item's position 10 and mtime 4. If what was sent differs, an
  // update is due. If it matches, one is due only when the run sent nothing, that is when `last`
  // equals `sent`, and the item is new or has just recovered.
  const struct {
    uint64_t sent;
    int mtime_sent;
    unsigned char old_state;
    uint64_t last;
    int mtime_last;
    unsigned char flags;
    int expected;
  } cases[] = {
      {9, 4, TRV_ITEM_NORMAL, 9, 4, TRV_AI_LOG, SUCCEED},                       // position moved past the last line sent
      {10, 3, TRV_ITEM_NORMAL, 10, 3, TRV_AI_LOG, SUCCEED},                     // mtime differs
      {10, 4, TRV_ITEM_NORMAL, 5, 4, TRV_AI_LOG, FAIL},                         // lines sent, nothing else to say
      {10, 4, TRV_ITEM_NOT_SUPPORTED, 10, 4, TRV_AI_LOG, SUCCEED},              // back to normal, nothing sent
      {10, 4, TRV_ITEM_NORMAL, 10, 4, TRV_AI_LOG | TRV_AI_NEW, SUCCEED},        // first run, nothing sent
      {10, 4, TRV_ITEM_NOT_SUPPORTED, 5, 4, TRV_AI_LOG | TRV_AI_NEW, FAIL},     // lines were sent
      {10, 4, TRV_ITEM_NORMAL, 10, 4, TRV_AI_LOG, FAIL},                        // nothing new
  };
  for (const auto& c : cases) {
    // Set for every row, so that the new flag of one case does not carry over into the next.
    log_item.flags = c.flags;
    EXPECT_EQ(c.expected, need_meta_update(log_item, c.sent, c.mtime_sent, c.old_state, c.last, c.mtime_last))
        << c.sent << " " << c.mtime_sent << " " << int(c.old_state) << " " << int(c.flags);
  }
}

}  // namespace

// The persistent buffer: the store keeps values and log positions exactly, refuses
// files it must not touch, and a value buffer attached to it uploads the oldest values
// first and deletes them only after the server's reply.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "active/persistent_queue.h"
#include "active/persistent_store.h"
#include "active/server_figures.h"
#include "active_test_support.h"

namespace {

using active_test::ActiveTest;
using active_test::closed_port;
using active_test::fake_server;

// Reads in binary mode so that the comparison covers the exact bytes. A path that cannot be opened
// gives an empty string, which is what the case with the missing folder compares.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A persistent log value in which only the text, position and clock vary. The key is the same each
// time, so successive lines move one saved position.
buffered_value log_line(const std::string& text, uint64_t lastlogsize, int clock) {
  buffered_value v;
  v.host = "test-host";
  v.key = "log[/tmp/a.log]";
  v.value = text;
  v.has_value = true;
  v.lastlogsize = lastlogsize;
  v.mtime = 1700000000;
  v.clock = clock;
  v.ns = 5;
  v.flags = TRV_AI_LOGRT | TRV_AI_PERSISTENT;
  return v;
}

class PersistentBuffer : public ActiveTest {
 protected:
  // Inside the test's own folder, which the base class deletes afterwards.
  std::string db_path(const char* name = "buffer.db") const { return (folder_ / name).string(); }
};

// Fills two queues in one file, then checks reading, saved positions, deletion and expiry in turn;
// each step counts on the rows the previous one left.
TEST_F(PersistentBuffer, KeepsEveryFieldAndMovesTheLogPositionWithItsLine) {
  persistent_store store;
  std::string error;
  ASSERT_EQ(SUCCEED, store.open(db_path(), error)) << error;

  buffered_value event;
  event.host = "test-host";
  event.key = "eventlog[System]";
  event.value = "text with \"quotes\" and \xc3\xa9";
  event.has_value = true;
  event.source = "disk";
  event.has_source = true;
  event.severity = 4;
  event.eventid = -2;
  event.timestamp = 1700000001;
  // SQLite integers are signed 64-bit numbers, so this value has to pass through as a bit pattern
  // and come back unsigned.
  event.lastlogsize = UINT64_MAX;  // kept bit for bit
  event.clock = 1700000002;
  event.ns = 999999999;
  event.flags = TRV_AI_EVENTLOG | TRV_AI_PERSISTENT;
  buffered_value unsupported;
  unsupported.host = "test-host";
  unsupported.key = "bad.key";
  unsupported.value = "Unsupported item key.";
  unsupported.has_value = true;
  unsupported.state = TRV_ITEM_NOT_SUPPORTED;
  unsupported.clock = 1700000003;

  ASSERT_EQ(SUCCEED, store.append("a:1", {log_line("one", 10, 1700000000), event, unsupported}, error)) << error;
  ASSERT_EQ(SUCCEED, store.append("a:1", {log_line("two", 20, 1700000004)}, error)) << error;
  // Same log key in another queue, with a higher position: neither its row nor its 99 may show up
  // under "a:1".
  ASSERT_EQ(SUCCEED, store.append("b:2", {log_line("other queue", 99, 1700000005)}, error)) << error;
  EXPECT_EQ(4, store.count("a:1", error));

  std::vector<stored_value> rows;
  ASSERT_EQ(SUCCEED, store.oldest("a:1", 10, rows, error)) << error;
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("one", rows[0].value.value);
  const buffered_value& e = rows[1].value;
  EXPECT_EQ(event.value, e.value);
  EXPECT_TRUE(e.has_source);
  EXPECT_EQ("disk", e.source);
  EXPECT_EQ(4, e.severity);
  EXPECT_EQ(-2, e.eventid);
  EXPECT_EQ(1700000001, e.timestamp);
  EXPECT_EQ(UINT64_MAX, e.lastlogsize);
  EXPECT_EQ(999999999, e.ns);
  EXPECT_EQ(event.flags, e.flags);
  EXPECT_EQ(TRV_ITEM_NOT_SUPPORTED, rows[2].value.state);
  EXPECT_FALSE(rows[2].value.has_source);
  EXPECT_EQ("two", rows[3].value.value);

  saved_log_position position;
  ASSERT_EQ(SUCCEED, store.position("a:1", "log[/tmp/a.log]", position));
  // The later line's 20 replaces the 10 of the first. The event's huge position does not
  // interfere, because it is stored under its own key.
  EXPECT_EQ(20u, position.lastlogsize);
  EXPECT_EQ(1700000000, position.mtime);
  EXPECT_EQ(FAIL, store.position("a:1", "log[/tmp/none.log]", position));

  // The given id is included: "one" and the event go, the not-supported report and "two" stay, and
  // the other queue keeps its row.
  ASSERT_EQ(SUCCEED, store.remove_through("a:1", rows[1].id, error));
  EXPECT_EQ(2, store.count("a:1", error));
  EXPECT_EQ(1, store.count("b:2", error));

  // Older than the cutoff: only the not-supported report (the others were delivered).
  int64_t deleted = 0;
  // The cutoff itself is kept: the report is from 1700000003 and goes, while "two", from exactly
  // 1700000004, stays.
  ASSERT_EQ(SUCCEED, store.expire("", 1700000004, deleted, error));
  EXPECT_EQ(1, deleted);
  EXPECT_EQ(1, store.count("a:1", error));
}

// Every refusal must give its reason and leave the file byte for byte the same.
TEST_F(PersistentBuffer, RefusesWhatItMustNotTouchAndLeavesItAsItWas) {
  std::string error;
  {
    persistent_store made;
    ASSERT_EQ(SUCCEED, made.open(db_path("later.db"), error)) << error;
    // Closed before the next block opens the same file, since an open store keeps others out, as
    // the end of this test shows.
    made.close();
  }
  // The same file written by a later release.
  {
    sqlite_db db;
    ASSERT_EQ(SUCCEED, db.open(db_path("later.db"), false));
    ASSERT_EQ(SUCCEED, db.exec("PRAGMA user_version=7"));
  }
  {
    sqlite_db db;
    ASSERT_EQ(SUCCEED, db.open(db_path("other.db"), true));
    ASSERT_EQ(SUCCEED, db.exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine')"));
  }
  {
    std::ofstream out(db_path("text.db"), std::ios::binary);
    // SQLite takes an empty file for a new database, so the file needs content: about 7 KB of text
    // whose start is not a SQLite header.
    for (int i = 0; i < 300; i++) out << "not a database, line " << i << "\n";
  }

  struct refusal {
    std::string path;
    const char* reason;
  };
  const refusal cases[] = {
      {db_path("later.db"), "unknown schema version 7"},
      {db_path("other.db"), "a database of another program"},
      {db_path("text.db"), "not a persistent buffer database"},
      {(folder_ / "missing" / "buffer.db").string(), "unable to open"},
  };
  for (const refusal& c : cases) {
    // Taken before the attempt, so that a changed header or an added table would show afterwards.
    const std::string before = file_bytes(c.path);
    persistent_store store;
    error.clear();
    EXPECT_EQ(FAIL, store.open(c.path, error)) << c.path;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.path << ": " << error;
    EXPECT_EQ(before, file_bytes(c.path)) << c.path;
  }

  persistent_store first;
  ASSERT_EQ(SUCCEED, first.open(db_path(), error)) << error;
  persistent_store second;
  // The first store is still open here, and that alone causes the refusal: the path and the file
  // are the ones it just accepted.
  EXPECT_EQ(FAIL, second.open(db_path(), error));
  EXPECT_EQ("the file is in use by another agent", error);
}

TEST_F(PersistentBuffer, UploadsTheOldestValuesAndDeletesThemOnlyAfterTheReply) {
  persistent_store store;
  std::string error;
  ASSERT_EQ(SUCCEED, store.open(db_path(), error)) << error;
  trv_settings().buffer_size = 10;
  trv_settings().buffer_send = 1;

  value_buffer buffer;
  init_value_buffer(buffer, 10);
  attach_persistent_queue(buffer, &store, "server:1");
  const uint16_t down = closed_port();
  for (int i = 0; i < 25; i++) {
    const std::string value = std::to_string(i);
    ASSERT_EQ(SUCCEED, process_value(buffer, "127.0.0.1", down, "test-host", "agent.ping", value.c_str(),
                                     TRV_ITEM_NORMAL, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  }
  store_pending_values(buffer);
  // Nothing went to the memory slots, and the failed uploads deleted nothing.
  EXPECT_EQ(0, buffer.count);
  EXPECT_EQ(25, store.count("server:1", error));
  // The metrics endpoint's figure counts the values that wait in the store.
  ASSERT_NE(nullptr, buffer.figures);
  EXPECT_EQ(25, buffer.figures->buffered.load());

  fake_server server;
  ASSERT_TRUE(server.start([](const std::string&) { return std::string(R"({"response":"success"})"); }));
  // As if a second had passed: the last send and the last failed upload are behind.
  buffer.lastsent = 0;
  buffer.queue.upload_failed_at = 0;
  ASSERT_EQ(SUCCEED, send_buffer(buffer, "127.0.0.1", server.port()));
  EXPECT_EQ(0, store.count("server:1", error));
  EXPECT_EQ(0, buffer.figures->buffered.load());
  const std::vector<std::string> uploads = server.requests();
  ASSERT_EQ(3u, uploads.size());  // 10, 10 and 5 values
  int expected = 0;
  for (const std::string& upload : uploads) {
    for (size_t at = upload.find("\"value\":\""); at != std::string::npos; at = upload.find("\"value\":\"", at + 1)) {
      EXPECT_EQ(std::to_string(expected), upload.substr(at + 9, upload.find('"', at + 9) - at - 9));
      expected++;
    }
  }
  EXPECT_EQ(25, expected);
}

}  // namespace

// The receive state machine without a socket: bytes are fed as reads of chosen
// sizes, and a read of 0 bytes stands for the peer closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "trv/comms.h"

namespace {

using outcome = trv_receive_machine::outcome;

// Builds the 13 bytes that open a framed message: "TRVD", one version byte and the length as eight
// bytes, lowest byte first. A length of 134217729 (0x08000001) becomes 01 00 00 08 followed by
// four zero bytes. The length is not tied to any real payload, so a test can announce more or less
// than it then feeds.
std::string frame_header(uint64_t length, unsigned char version = 1) {
  std::string header = "TRVD";
  header += static_cast<char>(version);
  for (int i = 0; i < 8; ++i) header += static_cast<char>((length >> (8 * i)) & 0xff);
  return header;
}

// Takes the length from the payload itself, so the announced and the real size agree. A case that
// needs them to differ calls frame_header() and appends its own bytes.
std::string framed(const std::string& payload) { return frame_header(payload.size()) + payload; }

// What is left of a machine after run() returns. The machine and its fixed buffer are locals
// there, so the payload has to be copied out; it stays empty unless the outcome is complete.
struct run_result {
  outcome result = outcome::reading;
  std::string payload;
  size_t header_len = 0;
  uint64_t expected_len = 0;
  size_t heap_capacity = 0;
};

// Feeds `bytes` as reads of the sizes in `reads` (repeating the last size), then
// reports a close when `close_at_end` and the machine still reads.
run_result run(const std::string& bytes, std::vector<size_t> reads, bool read_to_close = false,
               bool close_at_end = true) {
  // The machine works on this buffer, so the buffer is declared first and outlives it.
  char fixed[TRV_FIXED_BUF_SIZE];
  trv_receive_machine machine(fixed, read_to_close);
  run_result r;
  size_t offset = 0;
  size_t index = 0;
  while (offset < bytes.size() && r.result == outcome::reading) {
    // Once the list is used up its last size repeats: with {8, 2048} the 14 bytes of
    // "<req>key</req>" arrive as 8 and then 6. The list must not be empty, because size() - 1
    // would wrap, and its last size must not be 0, or the offset could stop moving.
    const size_t wanted = reads[std::min(index++, reads.size() - 1)];
    // The machine may take fewer bytes than it is offered, so the offset moves by what feed()
    // returns and the rest is offered again in the next round.
    offset += machine.feed(bytes.data() + offset, std::min(wanted, bytes.size() - offset), &r.result);
  }
  // A close is reported only to a machine that still waits; one that has already decided keeps its
  // outcome. For empty input the loop above never runs, and this close is the only event the
  // machine sees.
  if (r.result == outcome::reading && close_at_end) r.result = machine.consume(0);
  if (r.result == outcome::complete) r.payload.assign(machine.payload(), machine.payload_len());
  r.header_len = machine.header_len();
  r.expected_len = machine.expected_len();
  r.heap_capacity = machine.heap_capacity();
  return r;
}

// One row of the table. `payload` and `header_len` are compared only when `expected` is complete,
// so the other rows carry "" and 0 there. A header_len of 13 marks a framed message and 0 marks
// plain text.
struct machine_case {
  const char* name;
  std::string bytes;
  std::vector<size_t> reads;
  bool read_to_close;
  bool close_at_end;
  outcome expected;
  std::string payload;  // when complete
  size_t header_len;
};

class ReceiveMachineCases : public ::testing::TestWithParam<machine_case> {};

TEST_P(ReceiveMachineCases, GivesTheOutcomeAndPayload) {
  const machine_case& c = GetParam();
  const run_result r = run(c.bytes, c.reads, c.read_to_close, c.close_at_end);
  // A wrong outcome ends the case here, since comparing payloads would then add only noise. The
  // casts make a failure print plain numbers.
  ASSERT_EQ(static_cast<int>(c.expected), static_cast<int>(r.result)) << c.name;
  if (c.expected == outcome::complete) {
    EXPECT_EQ(c.payload, r.payload) << c.name;
    EXPECT_EQ(c.header_len, r.header_len) << c.name;
  }
}

const std::string kKey = "agent.ping\n";
// Exactly as long as the 2048-byte reads of the table, so it arrives as a full read. A plain text
// ends at a short read, and this one therefore needs one more read or a close.
const std::string k2048(2048, 'a');

// Rows with close_at_end false show that the machine ends a message by itself, or goes on reading;
// rows with true need the close. A header with another version byte is part of the text, so
// version 2 with "abc" gives 13 + 3 = 16 payload bytes. The end tag of a request counts only near
// the end: "</req>\r\n" takes 8 of the last ten bytes and completes, while ten digits after the
// tag push it out of that range.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveMachineCases,
    ::testing::Values(
        machine_case{"zero length frame", frame_header(0), {2048}, false, false, outcome::complete, "", 13},
        machine_case{"framed in one read", framed("system.uname"), {2048}, false, false, outcome::complete,
                     "system.uname", 13},
        machine_case{"framed byte by byte", framed("system.uname"), {1}, false, false, outcome::complete,
                     "system.uname", 13},
        machine_case{"extra byte in the same read", framed("abc") + "d", {2048}, false, false, outcome::longer, "",
                     0},
        machine_case{"extra bytes after a zero length frame", frame_header(0) + "xy", {2048}, false, false,
                     outcome::longer, "", 0},
        machine_case{"payload ends early", frame_header(10) + "abc", {2048}, false, true, outcome::shorter, "", 0},
        machine_case{"length above the limit", frame_header(134217729), {2048}, false, false, outcome::too_large,
                     "", 0},
        machine_case{"version byte 2 is plain text", frame_header(3, 2) + "abc", {2048}, false, false,
                     outcome::complete, frame_header(3, 2) + "abc", 0},
        machine_case{"version byte 0 is plain text", frame_header(3, 0), {2048}, false, false, outcome::complete,
                     frame_header(3, 0), 0},
        machine_case{"part of a header, then close", "TRV", {2048}, false, true, outcome::complete, "TRV", 0},
        machine_case{"twelve header bytes, then close", frame_header(5).substr(0, 12), {2048}, false, true,
                     outcome::complete, frame_header(5).substr(0, 12), 0},
        machine_case{"plain key in one read", kKey, {2048}, false, false, outcome::complete, kKey, 0},
        machine_case{"nothing, then close", "", {2048}, false, true, outcome::complete, "", 0},
        machine_case{"2048 plain bytes keep reading", k2048, {2048}, false, false, outcome::reading, "", 0},
        machine_case{"2048 plain bytes, then close", k2048, {2048}, false, true, outcome::complete, k2048, 0},
        machine_case{"2048 plain bytes and a short read", k2048 + "b", {2048, 1}, false, false, outcome::complete,
                     k2048 + "b", 0},
        machine_case{"request without its end keeps reading", "<req>key", {2048}, false, false, outcome::reading,
                     "", 0},
        machine_case{"request with its end", "<req>key</req>", {2048}, false, false, outcome::complete,
                     "<req>key</req>", 0},
        machine_case{"request end in a later read", "<req>key</req>", {8, 2048}, false, false, outcome::complete,
                     "<req>key</req>", 0},
        machine_case{"start of a request keeps reading", "<re", {2048}, false, false, outcome::reading, "", 0},
        machine_case{"request end earlier than the last ten bytes", "<req></req>0123456789", {2048}, false, false,
                     outcome::reading, "", 0},
        machine_case{"request end within the last ten bytes", "<req>abc</req>\r\n", {2048}, false, false,
                     outcome::complete, "<req>abc</req>\r\n", 0},
        machine_case{"not a request", "<rex>key", {2048}, false, false, outcome::complete, "<rex>key", 0},
        machine_case{"read to close goes on after a short read", "HTTP/1.1 200 OK\r\n", {2048}, true, false,
                     outcome::reading, "", 0},
        machine_case{"read to close ends at the close", "HTTP/1.1 200 OK\r\n\r\nbody", {5}, true, true,
                     outcome::complete, "HTTP/1.1 200 OK\r\n\r\nbody", 0},
        machine_case{"framed with read to close ends at its length", framed("reply"), {2048}, true, false,
                     outcome::complete, "reply", 13}),
    [](const ::testing::TestParamInfo<machine_case>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        // Test names may hold only letters, digits and underscores, so "zero length frame" becomes
        // "zero_length_frame". Two case names must therefore differ in more than punctuation. The
        // cast matters because isalnum() is undefined for negative values.
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(ReceiveMachine, FramedPayloadSurvivesAnyCutting) {
  // The fixed seed gives the same payloads and cuts on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  // The sizes sit around likely buffer edges, counted with and without the header: 2035 + 13 =
  // 2048 and 16371 + 13 = 16384, next to payloads of 2047, 2048 and 2049 bytes.
  for (size_t size : {0, 1, 2034, 2035, 2047, 2048, 2049, 16371, 16384, 70000}) {
    std::string payload(size, '\0');
    for (char& c : payload) c = static_cast<char>(random() & 0xff);
    const std::string bytes = framed(payload);
    for (int round = 0; round < 5; ++round) {
      std::vector<size_t> reads;
      for (int i = 0; i < 200; ++i) reads.push_back(1 + random() % 3000);
      // No close is reported, so completion has to come from the announced length alone. Short
      // reads fall anywhere, even inside the header, and must not end the message.
      const run_result r = run(bytes, reads, false, false);
      ASSERT_EQ(static_cast<int>(outcome::complete), static_cast<int>(r.result)) << size;
      EXPECT_EQ(payload, r.payload) << size;
    }
  }
}

// A payload of 2047 bytes leaves room for its zero byte, and a capacity of 0 means that no heap
// buffer was used. The framed case feeds 2060 bytes in all, so the header must not take up payload
// room. One byte more moves the payload to a first heap buffer.
TEST(ReceiveMachine, SmallMessagesStayInTheFixedBuffer) {
  EXPECT_EQ(0u, run(framed(std::string(2047, 'x')), {2048}).heap_capacity);
  EXPECT_EQ(0u, run(std::string(2047, 'x'), {2048}).heap_capacity);
  EXPECT_EQ(TRV_FIRST_HEAP_BUF_SIZE, run(framed(std::string(2048, 'x')), {2048}).heap_capacity);
}

// Covers a framed message, a plain text that ends at its short read, and a payload of 5000 bytes
// that outgrows the fixed buffer. The machine is driven here and not through run(), because the
// byte after the payload can be looked at only while the machine and its buffer exist.
TEST(ReceiveMachine, PayloadIsZeroTerminated) {
  for (const std::string& bytes : {framed("abc"), std::string("plain"), framed(std::string(5000, 'q'))}) {
    char fixed[TRV_FIXED_BUF_SIZE];
    trv_receive_machine machine(fixed, false);
    outcome result = outcome::reading;
    size_t offset = 0;
    while (offset < bytes.size() && result == outcome::reading) {
      offset += machine.feed(bytes.data() + offset, bytes.size() - offset, &result);
    }
    ASSERT_EQ(static_cast<int>(outcome::complete), static_cast<int>(result));
    EXPECT_EQ('\0', machine.payload()[machine.payload_len()]);
  }
}

TEST(ReceiveMachine, LengthAtTheLimitIsAccepted) {
  // The header alone is accepted and waits for the payload.
  const run_result header_only = run(frame_header(TRV_MAX_FRAMED_PAYLOAD), {2048}, false, false);
  EXPECT_EQ(static_cast<int>(outcome::reading), static_cast<int>(header_only.result));

  // The whole 128 MiB payload arrives and completes the message.
  char fixed[TRV_FIXED_BUF_SIZE];
  trv_receive_machine machine(fixed, false);
  outcome result = outcome::reading;
  const std::string header = frame_header(TRV_MAX_FRAMED_PAYLOAD);
  machine.feed(header.data(), header.size(), &result);
  // The same chunk is fed again and again, so the full payload exists only in the buffer of the
  // machine.
  const std::string chunk(TRV_FIXED_BUF_SIZE, 'z');
  uint64_t sent = 0;
  while (result == outcome::reading && sent < TRV_MAX_FRAMED_PAYLOAD) {
    // The last chunk is cut to what is still due, since a byte beyond the announced length would
    // end the message as longer. The minimum is taken in 64 bits before the cast.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), TRV_MAX_FRAMED_PAYLOAD - sent));
    sent += machine.feed(chunk.data(), count, &result);
  }
  ASSERT_EQ(static_cast<int>(outcome::complete), static_cast<int>(result));
  EXPECT_EQ(TRV_MAX_FRAMED_PAYLOAD, machine.payload_len());
  EXPECT_EQ('z', machine.payload()[TRV_MAX_FRAMED_PAYLOAD - 1]);
  EXPECT_EQ('\0', machine.payload()[TRV_MAX_FRAMED_PAYLOAD]);
  // No more than the payload, its zero byte and one read of slack.
  EXPECT_LE(machine.heap_capacity(), TRV_MAX_FRAMED_PAYLOAD + TRV_FIXED_BUF_SIZE + 1);
}

// All eight length bytes are 0xff. The value has to be refused and still reported unchanged;
// adding the 13 header bytes to it would wrap to 12 and look like a small message.
TEST(ReceiveMachine, AnnouncedLengthIsReportedWhenTooLarge) {
  const run_result r = run(frame_header(UINT64_MAX), {2048}, false, false);
  EXPECT_EQ(static_cast<int>(outcome::too_large), static_cast<int>(r.result));
  EXPECT_EQ(UINT64_MAX, r.expected_len);
}

TEST(ReceiveMachine, MemoryFollowsTheBytesThatArrived) {
  // A peer announces 128 MiB and sends 100 KiB: the buffer holds at most twice that.
  const std::string bytes = frame_header(TRV_MAX_FRAMED_PAYLOAD) + std::string(100 * 1024, 'm');
  // Without a close the message stays unfinished, and the capacity is that of a machine still
  // waiting. It must lie between 102400 and 262144 bytes, far below the 134217728 announced.
  const run_result r = run(bytes, {2048}, false, false);
  EXPECT_EQ(static_cast<int>(outcome::reading), static_cast<int>(r.result));
  EXPECT_GE(r.heap_capacity, 100u * 1024);
  EXPECT_LE(r.heap_capacity, 256u * 1024);
}

TEST(ReceiveMachine, PlainTextStopsBelowSixteenMebibytes) {
  const std::string chunk(TRV_FIXED_BUF_SIZE, 'p');
  for (bool read_to_close : {false, true}) {
    char fixed[TRV_FIXED_BUF_SIZE];
    trv_receive_machine machine(fixed, read_to_close);
    outcome result = outcome::reading;
    uint64_t sent = 0;
    // Each chunk is a full read, so the text does not end early even when read_to_close is false.
    // The `<=` would let a machine that accepted the limit go one chunk further and fail the count
    // below. Ending at exactly the limit means that the longest accepted plain text is one byte
    // shorter.
    while (result == outcome::reading && sent <= TRV_MAX_PLAIN_PAYLOAD) {
      sent += machine.feed(chunk.data(), chunk.size(), &result);
    }
    EXPECT_EQ(static_cast<int>(outcome::plain_too_long), static_cast<int>(result));
    EXPECT_EQ(TRV_MAX_PLAIN_PAYLOAD, sent);
  }
}

TEST(ReceiveMachine, ReadsNeverExceedTheFixedBuffer) {
  char fixed[TRV_FIXED_BUF_SIZE];
  // Read to close keeps the machine reading after the 100-byte feed below, which would otherwise
  // end a plain text as a short read.
  trv_receive_machine machine(fixed, true);
  outcome result = outcome::reading;
  const std::string bytes = std::string(3000, 'a');
  EXPECT_EQ(TRV_FIXED_BUF_SIZE, machine.read_room());
  EXPECT_EQ(TRV_FIXED_BUF_SIZE, machine.feed(bytes.data(), bytes.size(), &result));
  EXPECT_EQ(TRV_FIXED_BUF_SIZE, machine.read_room());
  EXPECT_EQ(100u, machine.feed(bytes.data(), 100, &result));
  EXPECT_EQ(TRV_FIXED_BUF_SIZE, machine.read_room());
}

}  // namespace

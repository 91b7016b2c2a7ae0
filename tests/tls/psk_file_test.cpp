// The pre-shared key file reader and the identity limit of the TLS start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/platform.h"
#include "trv/tls.h"

namespace {

// Gives each test a directory of its own under the system's temporary directory. The process id
// and the test name are part of its name, so test programs running at the same time do not touch
// each other's files.
class PskFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("trv_psk_test_" + std::to_string(trv_process_id()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the content in binary mode, so line ends reach the reader exactly as given on every
  // platform. The returned path is the same text the reader is called with and must repeat in its
  // messages.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(PskFile, FirstLineInEveryShape) {
  struct file_case {
    const char* what;
    std::string content;
    const char* message_form;  // nullptr: accepted; %s is the file name
    size_t key_bytes;
  };
  const std::string digits32 = "00112233445566778899aabbccddeeff";
  // Two digits make one byte, so the limits of 32 and 512 digits are keys of 16 and 256 bytes. An
  // odd count within the limits, such as 33, is invalid and not too short. A file that starts with
  // a line break counts as empty even if digits follow, while a file without any bytes gets a
  // different message because nothing could be read.
  const file_case cases[] = {
      {"32 digits, mixed case, second line ignored", "00112233445566778899AaBbCcDdEeFf\r\nnot a key\n", nullptr, 16},
      {"512 digits", std::string(512, 'a'), nullptr, 256},
      {"31 digits", digits32.substr(0, 31) + "\n", "PSK in file \"%s\" is too short. Minimum is 32 hex-digits", 0},
      {"33 digits", digits32 + "0\n", "invalid PSK in file \"%s\"", 0},
      {"not hexadecimal", "00112233445566778899aabbccddeefg", "invalid PSK in file \"%s\"", 0},
      {"513 digits", std::string(513, 'b'), "PSK in file \"%s\" is too long. Maximum is 512 hex-digits", 0},
      {"empty first line", "\n" + digits32, "file \"%s\" is empty", 0},
      {"no bytes at all", "", "cannot read from file \"%s\" or file empty", 0},
  };
  int n = 0;
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The running number gives each case a new file, so no case reads what an earlier one left.
    const std::string path = write("psk" + std::to_string(n++), c.content);
    std::vector<unsigned char> key;
    std::string error;
    const int status = trv_tls_read_psk_file(path.c_str(), &key, &error);
    if (c.message_form == nullptr) {
      ASSERT_EQ(status, SUCCEED) << error;
      EXPECT_EQ(key.size(), c.key_bytes);
    } else {
      EXPECT_EQ(status, FAIL);
      EXPECT_EQ(error, trv_format(c.message_form, path.c_str()));
      // A message names the file, never the digits.
      if (c.content.size() >= 16) {
        // Contents under 16 characters are skipped: searching for an empty string always finds it,
        // which would fail the case without any bytes.
        EXPECT_EQ(error.find(c.content.substr(0, 16)), std::string::npos);
      }
    }
  }
  std::vector<unsigned char> key;
  std::string error;
  // 4 + 28 = 32 digits, the shortest key accepted. The first digit of a pair is the high half of
  // the byte, so 0a becomes 0x0A, and both letter cases count.
  ASSERT_EQ(trv_tls_read_psk_file(write("k", "0aFF" + std::string(28, '0')).c_str(), &key, &error), SUCCEED);
  EXPECT_EQ(key[0], 0x0A);
  EXPECT_EQ(key[1], 0xFF);
}

TEST_F(PskFile, MissingFileNamesTheFile) {
  const std::string path = (dir_ / "absent.key").string();
  std::vector<unsigned char> key;
  std::string error;
  EXPECT_EQ(trv_tls_read_psk_file(path.c_str(), &key, &error), FAIL);
  // Searching backwards from position 0 tests for a prefix; the reason after the colon comes from
  // the system and is not compared.
  EXPECT_EQ(error.rfind("cannot open file \"" + path + "\": ", 0), 0u) << error;
}

TEST(PskHex, KeyArgumentConversion) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(trv_tls_hex_to_bytes("0102ab", 256, &bytes));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 0xAB}));
  EXPECT_FALSE(trv_tls_hex_to_bytes("012", 256, &bytes));  // odd length
  EXPECT_FALSE(trv_tls_hex_to_bytes("0g", 256, &bytes));
  // The limit counts bytes, not digits: 514 digits would be 257 bytes, one more than the 256
  // allowed.
  EXPECT_FALSE(trv_tls_hex_to_bytes(std::string(514, '1').c_str(), 256, &bytes));
}

// The identity limit: 512 bytes load, 513 end the program with the message.
TEST_F(PskFile, IdentityLengthLimit) {
  const std::string psk = write("psk", std::string(32, 'c') + "\n");
  // A reference to the settings shared by the whole program, so the assignments below change what
  // the start-up reads. They are reset first to drop values from earlier tests and again at the
  // end for later ones.
  trv_tls_settings& settings = trv_tls_config();
  settings = trv_tls_settings{};
  settings[trv_tls_setting::psk_file] = psk;
  settings[trv_tls_setting::psk_identity] = std::string(512, 'i');
  trv_tls_init_child();
  EXPECT_TRUE(trv_tls_state_loaded());
  // Unloads the state so that the start-up with the longer identity begins from the same point as
  // the first.
  trv_tls_teardown();
  EXPECT_FALSE(trv_tls_state_loaded());

  settings[trv_tls_setting::psk_identity] = std::string(513, 'i');
  // The framework runs the call in a child process, so its exit with code 1 does not end the test
  // program. The text is a regular expression matched against the child's error output, hence the
  // escaped full stop.
  EXPECT_EXIT(trv_tls_init_child(), ::testing::ExitedWithCode(1),
              "PSK identity length 513 exceeds the maximum length of 512 bytes\\.");
  settings = trv_tls_settings{};
}

}  // namespace

// Distinguished names as text, and the texts of the verification flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tls_internal.h"
#include "trv/common.h"

namespace {

// Object identifiers in their encoded form, where the first byte packs two numbers as 40 * first +
// second: 0x55 is 85, which gives 2.5, so these three bytes are 2.5.4.3.
const std::string kCommonName = "\x55\x04\x03";
const std::string kOrganization = "\x55\x04\x0A";
const std::string kCountry = "\x55\x04\x06";
const std::string kUnnamed = "\x2A\x03\x04";  // 1.2.3.4, which has no short name

// A name as the certificate holds it: the first pair is the first in the list.
class name_list {
 public:
  // Builds the linked list the library would produce from a parsed certificate. The nodes point
  // into the strings of pairs_ and at each other, so both vectors must stay unchanged afterwards,
  // and a copy of the object would still point into the one it was copied from.
  explicit name_list(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {
    // Sized once before the loop: growing the vector later would move the nodes and break the next
    // pointers already set.
    nodes_.resize(pairs_.size());
    for (size_t i = 0; i < pairs_.size(); ++i) {
      mbedtls_x509_name& node = nodes_[i];
      // Clears the fields of the C structure that the loop does not set.
      memset(&node, 0, sizeof(node));
      node.oid.tag = MBEDTLS_ASN1_OID;
      node.oid.len = pairs_[i].first.size();
      node.oid.p = reinterpret_cast<unsigned char*>(pairs_[i].first.data());
      node.val.tag = MBEDTLS_ASN1_UTF8_STRING;
      // The length comes from the string object and not from a search for a zero byte, so the
      // value with a zero byte inside arrives whole.
      node.val.len = pairs_[i].second.size();
      node.val.p = reinterpret_cast<unsigned char*>(pairs_[i].second.data());
      node.next = i + 1 < pairs_.size() ? &nodes_[i + 1] : nullptr;
    }
  }
  const mbedtls_x509_name* get() const { return nodes_.data(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<mbedtls_x509_name> nodes_;
};

// Exactly one of text and error is set; a null text marks a case that must fail.
struct dn_case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> pairs;
  const char* text;   // expected text, or nullptr for a failure
  const char* error;  // expected failure text
};

TEST(DnText, EscapingOrderAndFailures) {
  // The pairs are in certificate order and the text runs backwards, so a country listed first is
  // printed last. Escaping depends on position: a space is escaped at either end but not inside,
  // and a hash only as the first character. The zero byte case gives its length explicitly, since
  // a plain literal would end at the a.
  const dn_case cases[] = {
      {"last relative name first, comma escaped", {{kCountry, "LV"}, {kOrganization, "Tarvos"}, {kCommonName, "a,b"}},
       "CN=a\\,b,O=Tarvos,C=LV", nullptr},
      {"spaces at the ends only", {{kCommonName, " a b "}}, "CN=\\ a b\\ ", nullptr},
      {"hash first only", {{kCommonName, "#a#"}}, "CN=\\#a#", nullptr},
      {"special characters", {{kCommonName, "\"+;<>\\"}}, "CN=\\\"\\+\\;\\<\\>\\\\", nullptr},
      {"UTF-8 of 2, 3 and 4 bytes", {{kOrganization, "\xC4\x80\xE2\x82\xAC\xF0\x9F\x98\x80"}},
       "O=\xC4\x80\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
      {"attribute without a short name", {{kUnnamed, "v"}}, "1.2.3.4=v", nullptr},
      {"zero byte", {{kCommonName, std::string("a\0b", 3)}}, nullptr, "null byte in certificate, could be an attack"},
      {"control character", {{kCommonName, "a\x01"}}, nullptr, "non-printable character in certificate"},
      {"bad lead byte", {{kCommonName, "a\xFF"}}, nullptr, "invalid UTF-8 character"},
      {"cut sequence", {{kCommonName, "a\xE2\x82"}}, nullptr, "invalid UTF-8 character"},
  };
  for (const dn_case& c : cases) {
    SCOPED_TRACE(c.what);
    name_list names(c.pairs);
    char buf[TRV_TLS_DN_TEXT_SIZE];
    std::string error;
    const int status = trv_tls_dn_text(names.get(), buf, sizeof(buf), &error);
    if (c.text != nullptr) {
      ASSERT_EQ(status, SUCCEED) << error;
      EXPECT_STREQ(buf, c.text);
    } else {
      EXPECT_EQ(status, FAIL);
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(DnText, BufferMustHoldTheZeroByte) {
  name_list names({{kOrganization, "Tarvos"}, {kCommonName, "a,b"}});
  const std::string expected = "CN=a\\,b,O=Tarvos";
  // An exact fit: 16 characters of text and the closing zero byte.
  std::vector<char> buf(expected.size() + 1);
  std::string error;
  ASSERT_EQ(trv_tls_dn_text(names.get(), buf.data(), buf.size(), &error), SUCCEED);
  EXPECT_EQ(std::string(buf.data()), expected);
  // One byte less: every cut point fails the same way, never with half an escape.
  for (size_t size = 1; size <= expected.size(); ++size) {
    // The largest size tried is 16, which holds all the text but not the zero byte, so it has to
    // fail too.
    EXPECT_EQ(trv_tls_dn_text(names.get(), buf.data(), size, &error), FAIL) << size;
    EXPECT_EQ(error, "output buffer too small");
  }
}

TEST(VerifyFlags, TextsInFlagOrder) {
  // The texts follow the bit values from the lowest up, whatever order the flags are combined in:
  // 0x01 gives expired and comes before 0x08.
  EXPECT_EQ(tls_verify_flags_text(0x08 | 0x01), "expired, self-signed or not signed by trusted CA");
  EXPECT_EQ(tls_verify_flags_text(0x02), "revoked");
  EXPECT_EQ(tls_verify_flags_text(0x2000 | 0x40), "certificate missing, actual use does not match nsCertType extension");
  EXPECT_EQ(tls_verify_flags_text(0), "");
}

TEST(RequiredNames, NothingCheckedWithoutRequirements) {
  std::string error;
  // A null pointer and an empty string both mean no requirement, so even a missing certificate
  // passes.
  EXPECT_EQ(tls_check_required_names(nullptr, nullptr, "", &error), SUCCEED);
  // One requirement is enough to make the certificate necessary, and its absence is reported
  // before any names are compared.
  EXPECT_EQ(tls_check_required_names(nullptr, "CN=a", nullptr, &error), FAIL);
  EXPECT_EQ(error, "cannot obtain peer certificate");
}

}  // namespace

namespace {

// Trace lines of the library: the dumps of buffers and numbers stay out of the log,
// with or without the session address a threaded build puts first.
TEST(LibraryTrace, DumpsNeverReachTheLog) {
  // A session address and a dump offset are both hexadecimal digits followed by a colon, so the
  // rows have each alone and both together: an address before a handshake line must not block it,
  // and an address before a dump line must not let it through. The continuation lines of a number
  // have no caption at all and must be recognised by their byte pairs.
  const struct {
    const char* line;
    bool allowed;
  } cases[] = {
      {"=> handshake\n", true},
      {"0x7fefb000a980: => handshake\n", true},
      {"000000000012FF00: client hello, max version: [3:3]\n", true},
      {"dumping 'premaster secret' (102 bytes)\n", false},
      {"0x7fefb000a980: dumping 'premaster secret' (102 bytes)\n", false},
      {"0000:  00 42 01 4b df 13 dc 66 2e e8 2d 24 71 8c d5 70  .B.K...f..-$q..p\n", false},
      {"0x7fefb000a980: 0010:  0a 1b f3 9d c3 8e 81 f1 37 57 a5 7a ff ae c8 f4  ........7W.z....\n", false},
      {"000000000012FF00: 0060:  6e b9 8a d6 84 ca                                n.....\n", false},
      {"0x7fefb000a980: value of 'ECDH: z' (521 bits) is:\n", false},
      {"0x7fefb000a980:  01 4b df 13 dc 66 2e e8 2d 24 71 8c d5 70 0a 1b\n", false},
      {" 01 4b df 13\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_debug_line_allowed(c.line), c.allowed) << c.line;
}

}  // namespace

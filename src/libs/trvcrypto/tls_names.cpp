// Names in certificates as text, the verification result texts and the checks of
// a peer certificate's issuer and subject against the required ones.
#include <mbedtls/oid.h>

#include <cstring>

#include "tls_internal.h"
#include "trv/common.h"
#include "trv/log.h"

namespace {

// Turns certificate names and verification flags into text and compares a peer's issuer and
// subject with required strings. A name is walked into a list, then written entry by entry from
// the last to the first, with each value validated and escaped on the way into a caller's fixed
// buffer. Both checks build on that same text, so a requirement matches only when it is written in
// exactly this order and escaping. Failures come back as FAIL with a reason in the caller's error
// string.
struct flag_text {
  uint32_t flag;
  const char* text;
};

// Each flag is a single bit, and the table's order is the order in which the texts appear in a
// joined message.
constexpr flag_text kVerifyTexts[] = {
    {0x01, "expired"},
    {0x02, "revoked"},
    {0x04, "Common Name mismatch"},
    {0x08, "self-signed or not signed by trusted CA"},
    {0x10, "CRL not signed by trusted CA"},
    {0x20, "CRL expired"},
    {0x40, "certificate missing"},
    {0x80, "verification skipped"},
    {0x100, "other reason"},
    {0x200, "validity starts in future"},
    {0x400, "CRL validity starts in future"},
    {0x800, "actual use does not match keyUsage extension"},
    {0x1000, "actual use does not match extendedKeyUsage extension"},
    {0x2000, "actual use does not match nsCertType extension"},
    // Stricter checks of this library generation.
    {0x4000, "signed with an unacceptable hash"},
    {0x8000, "signed with an unacceptable public key algorithm"},
    {0x10000, "signed with an unacceptable key"},
    {0x20000, "CRL signed with an unacceptable hash"},
    {0x40000, "CRL signed with an unacceptable public key algorithm"},
    {0x80000, "CRL signed with an unacceptable key"},
};

// Appends `piece` when it fits with the terminating zero byte.
bool append(char* buf, size_t size, size_t* used, const char* piece, size_t length) {
  // The extra 1 keeps room for the terminator: with size 4 and nothing used, 3 bytes fit and 4 do
  // not. A refused piece leaves the buffer and the count as they were, so the earlier text stays
  // terminated.
  if (*used + length + 1 > size) return false;
  memcpy(buf + *used, piece, length);
  *used += length;
  buf[*used] = '\0';
  return true;
}

bool needs_escape(unsigned char c, size_t index, size_t length) {
  // strchr() also finds the terminator of its own string, so a zero byte has to be excluded
  // explicitly.
  if (strchr("\"+,;<>\\", c) != nullptr && c != '\0') return true;
  if (c == '#' && index == 0) return true;
  if (c == ' ' && (index == 0 || index + 1 == length)) return true;
  return false;
}

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that starts none.
size_t utf8_sequence_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up end here, so neither can begin a
  // character.
  return 0;
}

// Appends one attribute value, continuing at `used`. On FAIL the buffer may already hold part of
// the value, so callers must not use its text.
int escape_value(const mbedtls_x509_buf& value, char* buf, size_t size, size_t* used, std::string* error) {
  const unsigned char* p = value.p;
  const size_t length = value.len;
  for (size_t i = 0; i < length;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t n = utf8_sequence_length(c);
      // The length test comes first because the loop below reads up to n - 1 bytes past the lead
      // byte; a sequence cut off by the end of the value is refused without reading beyond it.
      bool valid = n != 0 && i + n <= length;
      for (size_t k = 1; valid && k < n; ++k) valid = (p[i + k] & 0xC0) == 0x80;
      if (!valid) {
        *error = "invalid UTF-8 character";
        return FAIL;
      }
      if (!append(buf, size, used, reinterpret_cast<const char*>(p + i), n)) {
        *error = "output buffer too small";
        return FAIL;
      }
      i += n;
      continue;
    }
    if (c == 0) {
      *error = "null byte in certificate, could be an attack";
      return FAIL;
    }
    if (c < 0x20 || c == 0x7F) {
      *error = "non-printable character in certificate";
      return FAIL;
    }
    // The pair serves both cases: an escaped character takes both bytes, a plain one starts at the
    // second byte and leaves the backslash out.
    char piece[2] = {'\\', static_cast<char>(c)};
    const bool escaped = needs_escape(c, i, length);
    if (!append(buf, size, used, escaped ? piece : piece + 1, escaped ? 2 : 1)) {
      *error = "output buffer too small";
      return FAIL;
    }
    ++i;
  }
  return SUCCEED;
}

// The peer certificate's issuer or subject as text.
int name_text(const mbedtls_x509_name* dn, std::string* text, std::string* error) {
  std::vector<char> buf(TRV_TLS_DN_TEXT_SIZE);
  if (trv_tls_dn_text(dn, buf.data(), buf.size(), error) != SUCCEED) return FAIL;
  text->assign(buf.data());
  return SUCCEED;
}

bool given(const char* requirement) { return requirement != nullptr && *requirement != '\0'; }

}  // namespace

// Flags 0x09 give "expired, self-signed or not signed by trusted CA". Zero gives an empty string,
// and bits that are not in the table add nothing.
std::string tls_verify_flags_text(uint32_t flags) {
  std::string text;
  for (const flag_text& entry : kVerifyTexts) {
    if ((flags & entry.flag) == 0) continue;
    if (!text.empty()) text += ", ";
    text += entry.text;
  }
  return text;
}

int trv_tls_dn_text(const mbedtls_x509_name* dn, char* buf, size_t size, std::string* error) {
  if (size == 0) {
    *error = "output buffer too small";
    return FAIL;
  }
  buf[0] = '\0';
  std::vector<const mbedtls_x509_name*> names;
  for (const mbedtls_x509_name* n = dn; n != nullptr; n = n->next) {
    // Entries without an attribute type are skipped, so a name made only of such entries succeeds
    // with empty text.
    if (n->oid.p != nullptr) names.push_back(n);
  }

  size_t used = 0;
  // The list links only forwards, so the collected pointers are what allows walking it backwards.
  // Entries C=LV, O=Org, CN=host come out as "CN=host,O=Org,C=LV".
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const mbedtls_x509_name* name = *it;
    if (it != names.rbegin() && !append(buf, size, &used, ",", 1)) {
      *error = "output buffer too small";
      return FAIL;
    }
    const char* short_name = nullptr;
    std::string attribute;
    // A type the library has no short name for is written as its dotted number instead, which
    // keeps the attribute in the text and in any comparison.
    if (mbedtls_oid_get_attr_short_name(&name->oid, &short_name) == 0 && short_name != nullptr) {
      attribute = short_name;
    } else {
      char numeric[128];
      if (mbedtls_oid_get_numeric_string(numeric, sizeof(numeric), &name->oid) < 0) {
        *error = "output buffer too small";
        return FAIL;
      }
      attribute = numeric;
    }
    attribute += '=';
    if (!append(buf, size, &used, attribute.data(), attribute.size())) {
      *error = "output buffer too small";
      return FAIL;
    }
    if (escape_value(name->val, buf, size, &used, error) != SUCCEED) return FAIL;
  }
  return SUCCEED;
}

// Outgoing connections: the server's certificate against the required issuer and
// subject; both mismatches are reported together.
int tls_check_required_names(const mbedtls_x509_crt* peer, const char* issuer, const char* subject,
                             std::string* error) {
  // This comes before the peer test, so a missing certificate is an error only when there is
  // something to compare.
  if (!given(issuer) && !given(subject)) return SUCCEED;
  if (peer == nullptr) {
    *error = "cannot obtain peer certificate";
    return FAIL;
  }
  std::string mismatch;
  if (given(issuer)) {
    std::string text;
    if (name_text(&peer->issuer, &text, error) != SUCCEED) return FAIL;
    // The comparison is byte for byte: a different case, attribute order or a space after a comma
    // counts as a mismatch.
    if (text != issuer) mismatch = trv_format("issuer: peer: \"%s\", required: \"%s\"", text.c_str(), issuer);
  }
  if (given(subject)) {
    std::string text;
    if (name_text(&peer->subject, &text, error) != SUCCEED) return FAIL;
    if (text != subject) {
      if (!mismatch.empty()) mismatch += ", ";
      mismatch += trv_format("subject: peer: \"%s\", required: \"%s\"", text.c_str(), subject);
    }
  }
  if (mismatch.empty()) return SUCCEED;
  *error = mismatch;
  return FAIL;
}

// Compares the certificate of an established session with the configured issuer and subject. Both
// names must convert to text even when neither is required, and the first mismatch ends the check.
int trv_tls_check_issuer_subject(const trv_conn* conn, std::string* error) {
  const mbedtls_x509_crt* peer = conn->tls != nullptr ? mbedtls_ssl_get_peer_cert(&conn->tls->ssl) : nullptr;
  std::string issuer, subject, name_error;
  bool ok = peer != nullptr;
  if (!ok) {
    write_log(LEVEL_WARNING, "no peer certificate, ssl_get_peer_cert() returned NULL");
  } else if (name_text(&peer->issuer, &issuer, &name_error) != SUCCEED) {
    write_log(LEVEL_WARNING, "error while getting issuer name: \"%s\"", name_error.c_str());
    ok = false;
  } else if (name_text(&peer->subject, &subject, &name_error) != SUCCEED) {
    write_log(LEVEL_WARNING, "error while getting subject name: \"%s\"", name_error.c_str());
    ok = false;
  }
  // The specific cause goes to the log above, while the caller gets one general text naming the
  // peer.
  if (!ok) {
    *error = trv_format("cannot get connection attributes for connection from %s", conn->peer_text);
    TRV_THIS_SHOULD_NEVER_HAPPEN;
    return FAIL;
  }

  const trv_tls_settings& settings = trv_tls_config();
  const char* required_issuer = settings.text(trv_tls_setting::server_cert_issuer);
  const char* required_subject = settings.text(trv_tls_setting::server_cert_subject);
  // The null test must come first, since a std::string cannot be compared with a null pointer; a
  // null setting means that this name is not checked.
  if (required_issuer != nullptr && issuer != required_issuer) {
    *error = trv_format("certificate issuer does not match for %s", conn->peer_text);
    return FAIL;
  }
  if (required_subject != nullptr && subject != required_subject) {
    *error = trv_format("certificate subject does not match for %s", conn->peer_text);
    return FAIL;
  }
  return SUCCEED;
}

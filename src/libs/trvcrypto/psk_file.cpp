// The pre-shared key file: the key as hexadecimal digits on its first line. The
// key never appears in a message; only the file name does.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tls_internal.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/files.h"
#include "trv/tls.h"

namespace {

// The first line is read up to this many characters.
constexpr size_t kMaxLineRead = 514;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Fails on an odd length, more than `max_bytes` bytes or a character that is no hexadecimal digit,
// and then leaves `*bytes` as it was. Empty text succeeds with no bytes. "1f" gives 1 * 16 + 15 =
// 31.
bool trv_tls_hex_to_bytes(const char* hex, size_t max_bytes, std::vector<unsigned char>* bytes) {
  const size_t length = strlen(hex);
  if (length % 2 != 0 || length / 2 > max_bytes) return false;
  std::vector<unsigned char> result;
  // Reserving the full size keeps push_back from moving to a new block and leaving key bytes
  // behind in the old one.
  result.reserve(length / 2);
  for (size_t i = 0; i < length; i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) {
      // The digits before the bad one are already decoded, so that part of the key is wiped before
      // the vector frees it.
      tls_wipe(result.data(), result.size());
      return false;
    }
    result.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  *bytes = std::move(result);
  return true;
}

// `key` is written only on SUCCEED; a FAIL after that point in the checks explains itself in
// `error`.
int trv_tls_read_psk_file(const char* path, std::vector<unsigned char>* key, std::string* error) {
  FILE* file = trv_fopen(path, "r");
  if (file == nullptr) {
    *error = trv_format("cannot open file \"%s\": %s", path, c_error_text(errno).c_str());
    return FAIL;
  }

  char line[kMaxLineRead + 1];
  const bool got_line = fgets(line, sizeof(line), file) != nullptr;
  if (!got_line) {
    fclose(file);
    *error = trv_format("cannot read from file \"%s\" or file empty", path);
    return FAIL;
  }
  if (fclose(file) != 0) {
    tls_wipe(line, sizeof(line));
    *error = trv_format("cannot close file \"%s\": %s", path, c_error_text(errno).c_str());
    return FAIL;
  }

  // Without a line end strcspn gives the full length, and this just rewrites the terminating zero.
  line[strcspn(line, "\r\n")] = '\0';
  const size_t digits = strlen(line);
  int status = FAIL;
  if (digits == 0) {
    *error = trv_format("file \"%s\" is empty", path);
  } else if (digits < TRV_TLS_PSK_MIN_DIGITS) {
    *error = trv_format("PSK in file \"%s\" is too short. Minimum is %d hex-digits", path,
                        static_cast<int>(TRV_TLS_PSK_MIN_DIGITS));
  } else if (digits > TRV_TLS_PSK_MAX_DIGITS) {
    *error = trv_format("PSK in file \"%s\" is too long. Maximum is %d hex-digits", path,
                        static_cast<int>(TRV_TLS_PSK_MAX_DIGITS));
  } else if (!trv_tls_hex_to_bytes(line, TRV_TLS_PSK_MAX_BYTES, key)) {
    *error = trv_format("invalid PSK in file \"%s\"", path);
  } else {
    status = SUCCEED;
  }
  // Each outcome of the length and digit checks comes through here, so the key's text does not
  // stay on the stack.
  tls_wipe(line, sizeof(line));
  return status;
}

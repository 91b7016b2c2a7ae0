// The file items. Parameter checks come first, in the order of the parameters;
// items that read contents stop with a time-out message once the Timeout setting
// has passed, checked between lines or blocks, never in the middle of one.
#include "common/file_items.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/encoding.h"
#include "trv/error_text.h"
#include "trv/md5.h"
#include "trv/regexp.h"
#include "trv/settings.h"

namespace {

constexpr uint64_t kContentsLimit = 65536;  // bytes that vfs.file.contents returns at most
constexpr size_t kLineBufferSize = 65536;   // a longer line is read as several lines
constexpr size_t kBlockSize = 16384;        // checksums read this much at a time
constexpr size_t kEncodingSize = 32;        // an encoding name keeps at most 31 characters

int fail(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return SYSINFO_RET_FAIL;
}

int too_many_parameters(item_result& result) { return fail(result, "Too many parameters."); }
int timed_out(item_result& result) { return fail(result, "Timeout while processing item."); }
int read_failed(item_result& result) { return fail(result, "Cannot read from file."); }
int too_large(item_result& result) { return fail(result, "File is too large for this check."); }

int status_failed(item_result& result, int error) {
  return fail(result, trv_format("Cannot obtain file information: %s", c_error_text(error).c_str()));
}

int open_failed(item_result& result, int error) {
  return fail(result, trv_format("Cannot open file: %s", c_error_text(error).c_str()));
}

bool is_empty(const char* parameter) { return parameter == nullptr || *parameter == '\0'; }

// The Timeout setting counted from the start of the handler.
class time_limit {
 public:
  explicit time_limit(const file_access& files)
      : files_(files), start_(files.now()), limit_(trv_settings().timeout) {}
  bool exceeded() const { return seconds_left() < 0; }
  double seconds_left() const { return limit_ - (files_.now() - start_); }

 private:
  const file_access& files_;
  double start_;
  double limit_;
};

// A descriptor that is closed on every path.
class open_file {
 public:
  open_file(const file_access& files, const char* path) : files_(files), fd_(files.open(path, error_)) {}
  ~open_file() {
    if (fd_ >= 0) files_.close(fd_);
  }
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  const file_access& files_;
  int error_ = 0;
  int fd_;
};

// The status of a path. An empty regular file is asked again through an open
// descriptor, so that a file being written reports its real size; when it cannot
// be opened the status of the path stands. Devices and FIFOs are never opened here:
// opening them can wait or have effects of its own.
int file_status_of(const file_access& files, const char* path, file_status& status) {
  if (const int error = files.status(path, status); error != 0) return error;
  if (status.is_directory || !status.is_regular || status.size != 0) return 0;
  open_file file(files, path);
  if (!file.is_open()) return 0;
  return files.status_of_open(file.fd(), status);
}

// The encoding parameter as the fixed-size copy the items use.
std::string encoding_parameter(const char* parameter) {
  std::string encoding = parameter == nullptr ? "" : parameter;
  if (encoding.size() > kEncodingSize - 1) encoding.resize(kEncodingSize - 1);
  return encoding;
}

// A line number parameter: absent or empty gives the default; otherwise digits only
// with a value that fits 32 bits.
bool line_number_parameter(const char* parameter, uint32_t default_value, uint32_t& value) {
  if (is_empty(parameter)) {
    value = default_value;
    return true;
  }
  uint64_t number = 0;
  for (const char* p = parameter; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + static_cast<uint64_t>(*p - '0');
    if (number > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

// The parameters shared by vfs.file.regexp and vfs.file.regmatch.
struct line_search {
  const char* path = nullptr;
  const char* regexp = nullptr;
  std::string encoding;
  uint32_t start_line = 0;
  uint32_t end_line = UINT32_MAX;
};

int parse_line_search(const item_request& request, int max_params, const char* start_after_end_message,
                      line_search& search, item_result& result) {
  if (request.nparam() > max_params) return too_many_parameters(result);
  search.path = request.param(0);
  if (is_empty(search.path)) return fail(result, "Invalid first parameter.");
  search.regexp = request.param(1);
  if (is_empty(search.regexp)) return fail(result, "Invalid second parameter.");
  search.encoding = encoding_parameter(request.param(2));
  if (!line_number_parameter(request.param(3), 0, search.start_line)) {
    return fail(result, "Invalid fourth parameter.");
  }
  if (!line_number_parameter(request.param(4), UINT32_MAX, search.end_line)) {
    return fail(result, "Invalid fifth parameter.");
  }
  if (search.start_line > search.end_line) return fail(result, start_after_end_message);
  return SYSINFO_RET_OK;
}

// Walks the lines of the file from the start line to the end line, each converted
// to UTF-8 without its line ending, until `found` returns true. The outcome is
// SYSINFO_RET_OK with `matched` telling whether a line was found, or a failure
// with its message set.
template <typename Found>
int search_lines(const line_search& search, const file_access& files, item_result& result, bool& matched,
                 Found found) {
  const time_limit limit(files);
  matched = false;
  open_file file(files, search.path);
  if (!file.is_open()) return open_failed(result, file.error());
  if (limit.exceeded()) return timed_out(result);

  std::vector<char> buffer(kLineBufferSize);
  const char* encoding = search.encoding.c_str();
  uint64_t line_number = 0;
  int n;
  while ((n = read_text_line(file.fd(), buffer.data(), buffer.size(), encoding)) > 0) {
    if (limit.exceeded()) return timed_out(result);
    if (++line_number < search.start_line) continue;
    std::string line = convert_to_utf8(buffer.data(), static_cast<size_t>(n), encoding);
    trv_rtrim(line, "\r\n");
    if (found(line)) {
      matched = true;
      return SYSINFO_RET_OK;
    }
    if (line_number >= search.end_line) return SYSINFO_RET_OK;
  }
  return n < 0 ? read_failed(result) : SYSINFO_RET_OK;
}

// Feeds the file to `digest` in blocks, within the time limit.
template <typename Digest>
int read_blocks(const char* path, const file_access& files, item_result& result, Digest digest) {
  const time_limit limit(files);
  open_file file(files, path);
  if (!file.is_open()) return open_failed(result, file.error());

  std::vector<char> block(kBlockSize);
  for (;;) {
    if (limit.exceeded()) return timed_out(result);
    const int n = files.read(file.fd(), block.data(), block.size(), limit.seconds_left());
    if (n == FILE_READ_TIMED_OUT) return timed_out(result);
    if (n < 0) return read_failed(result);
    if (n == 0) return SYSINFO_RET_OK;
    digest(reinterpret_cast<const unsigned char*>(block.data()), static_cast<size_t>(n));
  }
}

// The one file parameter of size, exists, md5sum and cksum: nullptr after a failure.
const char* only_file_parameter(const item_request& request, item_result& result) {
  if (request.nparam() > 1) {
    too_many_parameters(result);
    return nullptr;
  }
  const char* path = request.param(0);
  if (is_empty(path)) {
    fail(result, "Invalid first parameter.");
    return nullptr;
  }
  return path;
}

// Tables of the CRC-32 polynomial 0x04C11DB7, most significant bit first. Table 0
// advances the register by one byte; table k by one byte followed by k zero bytes,
// so that sixteen bytes are folded in with sixteen lookups that do not wait on
// each other.
struct crc_tables {
  uint32_t t[16][256];
  constexpr crc_tables() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
      t[0][i] = crc;
    }
    for (int k = 1; k < 16; ++k) {
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
  }
};

constexpr crc_tables kCrc;

uint32_t crc_byte(uint32_t crc, unsigned char byte) { return (crc << 8) ^ kCrc.t[0][((crc >> 24) ^ byte) & 0xff]; }

uint32_t big_endian_32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

}  // namespace

uint32_t cksum_crc_update(uint32_t crc, const unsigned char* bytes, size_t size) {
  const auto& t = kCrc.t;
  for (; size >= 16; bytes += 16, size -= 16) {
    const uint32_t a = crc ^ big_endian_32(bytes);
    const uint32_t b = big_endian_32(bytes + 4);
    const uint32_t c = big_endian_32(bytes + 8);
    const uint32_t d = big_endian_32(bytes + 12);
    crc = t[15][a >> 24] ^ t[14][(a >> 16) & 0xff] ^ t[13][(a >> 8) & 0xff] ^ t[12][a & 0xff] ^
          t[11][b >> 24] ^ t[10][(b >> 16) & 0xff] ^ t[9][(b >> 8) & 0xff] ^ t[8][b & 0xff] ^
          t[7][c >> 24] ^ t[6][(c >> 16) & 0xff] ^ t[5][(c >> 8) & 0xff] ^ t[4][c & 0xff] ^
          t[3][d >> 24] ^ t[2][(d >> 16) & 0xff] ^ t[1][(d >> 8) & 0xff] ^ t[0][d & 0xff];
  }
  for (; size > 0; ++bytes, --size) crc = crc_byte(crc, *bytes);
  return crc;
}

uint32_t cksum_finish(uint32_t crc, uint64_t length) {
  for (; length != 0; length >>= 8) crc = crc_byte(crc, static_cast<unsigned char>(length & 0xff));
  return ~crc;
}

int vfs_file_size(const item_request& request, item_result& result, const file_access& files) {
  const char* path = only_file_parameter(request, result);
  if (path == nullptr) return SYSINFO_RET_FAIL;
  file_status status;
  if (const int error = file_status_of(files, path, status); error != 0) return status_failed(result, error);
  set_result_uint64(result, status.size);
  return SYSINFO_RET_OK;
}

int vfs_file_time(const item_request& request, item_result& result, const file_access& files) {
  if (request.nparam() > 2) return too_many_parameters(result);
  const char* path = request.param(0);
  if (is_empty(path)) return fail(result, "Invalid first parameter.");
  file_status status;
  if (const int error = file_status_of(files, path, status); error != 0) return status_failed(result, error);

  const char* mode = request.param(1);
  int64_t seconds;
  if (is_empty(mode) || strcmp(mode, "modify") == 0) {
    seconds = status.modify_time;
  } else if (strcmp(mode, "access") == 0) {
    seconds = status.access_time;
  } else if (strcmp(mode, "change") == 0) {
    seconds = status.change_time;
  } else {
    return fail(result, "Invalid second parameter.");
  }
  set_result_uint64(result, static_cast<uint64_t>(seconds));
  return SYSINFO_RET_OK;
}

int vfs_file_exists(const item_request& request, item_result& result, const file_access& files) {
  const char* path = only_file_parameter(request, result);
  if (path == nullptr) return SYSINFO_RET_FAIL;
  file_status status;
  const int error = file_status_of(files, path, status);
  if (error == 0) {
    set_result_uint64(result, status.is_regular ? 1 : 0);
  } else if (error == ENOENT) {
    set_result_uint64(result, 0);
  } else {
    return status_failed(result, error);
  }
  return SYSINFO_RET_OK;
}

int vfs_file_contents(const item_request& request, item_result& result, const file_access& files) {
  const time_limit limit(files);
  if (request.nparam() > 2) return too_many_parameters(result);
  const char* path = request.param(0);
  if (is_empty(path)) return fail(result, "Invalid first parameter.");
  const std::string encoding = encoding_parameter(request.param(1));

  file_status status;
  if (const int error = file_status_of(files, path, status); error != 0) return status_failed(result, error);
  if (limit.exceeded()) return timed_out(result);
  if (status.size > kContentsLimit) return too_large(result);

  open_file file(files, path);
  if (!file.is_open()) return open_failed(result, file.error());
  if (limit.exceeded()) return timed_out(result);

  // The size seen above may change while the file is read: the limit holds on
  // the bytes actually read.
  std::vector<char> buffer(kLineBufferSize);
  std::string text;
  uint64_t total = 0;
  int n;
  while ((n = read_text_line(file.fd(), buffer.data(), buffer.size(), encoding.c_str())) > 0) {
    if (limit.exceeded()) return timed_out(result);
    total += static_cast<uint64_t>(n);
    if (total > kContentsLimit) return too_large(result);
    text += convert_to_utf8(buffer.data(), static_cast<size_t>(n), encoding.c_str());
  }
  if (n < 0) return read_failed(result);

  trv_rtrim(text, "\r\n");
  set_result_text(result, std::move(text));
  return SYSINFO_RET_OK;
}

int vfs_file_regexp(const item_request& request, item_result& result, const file_access& files) {
  line_search search;
  if (parse_line_search(request, 6, "Start line parameter must not exceed end line.", search, result) !=
      SYSINFO_RET_OK) {
    return SYSINFO_RET_FAIL;
  }
  const char* output = request.param(5);

  std::string value;
  bool matched;
  const int ret = search_lines(search, files, result, matched, [&](const std::string& line) {
    std::optional<std::string> substituted = trv_regexp_substitute(line.c_str(), search.regexp, output);
    if (!substituted.has_value()) return false;
    value = std::move(*substituted);
    return true;
  });
  if (ret != SYSINFO_RET_OK) return ret;
  set_result_string(result, std::move(value));
  return SYSINFO_RET_OK;
}

int vfs_file_regmatch(const item_request& request, item_result& result, const file_access& files) {
  line_search search;
  if (parse_line_search(request, 5, "Start line must not exceed end line.", search, result) != SYSINFO_RET_OK) {
    return SYSINFO_RET_FAIL;
  }
  bool matched;
  const int ret = search_lines(search, files, result, matched, [&](const std::string& line) {
    return trv_regexp_find(line.c_str(), search.regexp, nullptr) != nullptr;
  });
  if (ret != SYSINFO_RET_OK) return ret;
  set_result_uint64(result, matched ? 1 : 0);
  return SYSINFO_RET_OK;
}

int vfs_file_md5sum(const item_request& request, item_result& result, const file_access& files) {
  const char* path = only_file_parameter(request, result);
  if (path == nullptr) return SYSINFO_RET_FAIL;
  md5_state md5;
  const int ret = read_blocks(path, files, result,
                              [&](const unsigned char* bytes, size_t size) { md5.append(bytes, size); });
  if (ret != SYSINFO_RET_OK) return ret;

  uint8_t digest[16];
  md5.finish(digest);
  std::string hex;
  for (const uint8_t byte : digest) hex += trv_format("%02x", byte);
  set_result_string(result, std::move(hex));
  return SYSINFO_RET_OK;
}

int vfs_file_cksum(const item_request& request, item_result& result, const file_access& files) {
  const char* path = only_file_parameter(request, result);
  if (path == nullptr) return SYSINFO_RET_FAIL;
  uint32_t crc = 0;
  uint64_t length = 0;
  const int ret = read_blocks(path, files, result, [&](const unsigned char* bytes, size_t size) {
    crc = cksum_crc_update(crc, bytes, size);
    length += size;
  });
  if (ret != SYSINFO_RET_OK) return ret;
  set_result_uint64(result, cksum_finish(crc, length));
  return SYSINFO_RET_OK;
}

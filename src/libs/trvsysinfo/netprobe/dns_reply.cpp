// Reads DNS replies. Every offset is checked against the message: a name may point
// only inside the message, may jump at most kMaxJumps times (so a loop of pointers
// ends) and may not grow beyond 255 bytes.
#include <cstdio>
#include <string>

#include "trv/net_probe_items.h"

namespace {

constexpr size_t kHeaderSize = 12;
constexpr int kMaxJumps = 64;
constexpr size_t kMaxNameLength = 255;

class reader {
 public:
  reader(const unsigned char* message, size_t length) : msg_(message), len_(length) {}

  bool u16(size_t& at, uint16_t& value) const {
    if (at + 2 > len_) return false;
    value = static_cast<uint16_t>(msg_[at] << 8 | msg_[at + 1]);
    at += 2;
    return true;
  }

  bool u32(size_t& at, uint32_t& value) const {
    if (at + 4 > len_) return false;
    value = static_cast<uint32_t>(msg_[at]) << 24 | static_cast<uint32_t>(msg_[at + 1]) << 16 |
            static_cast<uint32_t>(msg_[at + 2]) << 8 | msg_[at + 3];
    at += 4;
    return true;
  }

  // A possibly compressed name starting at `at`; `at` moves past it. The root
  // name reads as ".".
  bool name(size_t& at, std::string& text) const {
    text.clear();
    size_t pos = at;
    size_t wire_length = 1;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
      if (pos >= len_) return false;
      const unsigned char label = msg_[pos];
      if (label == 0) {
        if (!jumped) at = pos + 1;
        break;
      }
      if ((label & 0xC0) == 0xC0) {
        if (pos + 2 > len_ || ++jumps > kMaxJumps) return false;
        const size_t target = static_cast<size_t>((label & 0x3F) << 8 | msg_[pos + 1]);
        if (target >= len_) return false;
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((label & 0xC0) != 0) return false;  // extended label types are not used in replies
      wire_length += label + 1u;
      if (wire_length > kMaxNameLength || pos + 1 + label > len_) return false;
      if (!text.empty()) text += '.';
      append_label(msg_ + pos + 1, label, text);
      pos += 1 + label;
    }
    if (text.empty()) text = ".";
    return true;
  }

  // One character string (a length byte and that many bytes) that must end by `end`.
  bool char_string(size_t& at, size_t end, std::string& text) const {
    if (at >= end) return false;
    const size_t length = msg_[at];
    if (at + 1 + length > end) return false;
    text.assign(reinterpret_cast<const char*>(msg_ + at + 1), length);
    at += 1 + length;
    return true;
  }

  const unsigned char* bytes(size_t at) const { return msg_ + at; }

 private:
  // Printable bytes stay; dots inside a label and other bytes are escaped so that a
  // name always reads as one line of labels.
  static void append_label(const unsigned char* bytes, size_t length, std::string& text) {
    for (size_t i = 0; i < length; ++i) {
      const unsigned char c = bytes[i];
      if (c == '.' || c == '\\') {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c > 0x20 && c < 0x7F) {
        text += static_cast<char>(c);
      } else {
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\%03u", c);
        text += escaped;
      }
    }
  }

  const unsigned char* msg_;
  size_t len_;
};

// The data of one record, which lies in [at, end).
bool read_record_data(const reader& in, size_t at, size_t end, dns_record& record) {
  switch (record.type) {
    case TRV_DNS_A: {
      if (end - at != 4) return false;
      const unsigned char* a = in.bytes(at);
      record.address = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                       std::to_string(a[3]);
      return true;
    }
    case TRV_DNS_NS: case TRV_DNS_MD: case TRV_DNS_MF: case TRV_DNS_CNAME:
    case TRV_DNS_MB: case TRV_DNS_MG: case TRV_DNS_MR: case TRV_DNS_PTR:
      return in.name(at, record.host) && at <= end;
    case TRV_DNS_SOA:
      if (!in.name(at, record.host) || !in.name(at, record.host2)) return false;
      for (uint32_t& number : record.soa) {
        if (!in.u32(at, number)) return false;
      }
      return at <= end;
    case TRV_DNS_NULL:
      record.data_length = static_cast<uint32_t>(end - at);
      return true;
    case TRV_DNS_HINFO:
    case TRV_DNS_TXT:
      while (at < end) {
        std::string text;
        if (!in.char_string(at, end, text)) return false;
        record.strings.push_back(std::move(text));
      }
      return true;
    case TRV_DNS_MINFO:
      return in.name(at, record.host) && in.name(at, record.host2) && at <= end;
    case TRV_DNS_MX:
      return in.u16(at, record.numbers[0]) && in.name(at, record.host) && at <= end;
    case TRV_DNS_SRV:
      return in.u16(at, record.numbers[0]) && in.u16(at, record.numbers[1]) && in.u16(at, record.numbers[2]) &&
             in.name(at, record.host) && at <= end;
    default:
      return true;  // printed without data
  }
}

}  // namespace

int parse_dns_reply(const unsigned char* message, size_t length, std::vector<dns_record>& answer) {
  answer.clear();
  const reader in(message, length);
  if (length < kHeaderSize) return TRV_DNS_BAD_PACKET;
  size_t at = 2;
  uint16_t flags = 0;
  uint16_t questions = 0;
  uint16_t answers = 0;
  in.u16(at, flags);
  in.u16(at, questions);
  in.u16(at, answers);
  at = kHeaderSize;
  if ((flags & 0x8000) == 0) return TRV_DNS_BAD_PACKET;  // not a reply
  if (const int rcode = flags & 0x000F; rcode != 0) return TRV_DNS_RCODE_BASE + rcode;

  std::string name;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!in.name(at, name) || at + 4 > length) return TRV_DNS_BAD_PACKET;
    at += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    dns_record record;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    uint16_t data_length = 0;
    if (!in.name(at, record.name) || !in.u16(at, record.type) || !in.u16(at, klass) || !in.u32(at, ttl) ||
        !in.u16(at, data_length) || at + data_length > length) {
      answer.clear();
      return TRV_DNS_BAD_PACKET;
    }
    if (!read_record_data(in, at, at + data_length, record)) {
      answer.clear();
      return TRV_DNS_BAD_PACKET;
    }
    at += data_length;
    answer.push_back(std::move(record));
  }
  return answer.empty() ? TRV_DNS_NO_RECORDS : 0;
}

// The NTP service check: one client request over UDP and the checks of the reply.
#include <chrono>
#include <cstring>

#include "netprobe/service_checks.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/net_probe_items.h"

namespace {

// NTP counts seconds from 1900 and Unix time from 1970: 70 years with 17 leap days are 25567 days
// of 86400 seconds.
constexpr double kSecondsFrom1900To1970 = 2208988800.0;
constexpr double kTwoTo32 = 4294967296.0;

uint64_t read_be64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

// Takes the caller's name because __func__ in here would name this helper instead.
int unpack_failed(const char* function, const std::string& reason) {
  write_log(LEVEL_DEBUG, "%s", reason.c_str());
  write_log(LEVEL_DEBUG, "End of %s():%s", function, trv_status_name(FAIL));
  return FAIL;
}

}  // namespace

std::string make_ntp_request(double unix_time) {
  std::string request(TRV_NTP_PACKET_SIZE, '\0');
  request[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
  // The transmit time as 32.32 fixed point, most significant byte first.
  double rest = (unix_time + kSecondsFrom1900To1970) / kTwoTo32;
  // While the seconds fit in 32 bits, the division above leaves a fraction below 1, so each
  // multiplication by 256 moves the next byte into the whole part, which is stored and taken off.
  // For Unix time 0 the fraction is about 0.5143; times 256 that is 131.67, so byte 40 becomes 131
  // (0x83).
  for (size_t i = 40; i < TRV_NTP_PACKET_SIZE; ++i) {
    rest *= 256.0;
    double byte = static_cast<double>(static_cast<uint64_t>(rest));
    if (byte > 255.0) byte = 255.0;
    request[i] = static_cast<char>(static_cast<unsigned char>(byte));
    rest -= byte;
  }
  return request;
}

// `request` must be the packet that was sent, since its bytes 40 to 47 identify the reply. The
// length is checked before any byte of the response is read.
int unpack_ntp(const char* request, const char* response, size_t response_len) {
  write_log(LEVEL_DEBUG, "In %s()", __func__);
  if (response_len != TRV_NTP_PACKET_SIZE) {
    return unpack_failed(__func__, trv_format("invalid response size: %d", static_cast<int>(response_len)));
  }
  const auto* sent = reinterpret_cast<const unsigned char*>(request);
  const auto* got = reinterpret_cast<const unsigned char*>(response);
  // A server copies the client's transmit time into the originate field of its reply, so a
  // difference means an answer to some other request. Both are in network byte order and can be
  // compared raw.
  if (memcmp(got + 24, sent + 40, 8) != 0) {
    const uint64_t originate = read_be64(got + 24);
    const uint64_t transmit = read_be64(sent + 40);
    return unpack_failed(__func__, trv_format("originate timestamp in the response does not match transmit timestamp "
                                              "in the request: 0x%04x%04x 0x%04x%04x",
                                              static_cast<unsigned>(originate >> 32), static_cast<unsigned>(originate),
                                              static_cast<unsigned>(transmit >> 32), static_cast<unsigned>(transmit)));
  }
  // Byte 0 holds two leap bits, three version bits and three mode bits: 0x1C gives version 3 and
  // mode 4, a server's reply.
  const int version = (got[0] >> 3) & 7;
  if (version != 3) return unpack_failed(__func__, trv_format("invalid NTP version in the response: %d", version));
  const int mode = got[0] & 7;
  if (mode != 4) return unpack_failed(__func__, trv_format("invalid mode in the response: %d", mode));
  // Stratum 16 stands for an unsynchronised server, so 15 is the highest value accepted.
  if (got[1] >= 16) return unpack_failed(__func__, trv_format("invalid stratum in the response: %d", got[1]));
  const double transmit_time = static_cast<double>(read_be64(got + 40)) / kTwoTo32;
  if (transmit_time == 0) {
    return unpack_failed(__func__, trv_format("invalid transmit timestamp in the response: %lf", transmit_time));
  }
  write_log(LEVEL_DEBUG, "End of %s():%s", __func__, trv_status_name(SUCCEED));
  return SUCCEED;
}

namespace netprobe {

int check_ntp(const char* host, uint16_t port, const probe_clock&, int& value) {
  value = 0;
  trv_conn conn;
  if (trv_comms_udp_connect(&conn, source_ip(), host, port, timeout_seconds()) != SUCCEED) {
    write_log(LEVEL_DEBUG, "NTP check error: %s", trv_comms_error());
    return SUCCEED;
  }
  // The packet needs wall-clock time, which the steady clock of probe_clock cannot give.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string request = make_ntp_request(now);
  if (trv_comms_udp_send(&conn, request.data(), request.size(), 0) == SUCCEED &&
      trv_comms_udp_receive(&conn, 0) == SUCCEED) {
    // A reply that fails the checks leaves `value` at 0; unpack_ntp has already logged the reason.
    if (unpack_ntp(request.data(), conn.data, static_cast<size_t>(conn.received_len)) == SUCCEED) value = 1;
  } else {
    write_log(LEVEL_DEBUG, "NTP check error: %s", trv_comms_error());
  }
  trv_comms_udp_close(&conn);
  return SUCCEED;
}

}  // namespace netprobe

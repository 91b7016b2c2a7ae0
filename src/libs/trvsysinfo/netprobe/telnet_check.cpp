// The telnet service check: a login prompt after option negotiation.
#include "netprobe/service_checks.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/telnet.h"

namespace netprobe {

int check_telnet(const char* host, uint16_t port, const probe_clock& clock, int& value) {
  value = 0;
  trv_conn conn;
  if (connect_probe(&conn, host, port, clock) != SUCCEED) {
    write_log(LEVEL_DEBUG, "%s error: %s", "check_telnet", trv_comms_error());
    return SUCCEED;
  }
  // The login test works on the bare socket, so it is given the deadline itself. Non-blocking mode
  // comes first, so that a read without data returns at once instead of holding the probe past
  // that deadline.
  telnet_set_nonblocking(conn.sock);
  if (telnet_test_login(conn.sock, clock.deadline) == SUCCEED) {
    value = 1;
  } else {
    write_log(LEVEL_DEBUG, "Telnet check error: no login prompt");
  }
  trv_comms_close(&conn);
  return SUCCEED;
}

}  // namespace netprobe

/*
 * Turns status codes and program roles into fixed names for messages, and defines the global role,
 * which starts as 0. The names are string literals, so a caller must not free them.
 */
#include "trv/common.h"

unsigned program_role = 0;

const char* trv_status_name(int status) {
  switch (status) {
    case SUCCEED: return "SUCCEED";
    case FAIL: return "FAIL";
    case NOTSUPPORTED: return "NOTSUPPORTED";
    case NETWORK_ERROR: return "NETWORK_ERROR";
    case TIMEOUT_ERROR: return "TIMEOUT_ERROR";
    case AGENT_ERROR: return "AGENT_ERROR";
    case GATEWAY_ERROR: return "GATEWAY_ERROR";
    case CONFIG_ERROR: return "CONFIG_ERROR";
    default: return "unknown";
  }
}

const char* trv_program_role_name(unsigned role) {
  switch (role) {
    case PROGRAM_ROLE_SERVER: return "server";
    case PROGRAM_ROLE_PROXY_ACTIVE:
    // Both proxy roles share one name, so the text cannot tell them apart.
    case PROGRAM_ROLE_PROXY_PASSIVE: return "proxy";
    case PROGRAM_ROLE_AGENT: return "agent";
    case PROGRAM_ROLE_SENDER: return "sender";
    case PROGRAM_ROLE_GET: return "get";
    default: return "unknown";
  }
}

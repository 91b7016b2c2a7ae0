// The client side of a telnet login: option negotiation on a non-blocking socket
// and the wait for a login prompt (the telnet service check).
#pragma once

#include <chrono>
#include <cstddef>

#include "trv/comms.h"

constexpr size_t TRV_TELNET_BUFFER_SIZE = 65536;
constexpr int TRV_TELNET_WAIT_MS = 100;

constexpr int TELNET_WAIT_READ = 0;
constexpr int TELNET_WAIT_WRITE = 1;

// Switches the socket to non-blocking mode; 0 or the system error code.
int telnet_set_nonblocking(trv_socket sock);

// One receive: the byte count; 0 when nothing came within one short wait; -1 on an
// error or when the peer closed.
int telnet_socket_read(trv_socket sock, char* buffer, size_t size);
// Sends all of `data`; its length, or -1 on an error.
int telnet_socket_write(trv_socket sock, const char* data, size_t length);
// select() on the one socket for reading or writing, waiting 100 milliseconds.
int telnet_waitsocket(trv_socket sock, int mode);

// Reads data bytes into buffer + *fill (while free space remains) and answers the
// option negotiation; returns the last read result (positive, 0 or -1). Nothing is
// read after `deadline` (-1 then).
int telnet_read(trv_socket sock, char* buffer, size_t* free_space, size_t* fill,
                std::chrono::steady_clock::time_point deadline);
// SUCCEED when a login prompt (text whose last non-blank character is ':') arrives
// before the peer closes, an error occurs or `deadline` passes.
int telnet_test_login(trv_socket sock, std::chrono::steady_clock::time_point deadline);

// Turns CR LF and LF CR into LF, drops CR NUL and makes any other CR an LF; the
// new length.
size_t telnet_normalize_line_ends(char* text, size_t length);

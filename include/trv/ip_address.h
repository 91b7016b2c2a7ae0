// Syntax checks of numeric IP address texts (no resolution, no value limits).
#pragma once

// SUCCEED when the text is four groups of 1 to 3 decimal digits separated by ".".
int is_ip4(const char* ip);

// SUCCEED when the text is groups of at most 4 hexadecimal digits separated by 2 to 7
// ":", with at most one "::" and at least one digit.
int is_ip6(const char* ip);

// SUCCEED when either check passes.
int is_ip_address(const char* ip);

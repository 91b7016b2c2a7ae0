// Port numbers written as text, in the two ways the programs read them.
#pragma once

#include <cstdint>
#include <string_view>

// Strict: one or more decimal digits with a value of 0 to 65535, nothing else.
bool trv_parse_port(std::string_view text, uint16_t& port);

// Lenient, as a C integer conversion reads a number: leading blanks, an optional
// sign, then digits up to the first other character; the result is the low 16 bits
// of that number (so "65536" gives 0 and "-1" gives 65535), read without overflow.
uint16_t trv_port_low_bits(const char* text);

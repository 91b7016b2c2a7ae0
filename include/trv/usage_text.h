// The usage forms of the utilities: the program name and its words, wrapped.
#pragma once

#include <initializer_list>
#include <span>
#include <string>

// One usage form, "  <program> <word> <word>...\n". A line may hold 78 characters;
// a word that would pass that goes on a new line indented by 16 spaces.
std::string trv_usage_block(const char* program, std::span<const char* const> words);

inline std::string trv_usage_block(const char* program, std::initializer_list<const char*> words) {
  return trv_usage_block(program, std::span<const char* const>(words.begin(), words.size()));
}

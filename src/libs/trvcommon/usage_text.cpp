/*
 * Builds a program's usage text, wrapping between words and never inside one.
 */
#include "trv/usage_text.h"

#include <cstring>

#include "trv/common.h"

namespace {
constexpr size_t kUsageWidth = 78;
constexpr size_t kUsageIndent = 16;
}  // namespace

std::string trv_usage_block(const char* program, std::span<const char* const> words) {
  std::string block = trv_format("  %s", program);
  size_t width = strlen(program) + 2;
  for (const char* word : words) {
    const size_t length = strlen(word);
    // The 1 is the space before the word: at width 70 a 7-letter word ends at 78 and stays, an
    // 8-letter one wraps.
    if (width + 1 + length > kUsageWidth) {
      block += '\n';
      // One space short, because the space added before the word completes the indent.
      block.append(kUsageIndent - 1, ' ');
      width = kUsageIndent + length;
    } else {
      width += length + 1;
    }
    block += ' ';
    block += word;
  }
  block += '\n';
  return block;
}

/*
 * Puts the number before the strerror text, as in "[2] No such file or directory".
 */
#include <cstring>

#include "trv/common.h"
#include "trv/error_text.h"

std::string c_error_text(int error_number) {
  return trv_format("[%d] %s", error_number, strerror(error_number));
}

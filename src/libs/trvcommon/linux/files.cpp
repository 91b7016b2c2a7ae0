/*
 * Opens a file with the path bytes passed to fopen unchanged.
 */
#include "trv/files.h"

FILE* trv_fopen(const char* path, const char* mode) { return fopen(path, mode); }

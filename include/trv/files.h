// Opening files by name. Every name inside the programs is UTF-8; on Windows the file
// is opened through its UTF-16 name, so that any character a path may hold works.
#pragma once

#include <cstdio>

// fopen for a UTF-8 file name; nullptr with errno set on failure.
FILE* trv_fopen(const char* path, const char* mode);

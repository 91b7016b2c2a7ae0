/*
 * Prints the version, revision, build time and licence notice to standard output.
 */
#include "trv/version.h"

#include <cstdio>

void trv_print_version(const char* program_description) {
  printf("%s (SOLENTA TRV) %s\n", program_description, TRV_VERSION);
  // The date and time are those of compiling this file, so rebuilding other files leaves them
  // unchanged.
  printf("Revision %s %s, compilation time: %s %s\n\n", TRV_REVISION, TRV_REVISION_DATE, __DATE__, __TIME__);
  printf("Copyright (C) 2018 the Tarvos developers.\n");
  printf("This is free software; see the source for copying conditions. There is NO\n");
  printf("warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n");
}

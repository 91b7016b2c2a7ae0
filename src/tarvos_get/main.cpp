// Entry of tarvos_get. Until its exchange with a peer is part of the build it
// prints its usage and ends with status 1.
#include <cstdio>
#include <cstdlib>

#include "trv/common.h"

int main(int argc, char** argv) {
  trv_set_program_name(argc > 0 ? argv[0] : "tarvos_get");
  program_role = PROGRAM_ROLE_GET;
  printf("usage: %s [options]\n", trv_program_name());
  return EXIT_FAILURE;
}

// Entry of tarvos_sender. Until its exchange with a peer is part of the build it
// prints its usage and ends with status 1.
#include <cstdio>
#include <cstdlib>

#include "trv/common.h"

int main(int argc, char** argv) {
  trv_set_program_name(argc > 0 ? argv[0] : "tarvos_sender");
  program_role = PROGRAM_ROLE_SENDER;
  printf("usage: %s [options]\n", trv_program_name());
  return EXIT_FAILURE;
}

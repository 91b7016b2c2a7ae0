#include "trv/program_arguments.h"

// Linux hands the arguments over as the bytes they were given in (UTF-8).
program_arguments::program_arguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i] != nullptr ? argv[i] : "");
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

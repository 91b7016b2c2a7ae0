// The platform side of the test helper program.
#pragma once

#include <string>
#include <vector>

long current_process_id();

// Output bytes go out as written (no line end translation).
void use_binary_output();

// Starts this program again with the given arguments, not attached to our output,
// and returns at once. False when it could not be started.
bool start_background_copy(const char* self, const std::vector<std::string>& args);

// The platform side of the test helper program.
#pragma once

#include <string>
#include <vector>

long current_process_id();

// Output bytes go out as written (no line end translation).
void use_binary_output();

// Starts this program again with the given arguments, not attached to our output,
// and returns at once. False when it could not be started. With `leave_group` the
// copy tries to leave what ties it to the command: on Linux it starts a session of
// its own (outside the command's process group), on Windows it asks to break away
// from the command's job (started in the job when that is refused).
bool start_background_copy(const char* self, const std::vector<std::string>& args, bool leave_group = false);

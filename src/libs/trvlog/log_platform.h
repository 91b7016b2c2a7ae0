// What the log needs from the platform: file operations, the standard streams and
// the system log. Its time stamps come from get_local_time (trv/local_time.h).
#pragma once

#include <cstdint>
#include <string>

bool log_file_size(const std::string& name, uint64_t& size);
// 0 on success, else the C library error number.
int log_file_rename(const std::string& from, const std::string& to);
void log_file_remove(const std::string& name);

// The device that discards output and gives no input ("NUL" or "/dev/null").
const char* null_device();

// Makes standard output and error append to the file and standard input read the
// null device. Opening failures end the process with the message given.
void redirect_std_streams(const std::string& file_name);

// Makes standard error a duplicate of standard output; 0 or the C error number.
int redirect_stderr_to_stdout();

void system_log_open(const std::string& source);
void system_log_write(int level, long thread_id, const std::string& message);
void system_log_close();

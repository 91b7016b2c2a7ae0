// The version of every program of the suite, and the version text they print.
#pragma once

constexpr const char* TRV_VERSION = "3.0.15-1";
constexpr const char* TRV_REVISION = "78010";
constexpr const char* TRV_REVISION_DATE = "26 February 2018";

// The version text of -V: the program description, the version, the revision,
// the build time and the licence notice.
void trv_print_version(const char* program_description);

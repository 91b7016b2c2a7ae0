// WMI queries: COM set up once per thread, and the first value of a query.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <optional>
#include <string>

#include "trv/sysinfo.h"

// Initialises COM for the calling thread on its first call; SUCCEED or FAIL.
int init_com_for_thread();
// Runs a WQL query in a namespace and gives the first non-system property of the
// first object it returns; SUCCEED or FAIL. The caller clears the value.
int query_wmi_value(const char* wmi_namespace, const char* query, VARIANT& value);
// The value of a query as text, or none (failures are logged at debug level).
std::optional<std::string> query_wmi_text(const char* query);

int wmi_get(const item_request& request, item_result& result);

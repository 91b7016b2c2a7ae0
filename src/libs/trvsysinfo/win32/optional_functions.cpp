#include "trv/win32/optional_functions.h"

optional_functions_t optional_functions;

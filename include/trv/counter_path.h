// Counter path text: [\\machine]\object[(parent/instance#index)]\counter, split into its
// parts and joined again, for the sources whose system offers no path parser.
#pragma once

#include <string>

#include "trv/counter_source.h"

// False when the text is not a counter path.
bool split_counter_path(const std::string& path, counter_path_elements& elements);
std::string join_counter_path(const counter_path_elements& elements);

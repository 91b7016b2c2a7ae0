// Shared between the files of the collector.
#pragma once

// Empties the calling thread's cache of counter names (a new source names differently).
void forget_counter_names();

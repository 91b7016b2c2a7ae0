// Small facts about the running process that every platform answers its own way.
#pragma once

// Identifier of the calling thread, as shown in error prints and log lines.
long trv_thread_id();

// Identifier of this process.
unsigned long trv_process_id();

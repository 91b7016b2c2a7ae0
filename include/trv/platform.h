// Small facts about the running process that every platform answers its own way.
#pragma once

// Identifier of the calling thread, as shown in error prints and log lines.
long trv_thread_id();

// Identifier of this process.
unsigned long trv_process_id();

// Makes a write to a peer that has closed fail with an error (EPIPE) instead of
// ending the process with a signal. Called first thing by every program: the TLS
// library and the log write through plain write(), where no per-call flag applies.
void trv_ignore_broken_pipe();

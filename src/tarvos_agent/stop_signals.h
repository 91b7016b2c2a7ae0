// Turning the interrupt and termination signals (Ctrl+C on a console) into a stop.
#pragma once

// Keeps the stop signals away from the worker threads; called before they start.
void hold_stop_signals();

// Makes `on_stop` run, on a thread of its own, when the process is asked to stop.
// A signal that arrived since hold_stop_signals() is taken now.
void install_stop_signal_handler(void (*on_stop)());

// Ctrl+C, Ctrl+Break and the closing of the console reach a handler that the
// system runs on a thread of its own.
#include <windows.h>

#include "stop_signals.h"

namespace {

void (*g_on_stop)() = nullptr;

BOOL WINAPI console_control_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_on_stop();  // ends the process
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// The console control handler runs on its own thread already.
void hold_stop_signals() {}

void install_stop_signal_handler(void (*on_stop)()) {
  g_on_stop = on_stop;
  SetConsoleCtrlHandler(console_control_handler, TRUE);
}

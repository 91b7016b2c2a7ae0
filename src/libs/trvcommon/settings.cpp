/*
 * Holds the process's one settings object, built on the first call.
 */
#include "trv/settings.h"

agent_settings& trv_settings() {
  static agent_settings settings;
  return settings;
}

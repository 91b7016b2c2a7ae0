#include <gtest/gtest.h>

#include "trv/sysinfo.h"

namespace {

// Every test evaluates keys through the registry the agent builds.
class RegistryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { build_metric_registry(); }
  void TearDown() override { free_metric_registry(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

}  // namespace

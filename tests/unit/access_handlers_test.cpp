// The access policy against what answers: every name it allows reaches a
// handler, and every command the program handles is one it allows.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "access_policy.hpp"
#include "dispatcher.hpp"
#include "runtime/access.hpp"

namespace {

bool has(const std::vector<std::string>& sorted, const std::string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

TEST(AccessHandlers, EveryAllowedRuntimeOperationIsAnsweredByTheRuntime) {
  const auto offered = runtime::access::offered_operations();
  ASSERT_TRUE(std::is_sorted(offered.begin(), offered.end()));
  for (const auto& name : app_lib::access_policy().runtime_operations) {
    EXPECT_TRUE(has(offered, name)) << name << " is allowed but nothing answers it";
  }
}

TEST(AccessHandlers, EveryAllowedCommandIsHandledByTheProgram) {
  const auto commands = app_lib::command_names();
  ASSERT_TRUE(std::is_sorted(commands.begin(), commands.end()));
  for (const auto& permission : app_lib::access_policy().permissions) {
    for (const auto& name : permission.commands) {
      EXPECT_TRUE(has(commands, name))
          << name << " (" << permission.id << ") is allowed but nothing handles it";
    }
  }
}

TEST(AccessHandlers, EveryHandledCommandIsAllowedOnce) {
  std::multiset<std::string> allowed;
  for (const auto& permission : app_lib::access_policy().permissions) {
    allowed.insert(permission.commands.begin(), permission.commands.end());
  }
  for (const auto& name : app_lib::command_names()) {
    EXPECT_EQ(allowed.count(name), 1U) << name;
  }
  EXPECT_EQ(allowed.size(), app_lib::command_names().size());
}

// A command of the program may not hide behind a runtime operation of the same name.
TEST(AccessHandlers, NoCommandSharesANameWithARuntimeOperation) {
  const auto offered = runtime::access::offered_operations();
  for (const auto& name : app_lib::command_names()) EXPECT_FALSE(has(offered, name)) << name;
}

}  // namespace

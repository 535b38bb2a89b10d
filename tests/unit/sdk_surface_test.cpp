// The console kit's list of names (web/sdk/surface.json), which its own tests hold its
// types to, against the program's access table and the events it sends: a name added
// or removed on one side fails here until the other follows.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "access_policy.hpp"
#include "close_handshake.hpp"
#include "names.hpp"
#include "orderly_exit.hpp"

namespace {

nlohmann::json surface() {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/web/sdk/surface.json");
  EXPECT_TRUE(in.good()) << "web/sdk/surface.json cannot be read";
  return nlohmann::json::parse(in, nullptr, false);
}

std::set<std::string> listed(const nlohmann::json& doc, const char* key) {
  std::set<std::string> names;
  for (const auto& name : doc.at(key)) names.insert(name.get<std::string>());
  EXPECT_EQ(names.size(), doc.at(key).size()) << key << " lists a name twice";
  return names;
}

TEST(SdkSurface, CommandsOperationsAndEventsAreThoseOfTheProgram) {
  const nlohmann::json doc = surface();
  ASSERT_TRUE(doc.is_object());
  const auto policy = app_lib::access_policy();
  std::set<std::string> commands;
  for (const auto& permission : policy.permissions) {
    commands.insert(permission.commands.begin(), permission.commands.end());
  }
  const std::set<std::string> operations(policy.runtime_operations.begin(),
                                         policy.runtime_operations.end());
  const std::set<std::string> events{std::string(app_lib::close_handshake::kCloseRequestedEvent),
                                     std::string(app_lib::orderly_exit::kShutdownStartedEvent),
                                     app_lib::runtime_names().menu_event};
  EXPECT_EQ(listed(doc, "commands"), commands);
  EXPECT_EQ(listed(doc, "operations"), operations);
  EXPECT_EQ(listed(doc, "events"), events);
}

}  // namespace

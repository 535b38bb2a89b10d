#pragma once
// The portable half of the page bridge: what happens to a call once the
// platform has identified its window and origin.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app_inner.hpp"

namespace runtime::detail {

using Operation = std::function<void(const std::shared_ptr<AppInner>& app, Invoke& invoke)>;
using OperationTable = std::map<std::string, Operation, std::less<>>;

// The runtime's own operations; the platform adds those it implements.
const OperationTable& operations();
void add_platform_operations(OperationTable& table);
void add_path_operations(OperationTable& table);

// Access check, then a runtime operation or the program's handler. Answers
// exactly once through invoke.respond.
void handle_call(const std::shared_ptr<AppInner>& app, Invoke invoke);

std::string not_allowed(std::string_view command);

}  // namespace runtime::detail

#include "dispatcher.hpp"

#include <functional>
#include <map>
#include <string>

#include "backend/backend.hpp"

namespace app_lib {

namespace {

using runtime::AppHandle;
using runtime::Invoke;
using Handler = std::function<void(const AppHandle&, Invoke&)>;

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table{
      {"backend_port",
       [](const AppHandle& app, Invoke& call) { call.resolve(or_null(backend::backend_port(app))); }},
      {"backend_startup_error",
       [](const AppHandle& app, Invoke& call) {
         call.resolve(or_null(backend::backend_startup_error(app)));
       }},
      {"restart_backend",
       [](const AppHandle& app, Invoke& call) {
         auto r = backend::restart_backend(app);
         if (r) {
           call.resolve();
         } else {
           call.reject(r.error().message);
         }
       }},
  };
  return table;
}

}  // namespace

bool dispatch(const AppHandle& app, Invoke& invoke) {
  const auto& table = handlers();
  auto it = table.find(invoke.command);
  if (it == table.end()) return false;
  it->second(app, invoke);
  return true;
}

}  // namespace app_lib

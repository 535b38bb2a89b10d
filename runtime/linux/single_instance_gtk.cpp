// One instance per user on the session bus, and its hand-over at the exit. The
// GtkApplication owns the identifier's name; an instance on its way out gives
// that name up at once and holds "<identifier>.Leaving" until its connection
// closes with the process. A start that finds a leaving instance waits for its
// end (a few seconds at most) and then starts as the one instance.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "gtk_platform.hpp"

namespace runtime::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a start waits for a leaving instance, and how often it looks.
constexpr auto leaving_wait = std::chrono::seconds(5);
constexpr auto leaving_poll = std::chrono::milliseconds(50);

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

std::string leaving_name(const std::string& identifier) {
  return identifier + ".Leaving";
}

// The unique name that owns the name, or empty.
std::string owner_of(GDBusConnection* bus, const std::string& name) {
  gtk::GErrorPtr error;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kBus, kBusPath, kBus, "GetNameOwner", g_variant_new("(s)", name.c_str()),
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, gtk::out(error));
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string result = owner != nullptr ? owner : "";
  g_variant_unref(reply);
  return result;
}

void wait_while_owned(GDBusConnection* bus, const std::string& name, Clock::time_point deadline) {
  while (!owner_of(bus, name).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(leaving_poll);
  }
}

// The session bus the application registered on: a remote instance's
// application is no longer registered once it has run, and GApplication no
// longer hands out its connection then.
gtk::GObjectPtr<GDBusConnection> session_bus() {
  return gtk::GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

}  // namespace

Instance start_instance(const std::string& identifier) {
  const auto deadline = Clock::now() + leaving_wait;
  for (;;) {
    Instance instance;
    instance.gtk_app.reset(gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    GApplication* app = G_APPLICATION(instance.gtk_app.get());
    gtk::GErrorPtr error;
    // A leaving instance can go while it is asked for its actions.
    if (g_application_register(app, nullptr, gtk::out(error)) == FALSE) {
      if (Clock::now() >= deadline) return instance;
      std::this_thread::sleep_for(leaving_poll);
      continue;
    }
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    // Without a session bus it runs as a plain instance.
    if (bus == nullptr) return instance;
    if (g_application_get_is_remote(app) == FALSE) {
      wait_while_owned(bus, leaving_name(identifier), deadline);
      return instance;
    }
    instance.remote_owner = owner_of(bus, identifier);
    return instance;
  }
}

bool reached_a_leaving_instance(const std::string& identifier, const std::string& remote_owner) {
  const auto connection = session_bus();
  GDBusConnection* bus = connection.get();
  if (bus == nullptr || remote_owner.empty()) return false;
  // Holding the name of a leaving instance, or gone from the bus.
  return owner_of(bus, leaving_name(identifier)) == remote_owner ||
         owner_of(bus, remote_owner).empty();
}

void wait_for_leaving_instance(const std::string& identifier) {
  const auto bus = session_bus();
  if (bus) wait_while_owned(bus.get(), leaving_name(identifier), Clock::now() + leaving_wait);
}

void release_instance(Platform& platform, const std::string& identifier) {
  if (platform.instance_released || !platform.gtk_app) return;
  GApplication* app = G_APPLICATION(platform.gtk_app.get());
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (bus == nullptr || g_application_get_is_remote(app) != FALSE) return;
  platform.instance_released = true;
  // In this order on one connection: the bus sees the leaving name taken
  // before the identifier is free, so a new start always finds one or the other.
  const std::string leaving = leaving_name(identifier);
  g_dbus_connection_call(bus, kBus, kBusPath, kBus, "RequestName",
                         g_variant_new("(su)", leaving.c_str(), 0U), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_call(bus, kBus, kBusPath, kBus, "ReleaseName",
                         g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
}

}  // namespace runtime::detail

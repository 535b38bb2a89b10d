// GLib, GTK and WebKit report through GLib's logging and print functions;
// everything they say goes through our logger instead of standard error. Until
// the logger is installed, warnings and errors go to standard error as GLib
// would write them: nothing else would tell why a start failed.

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "../src/platform.hpp"
#include "runtime/log.hpp"

namespace runtime::platform {
namespace {

constexpr std::string_view kDefaultTarget = "glib";

log::Level level_of(GLogLevelFlags flags) {
  const unsigned level = static_cast<unsigned>(flags) & G_LOG_LEVEL_MASK;
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    return log::Level::Error;
  }
  if ((level & G_LOG_LEVEL_WARNING) != 0) {
    return log::Level::Warn;
  }
  if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
    return log::Level::Info;
  }
  return log::Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) {
    return {};
  }
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

bool logger_installed() {
  return log::enabled(log::Level::Error);
}

bool serious(log::Level level) {
  return level == log::Level::Error || level == log::Level::Warn;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                              gpointer user_data) {
  const log::Level level = level_of(flags);
  if (!log::enabled(level)) {
    if (serious(level) && !logger_installed()) {
      return g_log_writer_standard_streams(flags, fields, n_fields, user_data);
    }
    return G_LOG_WRITER_HANDLED;
  }
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = field_text(fields[i]);
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = field_text(fields[i]);
    }
  }
  // No exception may cross back into C.
  try {
    log::write(level, domain.empty() ? kDefaultTarget : domain, message);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
  return G_LOG_WRITER_HANDLED;
}

// g_print callers end their text with a line break; the logger adds its own.
void print_text(log::Level level, const gchar* text) {
  std::string_view message = text != nullptr ? std::string_view(text) : std::string_view();
  if (message.ends_with('\n')) {
    message.remove_suffix(1);
  }
  try {
    log::write(level, kDefaultTarget, message);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
}

void print_out(const gchar* text) {
  print_text(log::Level::Info, text);
}
void print_err(const gchar* text) {
  if (!logger_installed()) {
    if (text != nullptr) std::fputs(text, stderr);
    return;
  }
  print_text(log::Level::Error, text);
}

}  // namespace

void route_platform_logs() {
  // GLib allows one writer for the process's life.
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(write_record, nullptr, nullptr);
    g_set_print_handler(print_out);
    g_set_printerr_handler(print_err);
  });
}

}  // namespace runtime::platform

// The save dialog pages may open: the desktop's own file chooser, modal to the
// calling window. The call is answered when the user is done with it, while the
// main loop keeps running.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "gtk_platform.hpp"

namespace runtime::detail {

namespace {

namespace fs = std::filesystem;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Read through Invoke::arg, so a filter of the wrong shape is an argument error.
void from_json(const nlohmann::json& j, FileFilter& f) {
  j.at("name").get_to(f.name);
  j.at("extensions").get_to(f.extensions);
}

// One open dialog and the call waiting for it.
struct SaveDialog {
  Invoke invoke;
  gtk::GObjectPtr<GtkFileChooserNative> chooser;
  GtkWindow* parent = nullptr;  // null once destroyed
  gulong parent_destroy = 0;
  bool answered = false;
};

// The chooser may still be inside its own signal: let go of it from the main loop.
void release_later(SaveDialog* d) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* done = static_cast<SaveDialog*>(data);
        g_signal_handlers_disconnect_by_data(done->chooser.get(), done);
        delete done;
        return G_SOURCE_REMOVE;
      },
      d);
}

void answer(SaveDialog* d, bool ok, nlohmann::json value) {
  if (d->answered) return;
  d->answered = true;
  if (d->parent != nullptr && d->parent_destroy != 0) {
    g_signal_handler_disconnect(d->parent, d->parent_destroy);
  }
  d->parent = nullptr;
  if (ok) {
    d->invoke.resolve(std::move(value));
  } else {
    d->invoke.reject(std::move(value));
  }
  release_later(d);
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<SaveDialog*>(data);
  if (response != GTK_RESPONSE_ACCEPT) return answer(d, true, nullptr);
  gtk::GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
  if (!file) return answer(d, true, nullptr);
  gtk::GCharPtr path(g_file_get_path(file.get()));
  if (!path) {
    gtk::GCharPtr uri(g_file_get_uri(file.get()));
    return answer(d, false, std::string("the chosen file has no local path: ") + uri.get());
  }
  answer(d, true, std::string(path.get()));
}

// The page that asked is gone with its window: the dialog goes too.
void on_parent_destroyed(GtkWidget* /*window*/, gpointer data) {
  auto* d = static_cast<SaveDialog*>(data);
  d->parent = nullptr;
  d->parent_destroy = 0;
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->chooser.get()));
  answer(d, true, nullptr);
}

// A folder opens the dialog there; anything else is a folder and a suggested name.
void apply_default_path(GtkFileChooser* chooser, const std::string& text) {
  fs::path path(text);
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (path.has_parent_path())
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (std::string ext : f.extensions) {
      if (ext.starts_with('.')) ext.erase(0, 1);
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void save(const std::shared_ptr<AppInner>& app, Invoke& invoke) {
  auto title = invoke.optional_arg<std::string>("title");
  if (!title) return invoke.reject(title.error().message);
  auto default_path = invoke.optional_arg<std::string>("defaultPath");
  if (!default_path) return invoke.reject(default_path.error().message);
  // The system would end the path at the nul and open another folder.
  if (*default_path && (*default_path)->find('\0') != std::string::npos) {
    return invoke.reject(invalid_args("defaultPath", invoke.command, "contains a nul character"));
  }
  auto filters = invoke.optional_arg<std::vector<FileFilter>>("filters");
  if (!filters) return invoke.reject(filters.error().message);

  if (!app->platform) return invoke.reject("window not found: " + invoke.window_label);
  auto it = app->platform->windows.find(invoke.window_label);
  if (it == app->platform->windows.end() || it->second->window == nullptr) {
    return invoke.reject("window not found: " + invoke.window_label);
  }
  GtkWindow* parent = it->second->window;

  auto* d = new SaveDialog;
  d->invoke = std::move(invoke);
  d->chooser.reset(gtk_file_chooser_native_new(title->value_or("Save File").c_str(), parent,
                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
  auto* chooser = GTK_FILE_CHOOSER(d->chooser.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->chooser.get()), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (*default_path) apply_default_path(chooser, **default_path);
  if (*filters) add_filters(chooser, **filters);

  d->parent = parent;
  d->parent_destroy = g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_destroyed), d);
  g_signal_connect(d->chooser.get(), "response", G_CALLBACK(on_response), d);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->chooser.get()));
}

}  // namespace

void add_dialog_operations(OperationTable& t) {
  t["dialog.save"] = save;
}

}  // namespace runtime::detail

#pragma once
// Owning references to WebKit's boxed types (GObjects go in gtk::GObjectPtr).

#include <webkit2/webkit2.h>

#include <memory>

namespace runtime::gtk {

struct UserScriptUnref {
  void operator()(WebKitUserScript* s) const {
    if (s != nullptr) webkit_user_script_unref(s);
  }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

struct UserContentFilterUnref {
  void operator()(WebKitUserContentFilter* f) const {
    if (f != nullptr) webkit_user_content_filter_unref(f);
  }
};
using UserContentFilterPtr = std::unique_ptr<WebKitUserContentFilter, UserContentFilterUnref>;

struct FeatureListUnref {
  void operator()(WebKitFeatureList* l) const {
    if (l != nullptr) webkit_feature_list_unref(l);
  }
};
using FeatureListPtr = std::unique_ptr<WebKitFeatureList, FeatureListUnref>;

// A script dialog held while it is answered: letting go closes it, answering
// the page with whatever was set.
struct ScriptDialogClose {
  void operator()(WebKitScriptDialog* d) const {
    webkit_script_dialog_close(d);
    webkit_script_dialog_unref(d);
  }
};
using ScriptDialogPtr = std::unique_ptr<WebKitScriptDialog, ScriptDialogClose>;

struct NetworkProxySettingsFree {
  void operator()(WebKitNetworkProxySettings* s) const {
    if (s != nullptr) webkit_network_proxy_settings_free(s);
  }
};
using NetworkProxySettingsPtr =
    std::unique_ptr<WebKitNetworkProxySettings, NetworkProxySettingsFree>;

}  // namespace runtime::gtk

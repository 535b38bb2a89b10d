// The image, menu and tray operations: argument checks and the page's records
// here, what shows them in the platform.
#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "menu_model.hpp"
#include "page_arguments.hpp"
#include "platform.hpp"

namespace runtime::detail {

namespace {

using json = nlohmann::json;
using App = std::shared_ptr<AppInner>;

// 16 << 20 is 16777216 bytes, or 4194304 pixels of 4 bytes. A 2048x2048 image just fits; 2048x2049
// needs 16785408 bytes and is refused.
constexpr std::size_t max_returned_rgba = std::size_t{16} << 20U;  // 4 megapixels

// The calling page's table; rejects the call and gives null without one.
PageResources* page_of(const App& app, Invoke& invoke) {
  // The platform can be absent, so it is tested before the lookup. A caller that gets null must
  // return without answering, since the call is already rejected.
  PageResources* page =
      app->platform ? page_resources(*app->platform, invoke.window_label) : nullptr;
  if (page == nullptr) invoke.reject("window not found: " + invoke.window_label);
  return page;
}

// Reads the argument as a rid and looks it up with find. Null means the call has been rejected
// already, with the argument's error or the lookup's, so callers only return.
template <class T, class Find>
std::shared_ptr<T> resource_arg(PageResources& page, Invoke& invoke, std::string_view key,
                                Find find) {
  auto rid = invoke.arg<std::uint64_t>(key);
  if (!rid) {
    invoke.reject(rid.error().message);
    return nullptr;
  }
  auto found = find(page, *rid);
  if (!found) {
    invoke.reject(found.error().message);
    return nullptr;
  }
  return *found;
}

// An operation on one resource of the calling page, named by "rid".
template <class T, class Find, class F>
Operation on_resource(Find find, F fn) {
  // Both functions are copied into the stored operation. fn runs only with a page and a resource
  // that were found, and has to answer the call itself; the shared pointer keeps the resource
  // alive while fn runs, even if its rid is closed meanwhile.
  return [find, fn](const App& app, Invoke& invoke) {
    PageResources* page = page_of(app, invoke);
    if (page == nullptr) return;
    auto resource = resource_arg<T>(*page, invoke, "rid", find);
    if (resource) fn(app, invoke, *page, resource);
  };
}

template <class F>
Operation on_image(F fn) {
  return on_resource<PageImage>(find_image, fn);
}
template <class F>
Operation on_menu(F fn) {
  return on_resource<MenuNode>(find_menu_node, fn);
}
template <class F>
Operation on_tray(F fn) {
  return on_resource<PageTray>(find_tray, fn);
}

// Decodes on a thread of its own, so the page's other calls are answered
// meanwhile; the call answers once the image is in the page's table. An image
// whose page has gone by then is dropped.
template <class Decode>
void answer_image_apart(const App& app, Invoke& invoke, Decode decode) {
  // The page is needed now for its document and image budget. The pointer itself is not handed to
  // the worker, because the page may be gone when decoding ends.
  PageResources* page = page_of(app, invoke);
  if (page == nullptr) return;
  // Shared by this function, the worker and the callback on the main thread, as each of them may
  // be the one that answers. The worker stores its result in image before it posts the callback
  // that reads it.
  struct Answer {
    Responder respond;
    Result<PageImage> image = fail("");
  };
  auto answer = std::make_shared<Answer>();
  // From here on the call is answered through answer->respond, on the failure to start a thread as
  // well; invoke has given its responder away.
  answer->respond = std::move(invoke.respond);
  auto started = app->async->spawn_blocking(
      [app, answer, label = invoke.window_label, document = page->document, budget = page->images,
       decode = std::move(decode)](const std::stop_token&) mutable {
        answer->image = decode(budget);
        if (!app->platform) return answer->respond.reject("window not found: " + label);
        // The table is looked up and changed in a callback on the main thread, not on the worker.
        post_to_main(*app->platform, [app, answer, label, document] {
          PageResources* now = app->platform ? page_resources(*app->platform, label) : nullptr;
          // A window with the same label may show another document by now. Comparing with the
          // document noted at the start keeps the image out of a table that belongs to a later
          // page.
          if (now == nullptr || now->document != document) {
            return answer->respond.reject("window not found: " + label);
          }
          if (!answer->image) return answer->respond.reject(answer->image.error().message);
          // The image gets its rid only here, and that rid is what the page receives.
          answer->respond.resolve(
              add_resource(*now, std::make_shared<PageImage>(std::move(*answer->image))));
        });
      });
  if (!started) answer->respond.reject("failed to decode image: " + started.error().message);
}

// An optional image argument: absent or null is no image.
bool optional_image(PageResources& page, Invoke& invoke, std::string_view key,
                    std::shared_ptr<PageImage>& out) {
  // Two layers: the result fails on a value of the wrong type, while an empty optional inside it
  // means absent or null. The function returns false only after rejecting the call, so callers
  // just return; true with an empty out means no image was asked for.
  auto rid = invoke.optional_arg<std::uint64_t>(key);
  if (!rid) {
    invoke.reject(rid.error().message);
    return false;
  }
  out.reset();
  if (!*rid) return true;
  auto image = find_image(page, **rid);
  if (!image) {
    invoke.reject(image.error().message);
    return false;
  }
  out = std::move(*image);
  return true;
}

// The items of an append, prepend or insert: one rid or description, or an array of them.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(PageResources& page, Invoke& invoke) {
  auto it = invoke.args.find("items");
  // A missing or null value is caught before the wrapping below, which would otherwise turn null
  // into a list holding null.
  if (it == invoke.args.end() || it->is_null()) {
    return fail(invalid_args("items", invoke.command, "missing required key items"));
  }
  // A lone rid such as 7 becomes [7], and a single description becomes a list of one; an array
  // passes as it is.
  json list = it->is_array() ? *it : json::array({*it});
  // A passing submenu is made around the list, so that menu::create resolves rids and checks new
  // descriptions just as it does for a whole menu.
  json spec{{"kind", "submenu"}, {"items", std::move(list)}};
  auto holder = menu::create(page, spec, invoke.command);
  if (!holder) return holder.error();
  // The list is copied before the holder is closed. The items are resources of their own and stay
  // in the page's table; only the holder's rid goes.
  auto items = (*holder)->items;
  close_resource(page, (*holder)->rid);
  return items;
}

// The menu item setters end here, once their checks have passed and the node holds its new value:
// the platform is told, then the call resolves.
void menu_changed(const App& app, Invoke& invoke, const MenuNode& node) {
  menu_node_changed(app, invoke.window_label, node);
  invoke.resolve();
}

// Shared by append (no position), prepend (0) and insert (the page's number). The container check
// comes before the items are read, so a call on a plain item creates no new nodes in the page's
// table.
void put_items(const App& app, Invoke& invoke, PageResources& page,
               const std::shared_ptr<MenuNode>& menu, std::optional<std::size_t> position) {
  if (auto ok = menu::expect_container(*menu); !ok) return invoke.reject(ok.error().message);
  auto items = items_arg(page, invoke);
  if (!items) return invoke.reject(items.error().message);
  // Both numbers are fixed before the insertion, which moves the list away and makes the menu
  // longer. Appending 2 items to a menu of 3 gives at 3 and count 2; read afterwards, the menu's
  // size would be 5.
  const std::size_t at = position.value_or(menu->items.size());
  const std::size_t count = items->size();
  if (auto put = menu::insert(*menu, std::move(*items), at); !put) {
    // Past a limit, as when the items alone pass it.
    const std::string& why = put.error().message;
    // Limit errors carry no command name, so they are recognised by their text and wrapped as
    // argument errors. Others, such as a submenu put into itself, go to the page as they are.
    if (why == menu::too_deep() || why == menu::too_many_items()) {
      return invoke.reject(invalid_args("items", invoke.command, why));
    }
    return invoke.reject(why);
  }
  // The platform hears of the change only after the model has accepted it, as a range: the first
  // new position and how many items follow from it.
  menu_items_inserted(app, invoke.window_label, *menu, at, count);
  invoke.resolve();
}

void add_image_operations(OperationTable& t) {
  t["image.new"] = [](const App& app, Invoke& invoke) {
    auto width = invoke.arg<std::int64_t>("width");
    if (!width) return invoke.reject(width.error().message);
    auto height = invoke.arg<std::int64_t>("height");
    if (!height) return invoke.reject(height.error().message);
    // The product below is computed unsigned and later casts narrow both sides to int, so all of
    // them rely on the size having passed here.
    if (auto ok = check_image_size(*width, *height); !ok) return invoke.reject(ok.error().message);
    auto rgba = bytes_arg(invoke, "rgba");
    if (!rgba) return invoke.reject(rgba.error().message);
    // Four bytes for a pixel: a 2x3 image must bring exactly 24. Fewer or more are refused, as the
    // image's readers go by width and height.
    const auto expected =
        static_cast<std::uint64_t>(*width) * static_cast<std::uint64_t>(*height) * 4;
    if (rgba->size() != expected) {
      return invoke.reject(invalid_args("rgba", invoke.command,
                                        std::to_string(rgba->size()) + " bytes for a " +
                                            std::to_string(*width) + "x" + std::to_string(*height) +
                                            " image, expected " + std::to_string(expected)));
    }
    PageResources* page = page_of(app, invoke);
    if (page == nullptr) return;
    // The pixels are reserved before the image is filled. The charge then moves into the image, so
    // it lives as long as the pixels it stands for.
    auto charge = reserve_pixels(page->images, static_cast<int>(*width), static_cast<int>(*height));
    if (!charge) return invoke.reject(charge.error().message);
    PageImage image{static_cast<int>(*width), static_cast<int>(*height), {}, 0, {}};
    image.rgba.assign(rgba->begin(), rgba->end());
    image.charge = std::move(*charge);
    invoke.resolve(add_resource(*page, std::make_shared<PageImage>(std::move(image))));
  };
  t["image.from_bytes"] = [](const App& app, Invoke& invoke) {
    auto bytes = bytes_arg(invoke, "bytes");
    if (!bytes) return invoke.reject(bytes.error().message);
    // The bytes are read from the call first and then moved into the decoder, which runs after
    // this operation has returned.
    answer_image_apart(app, invoke,
                       [bytes = std::move(*bytes)](const std::shared_ptr<ImageBudget>& budget) {
                         return decode_image(bytes, budget);
                       });
  };
  t["image.from_path"] = [](const App& app, Invoke& invoke) {
    auto path = invoke.arg<std::string>("path");
    if (!path) return invoke.reject(path.error().message);
    // The file is read inside the decoder too, so a slow disk holds up only the worker.
    answer_image_apart(app, invoke,
                       [path = std::move(*path)](const std::shared_ptr<ImageBudget>& budget) {
                         return load_image_file(path, budget);
                       });
  };
  // As JSON each byte takes about 20 bytes of memory before it is sent, so the
  // pixels of the largest images stay native.
  t["image.rgba"] = on_image([](const App&, Invoke& invoke, PageResources&, const auto& image) {
    if (image->rgba.size() > max_returned_rgba) {
      return invoke.reject("image too large to return its pixels: " + std::to_string(image->width) +
                           "x" + std::to_string(image->height) + " is more than 4 megapixels");
    }
    invoke.resolve(json(image->rgba));
  });
  t["image.size"] = on_image([](const App&, Invoke& invoke, PageResources&, const auto& image) {
    invoke.resolve({{"width", image->width}, {"height", image->height}});
  });
}

json created(const MenuNode& node) {
  return {{"rid", node.rid}, {"id", node.id}};
}

void add_menu_content_operations(OperationTable& t) {
  t["menu.new"] = [](const App& app, Invoke& invoke) {
    PageResources* page = page_of(app, invoke);
    if (page == nullptr) return;
    // The call's whole argument object is the description: kind, items and the rest are top-level
    // keys of the call.
    auto node = menu::create(*page, invoke.args, invoke.command);
    if (!node) return invoke.reject(node.error().message);
    invoke.resolve(created(**node));
  };
  t["menu.create_default"] = [](const App& app, Invoke& invoke) {
    PageResources* page = page_of(app, invoke);
    if (page == nullptr) return;
    auto item = [](const char* name) { return json{{"kind", "predefined"}, {"item", name}}; };
    const json separator{{"kind", "separator"}};
    // The default menu is an ordinary description and goes through the same checks as a page's
    // own. nlohmann reads a braced list as an object only when each element is a pair that starts
    // with a string; the lists of items hold objects, so they become arrays.
    json spec{{"kind", "menu"},
              {"items",
               {{{"kind", "submenu"},
                 {"text", "Edit"},
                 {"items",
                  {item("undo"), item("redo"), separator, item("cut"), item("copy"), item("paste"),
                   separator, item("select_all")}}},
                {{"kind", "submenu"},
                 {"text", "Window"},
                 {"items", {item("maximize"), item("hide"), separator, item("close_window")}}},
                {{"kind", "submenu"}, {"text", "Help"}, {"items", {item("about")}}}}}};
    auto node = menu::create(*page, spec, invoke.command);
    if (!node) return invoke.reject(node.error().message);
    invoke.resolve(created(**node));
  };
  t["menu.append"] = on_menu([](const App& app, Invoke& invoke, PageResources& page,
                                const auto& m) { put_items(app, invoke, page, m, std::nullopt); });
  t["menu.prepend"] = on_menu([](const App& app, Invoke& invoke, PageResources& page,
                                 const auto& m) { put_items(app, invoke, page, m, 0); });
  t["menu.insert"] =
      on_menu([](const App& app, Invoke& invoke, PageResources& page, const auto& m) {
        auto position = invoke.arg<std::size_t>("position");
        if (!position) return invoke.reject(position.error().message);
        put_items(app, invoke, page, m, *position);
      });
  t["menu.remove"] =
      on_menu([](const App& app, Invoke& invoke, PageResources& page, const auto& m) {
        if (auto ok = menu::expect_container(*m); !ok) return invoke.reject(ok.error().message);
        auto item = resource_arg<MenuNode>(page, invoke, "item", find_menu_node);
        if (!item) return;
        // The item is only taken out of this menu. It stays in the page's table, so its rid can be
        // used to insert it again.
        auto position = menu::remove(*m, *item);
        if (!position) {
          return invoke.reject("menu " + std::to_string(item->rid) + " is not in menu " +
                               std::to_string(m->rid));
        }
        // The position was found during the removal, as the item can no longer be looked up in the
        // list.
        menu_item_removed(app, invoke.window_label, *m, *position);
        invoke.resolve();
      });
  t["menu.remove_at"] = on_menu([](const App& app, Invoke& invoke, PageResources&, const auto& m) {
    if (auto ok = menu::expect_container(*m); !ok) return invoke.reject(ok.error().message);
    auto position = invoke.arg<std::size_t>("position");
    if (!position) return invoke.reject(position.error().message);
    auto item = menu::remove_at(*m, *position);
    // A position past the end is no error: the call resolves without a value, and the platform is
    // not told, since nothing changed.
    if (!item) return invoke.resolve();
    menu_item_removed(app, invoke.window_label, *m, *position);
    invoke.resolve(menu::describe(*item));
  });
  t["menu.items"] = on_menu([](const App&, Invoke& invoke, PageResources&, const auto& m) {
    if (auto ok = menu::expect_container(*m); !ok) return invoke.reject(ok.error().message);
    // The container check above matters here: a description carries items only for some kinds, and
    // indexing a missing key would give null instead of an error.
    invoke.resolve(menu::describe(*m)["items"]);
  });
  t["menu.get"] = on_menu([](const App&, Invoke& invoke, PageResources&, const auto& m) {
    if (auto ok = menu::expect_container(*m); !ok) return invoke.reject(ok.error().message);
    auto id = invoke.arg<std::string>("id");
    if (!id) return invoke.reject(id.error().message);
    auto found = menu::find(*m, *id);
    // An unknown id is an answer and not an error: the page gets null.
    invoke.resolve(found ? menu::describe(*found) : json());
  });
}

void add_menu_item_operations(OperationTable& t) {
  t["menu.text"] = on_menu(
      [](const App&, Invoke& invoke, PageResources&, const auto& m) { invoke.resolve(m->text); });
  // The argument and the kind are both checked before the node is written, so a rejected call
  // changes nothing. The other setters below keep this order.
  t["menu.set_text"] = on_menu([](const App& app, Invoke& invoke, PageResources&, const auto& m) {
    auto text = text_arg(invoke, "text");
    if (!text) return invoke.reject(text.error().message);
    if (auto ok = menu::expect_text(*m); !ok) return invoke.reject(ok.error().message);
    m->text = std::move(*text);
    menu_changed(app, invoke, *m);
  });
  t["menu.is_enabled"] = on_menu([](const App&, Invoke& invoke, PageResources&, const auto& m) {
    invoke.resolve(m->enabled);
  });
  // There is no check of the kind here: the flag is stored on whatever node the rid names, menus
  // included.
  t["menu.set_enabled"] =
      on_menu([](const App& app, Invoke& invoke, PageResources&, const auto& m) {
        auto enabled = invoke.arg<bool>("enabled");
        if (!enabled) return invoke.reject(enabled.error().message);
        m->enabled = *enabled;
        menu_changed(app, invoke, *m);
      });
  t["menu.is_checked"] = on_menu([](const App&, Invoke& invoke, PageResources&, const auto& m) {
    if (m->kind != MenuKind::Check) return invoke.reject(menu_kind_error(*m, "a check item"));
    invoke.resolve(m->checked);
  });
  t["menu.set_checked"] =
      on_menu([](const App& app, Invoke& invoke, PageResources&, const auto& m) {
        auto checked = invoke.arg<bool>("checked");
        if (!checked) return invoke.reject(checked.error().message);
        if (m->kind != MenuKind::Check) return invoke.reject(menu_kind_error(*m, "a check item"));
        m->checked = *checked;
        menu_changed(app, invoke, *m);
      });
  t["menu.set_accelerator"] = on_menu([](const App& app, Invoke& invoke, PageResources&,
                                         const auto& m) {
    auto text = invoke.optional_arg<std::string>("accelerator");
    if (!text) return invoke.reject(text.error().message);
    // Stays empty when the argument is absent or null, and so clears the item's accelerator at the
    // end.
    std::optional<Accelerator> accelerator;
    if (*text) {
      auto parsed = parse_accelerator(**text);
      if (!parsed)
        return invoke.reject(invalid_args("accelerator", invoke.command, parsed.error().message));
      accelerator = std::move(*parsed);
    }
    // The kind is checked after the parsing, so a malformed accelerator is reported first even for
    // an item that could not take one.
    if (m->kind != MenuKind::Item && m->kind != MenuKind::Check && m->kind != MenuKind::Icon) {
      return invoke.reject(menu_kind_error(*m, "an item, check or icon item"));
    }
    m->accelerator = std::move(accelerator);
    menu_changed(app, invoke, *m);
  });
  t["menu.set_icon"] =
      on_menu([](const App& app, Invoke& invoke, PageResources& page, const auto& m) {
        // The image goes into a local first; the node keeps its present icon if it turns out to be
        // of another kind.
        std::shared_ptr<PageImage> icon;
        if (!optional_image(page, invoke, "icon", icon)) return;
        if (m->kind != MenuKind::Icon) return invoke.reject(menu_kind_error(*m, "an icon item"));
        m->icon = std::move(icon);
        menu_changed(app, invoke, *m);
      });
}

void add_menu_place_operations(OperationTable& t) {
  t["menu.popup"] = on_menu([](const App& app, Invoke& invoke, PageResources&, const auto& m) {
    if (auto ok = menu::expect_container(*m); !ok) return invoke.reject(ok.error().message);
    auto at = point_arg(invoke, "at");
    if (!at) return invoke.reject(at.error().message);
    // Without a point the optional is empty, and the place is left to popup_menu.
    auto shown = popup_menu(app, invoke.window_label, m, *at);
    if (!shown) return invoke.reject(shown.error().message);
    invoke.resolve();
  });
  // There is no application-wide menu bar here: both are the calling window's.
  auto set_bar = [](const App& app, Invoke& invoke, PageResources&, const auto& m) {
    // Stricter than popup, which takes any container: a submenu cannot be a window's bar.
    if (m->kind != MenuKind::Menu) return invoke.reject(menu_kind_error(*m, "a menu"));
    auto shown = set_window_menu(app, invoke.window_label, m);
    if (!shown) return invoke.reject(shown.error().message);
    invoke.resolve();
  };
  t["menu.set_as_app_menu"] = on_menu(set_bar);
  t["menu.set_as_window_menu"] = on_menu(set_bar);
  for (const char* name :
       {"menu.set_as_help_menu_for_nsapp", "menu.set_as_windows_menu_for_nsapp"}) {
    // Registered all the same, so a page that calls them gets a plain "not supported" answer with
    // the command's name.
    t[name] = [](const App&, Invoke& invoke) { invoke.reject(not_supported(invoke.command)); };
  }
}

// Callers write the new values into the tray's record first; the platform is then handed the whole
// record, not the one field that changed.
void tray_changed(const App& app, Invoke& invoke, PageTray& tray) {
  auto shown = show_page_tray(app, invoke.window_label, tray);
  if (!shown) return invoke.reject(shown.error().message);
  invoke.resolve();
}

// An optional menu argument: absent or null is no menu.
bool optional_menu(PageResources& page, Invoke& invoke, std::shared_ptr<MenuNode>& out) {
  // Works as optional_image does, false meaning the call is already rejected, with one more check:
  // the node must be able to hold items, so a plain item is refused.
  auto rid = invoke.optional_arg<std::uint64_t>("menu");
  if (!rid) {
    invoke.reject(rid.error().message);
    return false;
  }
  out.reset();
  if (!*rid) return true;
  auto found = find_menu_node(page, **rid);
  if (!found) {
    invoke.reject(found.error().message);
    return false;
  }
  if (auto ok = menu::expect_container(**found); !ok) {
    invoke.reject(ok.error().message);
    return false;
  }
  out = std::move(*found);
  return true;
}

void add_tray_operations(OperationTable& t) {
  t["tray.new"] = [](const App& app, Invoke& invoke) {
    PageResources* page = page_of(app, invoke);
    if (page == nullptr) return;
    // The record is filled and checked while it is in no table yet, so the early returns below
    // leave nothing behind.
    auto tray = std::make_shared<PageTray>();
    auto id = invoke.optional_arg<std::string>("id");
    if (!id) return invoke.reject(id.error().message);
    if (!optional_image(*page, invoke, "icon", tray->icon)) return;
    if (!optional_menu(*page, invoke, tray->menu)) return;
    // Each key is paired with the field it fills; an absent or null text is stored as an empty
    // one.
    for (auto [key, field] : {std::pair{"tooltip", &tray->tooltip}, {"title", &tray->title}}) {
      auto text = optional_text_arg(invoke, key);
      if (!text) return invoke.reject(text.error().message);
      *field = text->value_or("");
    }
    for (auto [key, field] : {std::pair{"visible", &tray->visible},
                              {"iconAsTemplate", &tray->icon_as_template},
                              {"menuOnLeftClick", &tray->menu_on_left_click}}) {
      auto flag = invoke.optional_arg<bool>(key);
      if (!flag) return invoke.reject(flag.error().message);
      // An absent or null flag leaves the default of the new record in place.
      if (*flag) *field = **flag;
    }
    // Only the type is checked; the value itself is not used.
    if (auto dir = invoke.optional_arg<std::string>("tempDirPath"); !dir) {
      return invoke.reject(dir.error().message);
    }
    if (*id && id->value().empty())
      return invoke.reject(invalid_args("id", invoke.command, "empty"));
    // The id is compared with those of the whole platform, not only this page's. Using the
    // platform without a test is fine here, because page_of could not have found a page without
    // one.
    if (*id && tray_id_in_use(*app->platform, **id)) {
      return invoke.reject("a tray icon with the id `" + **id + "` already exists");
    }
    // The rid has to exist before the id does: without an id from the page, rid 12 gives
    // "tray-12".
    const std::uint64_t rid = add_resource(*page, tray);
    tray->id = id->value_or("tray-" + std::to_string(rid));
    if (auto shown = show_page_tray(app, invoke.window_label, *tray); !shown) {
      // Takes back the registration, so a tray that could not be shown does not stay in the table
      // under a rid the page never learned.
      close_resource(*page, rid);
      return invoke.reject(shown.error().message);
    }
    invoke.resolve({{"rid", rid}, {"id", tray->id}});
  };
  // Only the calling page's own icons: the program's are in no page's table.
  t["tray.get_by_id"] = [](const App& app, Invoke& invoke) {
    auto id = invoke.arg<std::string>("id");
    if (!id) return invoke.reject(id.error().message);
    PageResources* page = page_of(app, invoke);
    if (page == nullptr) return;
    auto tray = find_tray_by_id(*page, *id);
    // An unknown id gives null here, whereas tray.remove_by_id rejects the call.
    invoke.resolve(tray ? json(tray->rid) : json());
  };
  t["tray.remove_by_id"] = [](const App& app, Invoke& invoke) {
    auto id = invoke.arg<std::string>("id");
    if (!id) return invoke.reject(id.error().message);
    PageResources* page = page_of(app, invoke);
    if (page == nullptr) return;
    auto tray = find_tray_by_id(*page, *id);
    if (!tray) return invoke.reject("tray icon not found: " + *id);
    // Removal goes through the page's table, as resources.close does, so the tray's rid is gone as
    // well.
    close_resource(*page, tray->rid);
    invoke.resolve();
  };
  t["tray.set_icon"] =
      on_tray([](const App& app, Invoke& invoke, PageResources& page, const auto& tray) {
        // An absent or null icon clears the present one, and the tray is shown again without it.
        if (!optional_image(page, invoke, "icon", tray->icon)) return;
        tray_changed(app, invoke, *tray);
      });
  t["tray.set_icon_with_as_template"] =
      on_tray([](const App& app, Invoke& invoke, PageResources& page, const auto& tray) {
        // The flag is read before the icon because optional_image writes straight into the tray's
        // record; a bad flag thus leaves the tray as it was.
        auto as_template = invoke.arg<bool>("asTemplate");
        if (!as_template) return invoke.reject(as_template.error().message);
        if (!optional_image(page, invoke, "icon", tray->icon)) return;
        tray->icon_as_template = *as_template;
        tray_changed(app, invoke, *tray);
      });
  t["tray.set_menu"] =
      on_tray([](const App& app, Invoke& invoke, PageResources& page, const auto& tray) {
        if (!optional_menu(page, invoke, tray->menu)) return;
        tray_changed(app, invoke, *tray);
      });
  // Pointers to members let one body serve both texts. An absent or null text clears the field.
  for (auto [name, key, field] : {std::tuple{"tray.set_tooltip", "tooltip", &PageTray::tooltip},
                                  {"tray.set_title", "title", &PageTray::title}}) {
    // Init-captures: clang 14 cannot capture structured bindings.
    t[name] = on_tray([key = key, field = field](const App& app, Invoke& invoke, PageResources&,
                                                 const auto& tray) {
      auto text = optional_text_arg(invoke, key);
      if (!text) return invoke.reject(text.error().message);
      (*tray).*field = text->value_or("");
      tray_changed(app, invoke, *tray);
    });
  }
  // Unlike in tray.new, the flag is required. The keys differ as well: asTemplate and onLeft here
  // set the fields that tray.new reads from iconAsTemplate and menuOnLeftClick.
  for (auto [name, key, field] :
       {std::tuple{"tray.set_visible", "visible", &PageTray::visible},
        {"tray.set_icon_as_template", "asTemplate", &PageTray::icon_as_template},
        {"tray.set_show_menu_on_left_click", "onLeft", &PageTray::menu_on_left_click}}) {
    t[name] = on_tray([key = key, field = field](const App& app, Invoke& invoke, PageResources&,
                                                 const auto& tray) {
      auto flag = invoke.arg<bool>(key);
      if (!flag) return invoke.reject(flag.error().message);
      (*tray).*field = *flag;
      tray_changed(app, invoke, *tray);
    });
  }
  // The icon's file always goes into the program's own private folder: a
  // folder a page names is never written to.
  t["tray.set_temp_dir_path"] =
      on_tray([](const App&, Invoke& invoke, PageResources&, const auto&) {
        // A path of the wrong type is still rejected; any other call succeeds without an effect.
        auto path = invoke.optional_arg<std::string>("path");
        if (!path) return invoke.reject(path.error().message);
        invoke.resolve();
      });
}

}  // namespace

// Operations are stored by assignment, so a name registered twice would silently keep the later
// one.
void add_page_operations(OperationTable& t) {
  add_image_operations(t);
  add_menu_content_operations(t);
  add_menu_item_operations(t);
  add_menu_place_operations(t);
  add_tray_operations(t);
  // Not built with on_resource, which rejects an unknown rid. Only a missing or malformed rid is
  // an error here.
  t["resources.close"] = [](const App& app, Invoke& invoke) {
    auto rid = invoke.arg<std::uint64_t>("rid");
    if (!rid) return invoke.reject(rid.error().message);
    // Closing what the page holds no longer (or never held) is no error: it is gone either way.
    PageResources* page =
        app->platform ? page_resources(*app->platform, invoke.window_label) : nullptr;
    // A menu or image still shown somewhere goes on showing there.
    if (page != nullptr) close_resource(*page, *rid);
    invoke.resolve();
  };
}

}  // namespace runtime::detail

// What pages make: the resource table, menus built from descriptions, and the
// argument checks that come before anything is made.
#include "page_resources.hpp"

#include <gtest/gtest.h>

#include <string>

#include "menu_model.hpp"
#include "page_arguments.hpp"

namespace {

using json = nlohmann::json;
using namespace runtime::detail;

// Counts how many tray icons the platform still shows.
std::shared_ptr<PageTray> tray_with_icon(int& shown) {
  auto tray = std::make_shared<PageTray>();
  ++shown;
  // A null pointer with a deleter stands in for the icon: a shared_ptr built this way runs its
  // deleter even for null, once the last owner goes. So shown falls exactly when the tray's native
  // handle is released. The deleter keeps a reference to shown, which must outlive every tray made
  // here.
  tray->native = std::shared_ptr<void>(nullptr, [&shown](void*) { --shown; });
  return tray;
}

TEST(PageResources, IdsAreNeverReusedAndFindTheirKindOnly) {
  PageResources page;
  const auto image = add_resource(page, std::make_shared<PageImage>());
  const auto menu = add_resource(page, std::make_shared<MenuNode>());
  // One counter serves both kinds, so the menu gets 2 and not a 1 of its own. A rid of the wrong
  // kind can thus be told apart: 2 exists, but asked for as an image it is reported as not found.
  EXPECT_EQ(image, 1U);
  EXPECT_EQ(menu, 2U);
  EXPECT_TRUE(find_image(page, image).has_value());
  EXPECT_EQ(find_image(page, menu).error().message, "image 2 not found");
  EXPECT_EQ(find_tray(page, image).error().message, "tray 1 not found");
  EXPECT_EQ(find_menu_node(page, 99).error().message, "menu 99 not found");

  EXPECT_TRUE(close_resource(page, image));
  EXPECT_FALSE(close_resource(page, image));
  EXPECT_EQ(find_image(page, image).error().message, "image 1 not found");
  release_all(page);
  // After a navigation the new page's ids start past every earlier one.
  EXPECT_EQ(add_resource(page, std::make_shared<PageImage>()), 3U);
}

TEST(PageResources, ClosingOrANavigationTakesTheTrayIconAway) {
  // Declared before page, so it is still alive when page is destroyed and any deleter still left
  // writes to it.
  int shown = 0;
  PageResources page;
  auto first = tray_with_icon(shown);
  first->id = "status";
  const auto rid = add_resource(page, first);
  add_resource(page, tray_with_icon(shown));
  add_resource(page, std::make_shared<PageImage>());
  // The test gives up its own share here. Otherwise the icon would outlive close_resource below,
  // since its deleter waits for the last owner, and shown would stay at 2.
  first.reset();
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(find_tray_by_id(page, "status")->rid, rid);
  EXPECT_EQ(find_tray_by_id(page, "other"), nullptr);

  EXPECT_TRUE(close_resource(page, rid));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(find_tray_by_id(page, "status"), nullptr);

  // The menu bar takes 10 off where a tray takes 1, so the total tells which went: from 1, both
  // give -10, the bar alone -9 and the tray alone 0.
  page.shown = std::shared_ptr<void>(nullptr, [&shown](void*) { shown -= 10; });
  release_all(page);
  EXPECT_EQ(shown, -10);  // the last icon and the menu bar went
  EXPECT_TRUE(page.table.empty());
  EXPECT_FALSE(page.shown);
}

TEST(PageResources, ImageSizeLimitAndFormats) {
  EXPECT_TRUE(check_image_size(8192, 8192).has_value());
  // The limit is on the product, not on either side: 8192 * 8192 is 67,108,864 pixels, 64 times
  // 1024 * 1024, and a strip one pixel wide may use all of it. One more column, 8193 x 8192, is
  // already refused.
  EXPECT_TRUE(check_image_size(1, 8192 * 8192).has_value());
  EXPECT_EQ(check_image_size(8193, 8192).error().message,
            "image too large: 8193x8192 is more than 64 megapixels");
  EXPECT_EQ(check_image_size(0, 5).error().message, "invalid image size 0x5");
  // The product would be 2^80, which does not fit in 64 bits, so the limit cannot be tested by
  // simply multiplying the sides.
  EXPECT_FALSE(check_image_size(1LL << 40, 1LL << 40).has_value());

  struct Case {
    std::string bytes;
    std::optional<ImageFormat> format;
  };
  // The cases with nul bytes carry an explicit length, because a string built from the literal
  // alone would end at the first nul. For SVG the root element decides: a byte order mark, an XML
  // declaration, a comment and a doctype may come before it, but an svg inside html or a longer
  // name such as svgfoo does not count.
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n....", ImageFormat::Png},
      {"\xFF\xD8\xFF\xE0", ImageFormat::Jpeg},
      {std::string("\0\0\1\0\1\0", 6), ImageFormat::Ico},
      {"<svg width='1'/>", ImageFormat::Svg},
      {"\xEF\xBB\xBF <?xml version='1.0'?><!-- x --><!DOCTYPE svg><svg>", ImageFormat::Svg},
      {"<svgfoo>", std::nullopt},
      {"<html><svg/></html>", std::nullopt},
      {std::string("\0\0\2\0", 4), std::nullopt},  // a cursor file
      {"GIF89a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto format = sniff_image_format(c.bytes);
    EXPECT_EQ(format.has_value(), c.format.has_value()) << c.bytes;
    if (c.format && format) {
      EXPECT_EQ(*format, *c.format) << c.bytes;
    }
  }
}

TEST(Menus, ADescriptionMakesANodeForEveryItem) {
  PageResources page;
  const auto icon = add_resource(page, std::make_shared<PageImage>());
  // This item becomes rid 2, which the description below lists in its items as a bare number. The
  // 1 given as the Logo's icon is likewise the rid of the image above.
  auto file = menu::create(page, {{"kind", "item"}, {"id", "open"}, {"text", "Open"}}, "menu.new");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  auto bar = menu::create(page, json::parse(R"({"kind": "menu", "items": [
        {"kind": "submenu", "text": "File", "items": [2,
          {"kind": "check", "id": "wrap", "text": "Wrap", "checked": true, "accelerator": "CmdOrCtrl+W"},
          {"kind": "separator"},
          {"kind": "icon", "text": "Logo", "icon": 1},
          {"kind": "predefined", "item": "copy"}]}]})"),
                          "menu.new");
  ASSERT_TRUE(bar.has_value()) << bar.error().message;
  const json described = menu::describe(**bar);
  const json& items = described["items"][0]["items"];
  ASSERT_EQ(items.size(), 5U);
  EXPECT_EQ(items[0]["id"], "open");
  // The rid 3 is the first one free after the image and the item, so a child is registered before
  // the submenu and the menu that hold it. The accelerator comes back as Ctrl+W, not as it was
  // written.
  EXPECT_EQ(items[1], json::parse(R"({"rid": 3, "id": "wrap", "kind": "check", "text": "Wrap",
      "enabled": true, "checked": true, "accelerator": "Ctrl+W"})"));
  EXPECT_EQ(items[2]["kind"], "predefined");
  EXPECT_EQ(items[2]["item"], "separator");
  EXPECT_EQ(items[3]["icon"], icon);
  EXPECT_EQ(items[4]["text"], "Copy");
  // Every node is a resource of the page, and an id falls back to the rid.
  EXPECT_EQ(page.table.size(), 8U);
  EXPECT_EQ(described["items"][0]["id"], std::to_string(described["items"][0]["rid"].get<int>()));
  EXPECT_EQ(menu::find(**bar, "wrap")->rid, 3U);
  EXPECT_EQ(menu::find(**bar, "none"), nullptr);
}

TEST(Menus, ABadDescriptionIsRefusedWholeWithWhereItWentWrong) {
  PageResources page;
  // Takes rid 1, so that a 1 among a menu's items names something that exists but is no menu. It
  // also leaves the table at one entry, the mark each refusal is measured against.
  add_resource(page, std::make_shared<PageImage>());
  const std::string args = "invalid args `{}` for command `menu.new`: ";
  // Works on a copy of args, as the "{}" is overwritten with the key. An error in a nested item is
  // reported under items, the top-level key, and its path opens the reason:
  // items[0].items[0].enabled.
  const auto err = [&](const char* key, const std::string& reason) {
    std::string s = args;
    s.replace(s.find("{}"), 2, key);
    return s + reason;
  };
  struct Case {
    json spec;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), err("kind", "missing required key kind")},
      {{{"kind", "button"}}, err("kind", "unknown kind \"button\"")},
      {{{"kind", "item"}, {"text", 5}}, err("text", "invalid type: number, expected a string")},
      {{{"kind", "item"}, {"text", std::string("a\0b", 3)}},
       err("text", "invalid menu item text: contains a nul character")},
      {{{"kind", "check"}, {"checked", "yes"}},
       err("checked", "invalid type: string, expected a boolean")},
      {{{"kind", "item"}, {"accelerator", "Ctrl+"}},
       err("accelerator", "invalid accelerator \"Ctrl+\": ends with \"+\"")},
      {{{"kind", "icon"}, {"icon", 7}}, err("icon", "image 7 not found")},
      {{{"kind", "predefined"}, {"item", "quit"}},
       err("item", "predefined item \"quit\" is not offered to pages: quit_app ends the program")},
      {{{"kind", "predefined"}, {"item", "services"}},
       err("item", "predefined item \"services\" is not supported on this platform")},
      {json::parse(R"({"kind": "menu", "items": [{"kind": "item"}, {"kind": "menu"}]})"),
       err("items", "items[1].kind: a menu cannot be an item; use a submenu")},
      {json::parse(
           R"({"kind": "menu", "items": [{"kind": "submenu", "items": [{"kind": "item", "enabled": 1}]}]})"),
       err("items", "items[0].items[0].enabled: invalid type: number, expected a boolean")},
      {{{"kind", "menu"}, {"items", {1}}}, err("items", "menu 1 not found")},
      {json::parse(R"({"kind": "menu", "items": [-1]})"),
       err("items", "invalid type: number, expected a resource id")},
  };
  for (const auto& c : cases) {
    auto made = menu::create(page, c.spec, "menu.new");
    ASSERT_FALSE(made.has_value()) << c.spec;
    EXPECT_EQ(made.error().message, c.error) << c.spec;
    // Still only the image. This matters most where an earlier part was good: for items[1].kind
    // the first item is valid by itself, yet nothing of it may stay registered.
    EXPECT_EQ(page.table.size(), 1U) << "left behind by " << c.spec;
  }
}

TEST(Menus, InsertKeepsOrderAndRefusesLoops) {
  PageResources page;
  // The rids follow the order of the calls, from top as 1 to b as 5, and the message about menu 4
  // below depends on a being the fourth.
  auto make = [&](const char* kind, const char* id) {
    return *menu::create(page, {{"kind", kind}, {"id", id}}, "menu.new");
  };
  auto top = make("menu", "top");
  auto sub = make("submenu", "sub");
  auto inner = make("submenu", "inner");
  auto a = make("item", "a");
  auto b = make("item", "b");
  ASSERT_TRUE(menu::insert(*top, {a, b}, 0).has_value());
  ASSERT_TRUE(menu::insert(*top, {sub}, 1).has_value());
  ASSERT_TRUE(menu::insert(*sub, {inner}, 0).has_value());
  std::vector<std::string> ids;
  for (const auto& item : top->items) ids.push_back(item->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "sub", "b"}));

  // The loop is indirect: inner already sits in sub, so the check has to look further than the two
  // nodes it is given.
  EXPECT_EQ(menu::insert(*inner, {sub}, 0).error().message, "a submenu cannot hold itself");
  EXPECT_EQ(menu::insert(*sub, {sub}, 0).error().message, "a submenu cannot hold itself");
  EXPECT_EQ(menu::insert(*sub, {top}, 0).error().message,
            "a menu cannot be an item; use a submenu");
  EXPECT_EQ(menu::insert(*top, {a}, 4).error().message, "position 4 is past the menu's 3 items");
  EXPECT_EQ(menu::insert(*a, {b}, 0).error().message, "menu 4 is an item, not a menu or submenu");
  EXPECT_EQ(menu::find(*top, "inner"), inner);
  EXPECT_TRUE(menu::remove(*top, *a));
  EXPECT_FALSE(menu::remove(*top, *a));
  EXPECT_EQ(top->items.size(), 2U);
}

// Every way a menu gets deeper is held to 16 levels, the menu itself the first.
TEST(Menus, NestingIsLimitedOnEveryPathThatMakesAMenuDeeper) {
  PageResources page;
  auto sub = [&] { return *menu::create(page, {{"kind", "submenu"}}, "menu.new"); };
  const std::string deep = "menus nest deeper than 16 levels";
  // A chain built from the bottom with insert: 16 levels, and no 17th.
  auto chain = sub();
  for (int level = 2; level <= 16; ++level) {
    auto above = sub();
    ASSERT_TRUE(menu::insert(*above, {chain}, 0).has_value()) << level;
    chain = above;
  }
  // height counts the node itself, so one submenu is 1 and fifteen more around it make 16.
  EXPECT_EQ(chain->height, 16);
  auto top = sub();
  EXPECT_EQ(menu::insert(*top, {chain}, 0).error().message, deep);
  EXPECT_TRUE(top->items.empty());
  EXPECT_TRUE(chain->parents.empty());
  // An existing rid in a description's items.
  auto described = menu::create(page, {{"kind", "menu"}, {"items", {chain->rid}}}, "menu.new");
  EXPECT_EQ(described.error().message, "invalid args `items` for command `menu.new`: " + deep);
  // A menu that grows below another that is already deep: the leaf gets a
  // submenu while the chain's top holds it 16 levels up.
  const MenuNode* leaf = chain.get();
  while (!leaf->items.empty()) leaf = leaf->items.front().get();
  auto bottom = find_menu_node(page, leaf->rid);
  ASSERT_TRUE(bottom.has_value());
  // The heights of bottom and the new submenu, 1 each, do not show the problem. What counts is how
  // deep bottom is held: it is level 16, and a submenu in it would be the 17th.
  EXPECT_EQ(menu::insert(**bottom, {sub()}, 0).error().message, deep);
  auto item = menu::create(page, {{"kind", "item"}}, "menu.new");
  // An item is not a level of its own, so it still fits into the submenu at level 16.
  EXPECT_TRUE(menu::insert(**bottom, {*item}, 0).has_value());
  // A submenu gets deeper because what holds it is put somewhere else.
  auto outer = sub();
  auto middle = sub();
  ASSERT_TRUE(menu::insert(*middle, {chain->items.front()}, 0).has_value());  // 15 levels below
  EXPECT_EQ(middle->height, 16);
  EXPECT_EQ(menu::insert(*outer, {middle}, 0).error().message, deep);
  // Taking the deep part out lets the menu go in.
  EXPECT_TRUE(menu::remove_at(*middle, 0) != nullptr);
  // The height has to fall again when a submenu is taken out; a stale 16 would keep refusing the
  // insert below.
  EXPECT_EQ(middle->height, 1);
  EXPECT_TRUE(menu::insert(*outer, {middle}, 0).has_value());
}

// Submenus that each hold the next twice double at each level: the change
// that takes a menu past 10,000 items in all is refused, and leaves it as it was.
TEST(Menus, SharedSubmenusAreCountedAtEveryPlaceAndBounded) {
  PageResources page;
  auto level =
      *menu::create(page, {{"kind", "submenu"}, {"items", {{{"kind", "item"}}}}}, "menu.new");
  int levels = 1;
  runtime::Result<void> put;
  std::shared_ptr<MenuNode> above;
  while (true) {
    above = *menu::create(page, {{"kind", "submenu"}}, "menu.new");
    // The same node goes in twice, so each round makes one new node but more than doubles the
    // number of places shown. That ends the loop at the 13th level, still under the 16 allowed, so
    // the error is the one about the count.
    put = menu::insert(*above, {level, level}, 0);
    if (!put) break;
    level = above;
    ++levels;
  }
  EXPECT_EQ(put.error().message,
            "a menu cannot show more than 10000 items in all (a submenu counts at every place it "
            "is shown)");
  // Level k shows 2 * (1 + what level k-1 shows): 1, 4, 10, ..., 6142 at level
  // 12; level 13 would show 12286.
  EXPECT_EQ(levels, 12);
  // The general form is 3 * 2^(k-1) - 2, which for k = 12 is 3 * 2048 - 2. The node itself is not
  // part of its own count.
  EXPECT_EQ(level->expanded, 6142U);
  EXPECT_TRUE(above->items.empty());
  EXPECT_EQ(menu::describe(*level)["items"].size(), 2U);
  // A menu holding the top level once more grows its every holder.
  auto top = *menu::create(page, {{"kind", "menu"}}, "menu.new");
  ASSERT_TRUE(menu::insert(*top, {level}, 0).has_value());
  EXPECT_EQ(top->expanded, 6143U);
  EXPECT_EQ(menu::insert(*top, {level}, 1).error().message, put.error().message);
  // A change far below counts at every place above: the bottom menu is shown
  // 2^11 times in the top level, so one item more there is 2048 more in all,
  // and two would pass 10,000.
  const MenuNode* bottom = level.get();
  while (bottom->items.front()->kind == MenuKind::Submenu) bottom = bottom->items.front().get();
  auto leaf = find_menu_node(page, bottom->rid);
  auto extra = *menu::create(page, {{"kind", "item"}}, "menu.new");
  // Two items add 2 * 2048: 6143 + 4096 = 10239 for top, and 10238 for level alone.
  EXPECT_EQ(menu::insert(**leaf, {extra, extra}, 0).error().message, put.error().message);
  EXPECT_EQ(top->expanded, 6143U);
  ASSERT_TRUE(menu::insert(**leaf, {extra}, 0).has_value());
  EXPECT_EQ(level->expanded, 8190U);
  EXPECT_EQ(top->expanded, 8191U);
  // Items taken out count no more.
  menu::remove_at(*top, 0);
  EXPECT_EQ(top->expanded, 0U);
  // With the link to top gone, later changes in level no longer count towards top.
  EXPECT_TRUE(level->parents.empty());
}

// Describing and searching a menu use no recursion, and its copies agree.
TEST(Menus, DescribeAndFindWalkEveryLevelInOrder) {
  PageResources page;
  auto made = menu::create(page, json::parse(R"({"kind": "menu", "items": [
      {"kind": "submenu", "id": "a", "items": [
        {"kind": "submenu", "id": "b", "items": [{"kind": "item", "id": "c"}]},
        {"kind": "item", "id": "d"}]},
      {"kind": "item", "id": "c"}]})"),
                           "menu.new");
  ASSERT_TRUE(made.has_value());
  const json d = menu::describe(**made);
  EXPECT_EQ(d["items"][0]["items"][0]["items"][0]["id"], "c");
  EXPECT_EQ(d["items"][0]["items"][1]["id"], "d");
  EXPECT_EQ(d["items"][1]["id"], "c");
  // Depth first: the c inside b comes before the later c at the top.
  EXPECT_EQ(menu::find(**made, "c")->rid, d["items"][0]["items"][0]["items"][0]["rid"]);
  // The height takes the longest path, which is the menu, a and b. The count below takes in a, b,
  // d and both items called c, but not the menu itself.
  EXPECT_EQ((*made)->height, 3);
  EXPECT_EQ((*made)->expanded, 5U);
}

// Each request made here carries the same command, so the errors for text and at below name
// image.from_bytes too.
runtime::Invoke call(json args) {
  runtime::Invoke invoke;
  invoke.command = "image.from_bytes";
  invoke.args = std::move(args);
  return invoke;
}

TEST(PageArguments, BytesTextsAndPoints) {
  const std::string prefix = "invalid args `bytes` for command `image.from_bytes`: ";
  auto bytes = bytes_arg(call({{"bytes", {0, 255, 65}}}), "bytes");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  // The length is given because the first byte is a nul. The literal is split because a hex escape
  // takes in every hex digit after it, so the A would otherwise be read as part of the escape.
  EXPECT_EQ(*bytes, std::string("\0\xFF"
                                "A",
                                3));
  // An empty array is a value and gives an empty string, while null among the cases below counts
  // as a missing key.
  auto none = bytes_arg(call({{"bytes", json::array()}}), "bytes");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, "");
  struct Case {
    json bytes;
    std::string reason;
  };
  const Case cases[] = {
      {nullptr, "missing required key bytes"},
      {"AAEC", "invalid type: string, expected an array of bytes"},
      {{1, 256}, "invalid value at 1: 256, expected a byte from 0 to 255"},
      {json::array({-1}), "invalid value at 0: -1, expected a byte from 0 to 255"},
      {json::array({1.5}), "invalid value at 0: 1.5, expected a byte from 0 to 255"},
      {json::array({"1"}), "invalid value at 0: \"1\", expected a byte from 0 to 255"},
  };
  for (const auto& c : cases) {
    auto bytes = bytes_arg(call({{"bytes", c.bytes}}), "bytes");
    ASSERT_FALSE(bytes.has_value()) << c.bytes;
    EXPECT_EQ(bytes.error().message, prefix + c.reason);
  }

  auto text = text_arg(call({{"text", "Öffnen"}}), "text");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "Öffnen");
  EXPECT_EQ(text_arg(call({{"text", "\xC3"}}), "text").error().message,
            "invalid args `text` for command `image.from_bytes`: invalid menu item text: not valid "
            "utf-8");
  // There are two layers: the result tells whether the argument was acceptable, the optional
  // inside it whether it was given. A missing argument is a success with nothing inside, which is
  // why the arrow goes through the result to reach the optional.
  EXPECT_FALSE(optional_text_arg(call(json::object()), "title")->has_value());

  auto at = point_arg(call({{"at", {{"x", 10}, {"y", 2.5}}}}), "at");
  ASSERT_TRUE(at.has_value() && at->has_value());
  EXPECT_EQ(**at, (std::pair<double, double>{10, 2.5}));
  EXPECT_FALSE(point_arg(call(json::object()), "at")->has_value());
  EXPECT_EQ(
      point_arg(call({{"at", {{"x", 1}}}}), "at").error().message,
      "invalid args `at` for command `image.from_bytes`: expected a point { x, y } of numbers");
  EXPECT_EQ(not_supported("menu.set_as_help_menu_for_nsapp"),
            "menu.set_as_help_menu_for_nsapp is not supported on this platform");
}

}  // namespace

#pragma once
// Keyboard accelerators as pages write them: modifiers and one key joined by
// "+", such as "CmdOrCtrl+Shift+S". Names are matched in any letter case.

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace runtime::detail {

struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // The key's canonical name: "A".."Z", "0".."9", "F1".."F24", "Enter",
  // "Escape", "Space", "Tab", "Backspace", "Delete", "Insert", "Home", "End",
  // "PageUp", "PageDown", "Up", "Down", "Left", "Right", or one punctuation
  // character ("+", "-", "=", ",", ".", "/", ";", "'", "[", "]", "\\", "`").
  std::string key;

  bool operator==(const Accelerator&) const = default;
};

// "CmdOrCtrl" and "CommandOrControl" are Ctrl on this platform, "Cmd",
// "Command", "Super" and "Meta" the Super key, "Option" is Alt.
Result<Accelerator> parse_accelerator(std::string_view text);
// The canonical text: "Ctrl+Shift+S".
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace runtime::detail

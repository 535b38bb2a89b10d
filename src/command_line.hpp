#pragma once
// The few options the program answers from a terminal. Without arguments it
// starts as it always has; these answer and exit without a window, a backend or
// the single-instance name.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::command_line {

struct Answer {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// What the arguments (without the program's own name) ask for: nothing, when
// the program is to start; otherwise the text to print and the exit status.
std::optional<Answer> answer(std::span<const std::string_view> args);

// The same for main's arguments, printed; the exit status when one is due.
std::optional<int> answer_main(int argc, char** argv);

}  // namespace app_lib::command_line

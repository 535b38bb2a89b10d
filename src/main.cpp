#include "command_line.hpp"
#include "lib.hpp"

int main(int argc, char** argv) {
  // --help and --version are answered before anything starts.
  if (const auto status = app_lib::command_line::answer_main(argc, argv)) return *status;
  return app_lib::run();
}

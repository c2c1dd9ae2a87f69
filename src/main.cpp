// vell: messaging between the Claude Code sessions of one machine.
#include <cstdio>
#include <exception>

#include "common/fatal.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  try {
    std::fputs("vell 1.10.5\n", stdout);
    return common::exit_code::ok;
  } catch (const common::FatalError& e) {
    std::fprintf(stderr, "vell: %s\n", e.what());
    return common::exit_code::unavailable;
  }
}

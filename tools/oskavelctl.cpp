// oskavelctl: the control tool of running engines (see `oskavelctl --help`).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/cli.h"
#include "ctl/conf.h"
#include "ctl/platform.h"

int main(int argc, char** argv) {
  ctl::InitPlatform();
  ctl::Io io;
  io.color = ctl::StdoutIsTerminal() && !std::getenv("NO_COLOR");
  // One byte past the bound, so the command can tell an input that is too large.
  io.readIn = [] { return ctl::ReadAtMost(std::cin, ctl::kMaxConfBytes + 1); };
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = ctl::Run(args, io);
  std::fwrite(io.out.data(), 1, io.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(io.err.data(), 1, io.err.size(), stderr);
  return rc;
}

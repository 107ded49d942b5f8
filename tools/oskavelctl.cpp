// oskavelctl: the control tool of running engines (see `oskavelctl --help`).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/cli.h"
#include "ctl/platform.h"

int main(int argc, char** argv) {
  ctl::InitPlatform();
  ctl::Io io;
  io.color = ctl::StdoutIsTerminal() && !std::getenv("NO_COLOR");
  // Standard input is read to its end, and only when this is called, so constructing it never
  // blocks.
  io.readIn = [] {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    return ss.str();
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = ctl::Run(args, io);
  // Output is flushed before errors are written, which keeps that order when both streams share a
  // terminal.
  std::fwrite(io.out.data(), 1, io.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(io.err.data(), 1, io.err.size(), stderr);
  return rc;
}

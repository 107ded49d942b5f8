// The control tool's command line, runnable in-process so tests drive it like the binary.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

struct Io {
  std::function<std::string()> readIn;  // standard input, read only by commands that take it
  std::string out;  // what goes to standard output
  std::string err;  // what goes to standard error
  bool color = false;  // standard output is a terminal and NO_COLOR is not set
};

// Runs one command line (without the program name). Exit status: 0 success, 1 a failed
// operation, 2 a usage error.
int Run(const std::vector<std::string>& args, Io& io);

// What is wrong with which key, told from one of the engine's error texts ("IPC error -22:
// failed to parse listen_port: strconv.ParseUint: ..."); empty when the text is not one.
std::string ExplainEngineError(std::string_view engineText);

// The text of an errno the engine answers: "invalid argument (-22)".
std::string EngineErrnoText(long code);

}  // namespace ctl

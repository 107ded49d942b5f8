// What the control tool needs from the system: terminals, name resolution, the adapters that
// have a control endpoint, and bringing a tunnel up and down.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ctl/conf.h"

namespace ctl {

// Prepares standard input and output for bytes (no newline translation) and sockets for use.
void InitPlatform();
// Standard output is a terminal (colour may be used there unless NO_COLOR is set).
bool StdoutIsTerminal();
// The adapters with a control endpoint, sorted.
std::vector<std::string> ListAdapters();
// Resolves a host name to "a.b.c.d:port" or "[v6]:port" (the first address, IPv4 preferred).
base::Result<std::string> ResolveHost(std::string_view host, std::string_view port);
// The current time in Unix seconds.
int64_t UnixNow();
// A dial error that means no engine serves the adapter (no endpoint, or one nobody answers on).
bool NoEngineAnswers(const base::Error& dialErr);
// The log file of an engine that `up` started; empty when the tool knows of none.
std::string EngineLogPath(const std::string& name);

struct UpRequest {
  std::string name;    // the adapter
  std::string file;    // the configuration file, for messages
  Conf conf;
};
// `up`: starts the engine for the adapter, waits for it, applies the file with setconf,
// adds addresses, MTU and routes, brings the link up. On failure undoes what it did.
// Writes progress lines as "[#] command" to `log`. Returns the exit status.
int Up(const UpRequest& req, std::string& log, std::string& err);
// `down`: undoes exactly what `up` did and stops the engine. Returns the exit status.
int Down(const std::string& name, std::string& log, std::string& err);

}  // namespace ctl

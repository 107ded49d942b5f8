// The set requests the tool sends for a configuration file.
#pragma once

#include <string>

#include "ctl/conf.h"
#include "ctl/state.h"

namespace ctl {

// setconf: the whole configuration becomes the file's. Peers not in the file are removed;
// device settings the file leaves out go back to the engine's defaults, except private_key,
// listen_port and fwmark, which stay as they are.
std::string SetConfRequest(const Conf& conf);
// addconf: the file's device keys and peers are applied on top of what runs; peers keep
// their other allowed IPs.
std::string AddConfRequest(const Conf& conf);
// syncconf: what setconf would leave, reached with the fewest changes: a peer whose settings
// are unchanged gets no line at all (its session goes on). Empty when nothing differs.
std::string SyncConfRequest(const Conf& conf, const DeviceState& current);

}  // namespace ctl

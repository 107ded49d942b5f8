// Standard output as a byte stream: what the tunnel's log is written to.
#pragma once

#include <string_view>

namespace base {

// Writes `bytes` to standard output exactly as given, in one write where the system allows, and
// flushes: no newline translation on any platform (the Windows C library would turn "\n" into
// "\r\n" on a text-mode stream). Safe from any thread; concurrent calls never interleave their
// bytes. Without a standard output the bytes are dropped.
void WriteStdout(std::string_view bytes);

}  // namespace base

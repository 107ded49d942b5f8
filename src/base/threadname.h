// Names the calling thread, so that top, perf and debuggers tell the engine's threads apart.
#pragma once

namespace base {

// At most 15 characters are kept on Linux; a failure is ignored (the name is a courtesy).
void SetThreadName(const char* name);

}  // namespace base

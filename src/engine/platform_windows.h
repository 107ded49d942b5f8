// The Windows mechanisms behind the entry point: the Wintun adapter, the UDP bind, the
// control pipe, console control events and the parent watchdog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "engine/engine.h"

namespace engine {

// PrepareConsole must run first in wmain. It installs the console control handler, so
// that an event arriving during start-up waits for subscribeSignals instead of ending the
// process; asks a console for UTF-8 output (without a console that fails, harmlessly); and
// puts the C runtime's standard streams in binary mode, so nothing turns "\n" into "\r\n".
void PrepareConsole();

// The platform for the real engine. Its subscribeSignals needs PrepareConsole.
Platform WindowsPlatform();

// The signal a console control event stands for: Ctrl+C and Ctrl+Break interrupt (2);
// console close, log-off and shutdown terminate (15); 0 for any other event.
int SignalOfConsoleEvent(uint32_t event);

// What the installed console handler does with `event`: hands its signal to the subscriber
// (or keeps it until there is one) and returns true when the event is the engine's. For a
// terminate event it does not return: Windows ends the process when the handler returns,
// so the handler holds it until the orderly shutdown has exited. False for other events.
bool HandleConsoleEvent(uint32_t event);

// Hands every signal from HandleConsoleEvent to `deliver` from now on, first the one that
// came before (at most one is kept).
void SubscribeConsoleSignals(std::function<void(int)> deliver);

// Writes `text` to the standard handle `which` (STD_OUTPUT_HANDLE or STD_ERROR_HANDLE):
// on a console as one WriteConsoleW of the UTF-16 text, elsewhere (pipe, file) as the
// UTF-8 bytes unchanged. Whole texts from several threads never interleave.
void WriteStdHandle(uint32_t which, std::string_view text);

// Opens process `pid` for synchronisation only, without handle inheritance. Wait returns
// when the process has ended (also when it was killed) or the wait failed, and closes the
// handle. Errors: the process does not exist, or may not be opened.
base::Result<std::unique_ptr<ParentWatch>> OpenParent(uint32_t pid);

}  // namespace engine

// The Windows TUN device: a Wintun adapter (wintun.dll, the driver vendor's library, loaded at run
// time) with one packet session, one IP packet per Read or Write.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "tun/ratejuggler.h"
#include "tun/tun.h"

namespace tun {

inline constexpr int kDefaultMTU = 1420;
inline constexpr std::string_view kWintunLibrary = "wintun.dll";

// The identifier asked of a new adapter, laid out as the system's GUID.
struct AdapterGUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// Receives one verbose log message (the device's Logger behind it).
using VerboseLog = std::function<void(std::string_view message)>;

// CreateTUNWithRequestedGUID makes the Wintun adapter `name` (tunnel type "Tessaron", identifier
// `requestedGUID` or the system's choice when null) and starts its packet session. MTU reports `mtu`,
// or kDefaultMTU when mtu <= 0. wintun.dll is loaded on first use from the program's directory or
// the system directory only; its messages go to the standard log on standard error.
// Errors: "Error creating interface: %w" around the library's load error ("Error loading %v DLL: %w"
// around "Unable to load library: %w"), a missing WintunCreateAdapter ("Error getting %v address: %w")
// or the adapter's own failure; "Error starting session: %w" (the adapter is removed again).
// A library that lacks any other function stops the process.
base::Result<std::unique_ptr<Device>> CreateTUNWithRequestedGUID(std::string_view name,
                                                                 const AdapterGUID* requestedGUID, int mtu,
                                                                 VerboseLog verbosef = {});

// As CreateTUNWithRequestedGUID with the driver library file `library`, found the same way. Each
// library file is loaded once and stays loaded. Tests use it for stand-ins that lack a function.
base::Result<std::unique_ptr<Device>> CreateTUNFromLibrary(std::string_view library, std::string_view name,
                                                           const AdapterGUID* requestedGUID, int mtu,
                                                           VerboseLog verbosef = {});

// The Win32 error code at the root of `err` (0 when the chain holds none): the driver library's
// texts differ between systems, so callers and tests compare codes, never messages.
uint32_t WindowsErrorCode(const base::Error& err);

class WintunLibrary;

class NativeTun final : public Device {
 public:
  ~NativeTun() override;
  NativeTun(const NativeTun&) = delete;
  NativeTun& operator=(const NativeTun&) = delete;

  int BatchSize() override { return 1; }
  // Close sets the closing flag, wakes a Read asleep on the read-wait event, waits until no Read or
  // Write is in progress, ends the session, removes the adapter and closes the Events queue. When it
  // returns, no Read or Write touches the session again (later ones fail with ErrClosedFile()), the
  // adapter is gone from the system and Events reports closed. Idempotent: a concurrent or later
  // call returns once the first has finished. Always succeeds.
  base::Error Close() override;
  EventQueue& Events() override { return events_; }
  base::Result<int> MTU() override { return {forcedMTU_, {}}; }
  base::Result<std::string> Name() override { return {name_, {}}; }
  // One packet into buffers[0] from `offset`. A packet longer than the room after `offset` is never
  // delivered cut short: it is dropped, counted in DroppedOversize and logged, and Read waits on.
  // Errors: ErrClosedFile() (closing, or the adapter going away), "Send ring corrupt", "Read failed: %w".
  base::Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override;
  // Each buffer from `offset` as one packet. A full send ring drops the packet, and it still counts
  // as written. Errors: ErrClosedFile() (closing, or the adapter going away), "Write failed: %w".
  base::Result<int> Write(std::span<const std::span<uint8_t>> buffers, int offset) override;

  // Packets Read dropped for being longer than the caller's room.
  uint64_t DroppedOversize() const { return droppedOversize_.load(); }

 private:
  friend base::Result<std::unique_ptr<Device>> CreateTUNFromLibrary(std::string_view, std::string_view,
                                                                    const AdapterGUID*, int, VerboseLog);
  NativeTun(WintunLibrary& lib, void* adapter, std::string name, int mtu, VerboseLog verbosef);

  WintunLibrary& lib_;
  void* wt_;  // the adapter handle, owned; null once closed
  std::string name_;
  rateJuggler rate_;
  void* session_ = nullptr;
  void* readWait_ = nullptr;  // owned by the session
  EventQueue events_;
  base::WaitGroup running_;
  base::Once closeOnce_;
  std::atomic<bool> close_{false};
  int forcedMTU_;
  VerboseLog verbosef_;
  std::atomic<uint64_t> droppedOversize_{0};
};

}  // namespace tun

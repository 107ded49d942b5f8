// The Windows TUN device: a Wintun adapter (wintun.dll, the driver vendor's library, loaded at run
// time) with one packet session; a Read takes what the receive ring holds, up to its batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// around "Unable to load library: %w"), any function the device uses missing from it ("Error
// getting %v address: %w", before an adapter is made) or the adapter's own failure; "Error
// starting session: %w" (the adapter is removed again).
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

  // As the Linux device: a burst costs one wake-up and the device one hand-off.
  static constexpr int kBatchSize = 128;

  int BatchSize() override { return kBatchSize; }
  // Close sets the closing flag, wakes a Read or WaitReadable asleep, waits until no Read, Write or
  // WaitReadable is in progress, ends the session, removes the adapter and closes the Events queue.
  // When it returns, no call touches the session again (later ones fail with ErrClosedFile()), the
  // adapter is gone from the system, ReadyHandle stays signalled and Events reports closed.
  // Idempotent: a concurrent or later call returns once the first has finished. Always succeeds.
  base::Error Close() override;
  EventQueue& Events() override { return events_; }
  base::Result<int> MTU() override { return {forcedMTU_, {}}; }
  base::Result<std::string> Name() override { return {name_, {}}; }
  // Waits for a packet, then takes every packet already in the ring, up to buffers.size(), packet i
  // into buffers[i] from `offset`; never waits for more once it has one. A packet longer than the
  // room after `offset` is never delivered cut short: it is dropped, counted in DroppedOversize and
  // logged, and the next one takes its slot. Close during a read: what was taken is returned, or
  // ErrClosedFile() when nothing was. A failure of the ring after some packets were taken returns
  // those, and every later read returns the failure (a caller that ignores a failed ReadQueued must
  // not swallow it before the TUN reader sees it).
  // Errors: ErrClosedFile() (closing, or the adapter going away), "Send ring corrupt", "Read failed: %w".
  base::Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override;
  // Each buffer from `offset` as one packet. A full send ring drops the packet, and it still counts
  // as written. Errors: ErrClosedFile() (closing, or the adapter going away), "Write failed: %w".
  base::Result<int> Write(std::span<const std::span<uint8_t>> buffers, int offset) override;

  // The split read. ReadyHandle is the session's read-wait event (a handle of the device's own to
  // it, so it outlives the session until the device is destroyed): signalled when a packet arrives
  // or a read left some in the ring, unsignalled after a read found the ring empty; signalled for
  // good once Close has begun.
  bool SplitsRead() const override { return true; }
  intptr_t ReadyHandle() const override { return reinterpret_cast<intptr_t>(readWait_); }
  // Returns once the ready handle is signalled (polling it first when the adapter is busy, as Read
  // polls the ring); ErrClosedFile() once Close has begun.
  base::Error WaitReadable() override;
  // As Read, but 0 at once when the ring is empty.
  base::Result<int> ReadQueued(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                               int offset) override;

  // Packets Read dropped for being longer than the caller's room.
  uint64_t DroppedOversize() const { return droppedOversize_.load(); }

 private:
  friend base::Result<std::unique_ptr<Device>> CreateTUNFromLibrary(std::string_view, std::string_view,
                                                                    const AdapterGUID*, int, VerboseLog);
  NativeTun(WintunLibrary& lib, void* adapter, std::string name, int mtu, VerboseLog verbosef);

  base::Result<int> read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset, bool wait);
  // One pass over the ring: takes what waits into buffers[0..n). Returns how many slots were filled
  // and, with none filled, the error; `empty` says the ring was found empty.
  base::Result<int> drain(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, size_t n,
                          size_t offset, bool& empty);

  WintunLibrary& lib_;
  void* wt_;  // the adapter handle, owned; null once closed
  std::string name_;
  rateJuggler rate_;
  void* session_ = nullptr;
  // A duplicate of the session's read-wait event (the session's own handle goes with the session);
  // closed by the destructor.
  void* readWait_ = nullptr;
  void* closing_ = nullptr;  // manual-reset event set by Close: a wait never misses it, whoever resets readWait_
  EventQueue events_;
  base::WaitGroup running_;
  base::Once closeOnce_;
  std::atomic<bool> close_{false};
  int forcedMTU_;
  VerboseLog verbosef_;
  std::atomic<uint64_t> droppedOversize_{0};
  std::mutex rxMu_;    // one pass over the receive ring at a time
  base::Error failed_;  // under rxMu_: a ring failure found after packets were taken, for every later read
};

}  // namespace tun

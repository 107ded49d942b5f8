// MemTun: an in-memory TUN device. Tests inject packets the device will read and collect the
// packets the device writes, so whole devices run in one process without an adapter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/readyset.h"
#include "tun/tun.h"

namespace fakes {

class MemTun final : public tun::Device {
 public:
  explicit MemTun(std::string name = "osk-mem0", int mtu = 1420);
  ~MemTun() override;

  // --- tun::Device ---
  int BatchSize() override;
  // Idempotent. When it returns, blocked and later Read/Write calls return tun::ErrClosedFile(),
  // Inject/SendEvent fail and the Events queue is closed (events already queued still drain).
  base::Error Close() override;
  tun::EventQueue& Events() override { return events_; }
  base::Result<int> MTU() override;
  base::Result<std::string> Name() override;
  // Blocks for one packet (or a queued error, or Close), then takes more that are already
  // queued, up to buffers.size(). A packet longer than the room after `offset` is truncated
  // to it (and counted in Truncated()). Copies the packets; the caller keeps its buffers.
  base::Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override;
  // Reads split into their wait and their read; the ready handle is readable while a packet
  // or an error is queued (where handles are supported).
  bool SplitsRead() const override { return true; }
  base::Error WaitReadable() override;
  base::Result<int> ReadQueued(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override;
  intptr_t ReadyHandle() const override { return ready_.Handle(); }
  // As Read or ReadQueued; a packet injected with a pending checksum keeps it pending here (the
  // other reads complete it).
  base::Result<int> ReadPending(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                                std::span<tun::PendingChecksum> pending, int offset, bool wait) override;
  // Copies buffers[i][offset:] as one packet each.
  base::Result<int> Write(std::span<const std::span<uint8_t>> buffers, int offset) override;
  // As Write; the flags are kept beside the packets (CheckedFlags).
  base::Result<int> WriteChecked(std::span<const std::span<uint8_t>> buffers, std::span<const uint8_t> checked,
                                 int offset) override;

  // --- test side ---
  // Queues a packet for Read (copied). False once closed.
  bool Inject(std::span<const uint8_t> packet);
  // Queues a packet whose transport checksum is left pending (its field holding the
  // pseudo-header sum), as a TUN device with offloads hands out split segments.
  bool InjectPending(std::span<const uint8_t> packet, tun::PendingChecksum checksum);
  // Queues an error that the Read reaching it returns (packets before it are read first).
  bool InjectReadError(base::Error err);
  // While set, every Read (blocked ones too) returns `err`; an empty error clears it.
  void SetReadError(base::Error err);
  // While set, Write returns `err` having written nothing.
  void SetWriteError(base::Error err);
  // Blocks while the Events queue is full; false once closed.
  bool SendEvent(tun::Event ev);
  void SetMTU(int mtu);
  // While set, MTU() returns it (and 0).
  void SetMTUError(base::Error err);
  void SetNameError(base::Error err);
  void SetBatchSize(int n);
  // Called for every written packet, on the writer's thread, before it is stored.
  void SetWriteHook(std::function<void(std::span<const uint8_t>)> hook);
  // Storing written packets can be turned off for long runs (the counters still count).
  void KeepWritten(bool keep);

  // Copies of every packet written so far, in write order.
  std::vector<std::vector<uint8_t>> Written() const;
  // For every packet written so far with WriteChecked, in write order: its checked flag.
  std::vector<uint8_t> CheckedFlags() const;
  // Removes and returns what was written so far.
  std::vector<std::vector<uint8_t>> TakeWritten();
  // True once at least `n` packets were written in all (counting taken ones), false on timeout.
  bool WaitWritten(size_t n, std::chrono::nanoseconds timeout) const;
  // True once every injected packet has been read, false on timeout.
  bool WaitDrained(std::chrono::nanoseconds timeout) const;
  bool IsClosed() const;

  uint64_t PacketsRead() const { return read_.load(); }
  // Calls of Read, ReadQueued and ReadPending, those that found nothing too.
  uint64_t ReadCalls() const { return read_calls_.load(); }
  // The thread of the last Read or ReadQueued that took a packet.
  std::thread::id LastReader() const;
  uint64_t PacketsWritten() const { return written_count_.load(); }
  uint64_t Truncated() const { return truncated_.load(); }
  size_t Pending() const;

 private:
  struct Item {
    std::vector<uint8_t> packet;
    base::Error err;  // set: this item is an error for Read
    tun::PendingChecksum checksum;
  };

  base::Result<int> read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset, bool wait,
                         std::span<tun::PendingChecksum> pending = {});
  void syncReady();  // with mu_ held: the ready handle follows the inbox
  base::Result<int> write(std::span<const std::span<uint8_t>> buffers, const std::span<const uint8_t>* checked,
                          int offset);

  base::ReadyEvent ready_;
  mutable std::mutex mu_;
  mutable std::condition_variable readable_;  // Read waits: item, read error or close
  mutable std::condition_variable changed_;   // WaitWritten / WaitDrained
  std::deque<Item> inbox_;
  std::vector<std::vector<uint8_t>> written_;
  std::vector<uint8_t> checked_;
  std::function<void(std::span<const uint8_t>)> write_hook_;
  base::Error read_err_, write_err_, mtu_err_, name_err_;
  std::string name_;
  int mtu_;
  int batch_ = 1;
  bool keep_written_ = true;
  bool closed_ = false;
  tun::EventQueue events_{64};
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> read_calls_{0};
  std::thread::id last_reader_;  // under mu_
  std::atomic<uint64_t> written_count_{0};
  std::atomic<uint64_t> truncated_{0};
};

// A TUN device with several read queues, each a MemTun of its own: At(i) is queue i (inject there
// what the device is to read from it; what the device writes on it is kept there). Everything
// else is queue 0's; Close closes every queue.
class MemTunQueues final : public tun::Device {
 public:
  explicit MemTunQueues(int queues, std::string name = "osk-mq0", int mtu = 1420);
  MemTun& At(int i) { return *queues_.at(static_cast<size_t>(i)); }
  void SetBatchSize(int n);

  int Queues() const override { return static_cast<int>(queues_.size()); }
  tun::Device& Queue(int i) override;
  int BatchSize() override { return At(0).BatchSize(); }
  base::Error Close() override;
  tun::EventQueue& Events() override { return At(0).Events(); }
  base::Result<int> MTU() override { return At(0).MTU(); }
  base::Result<std::string> Name() override { return At(0).Name(); }
  base::Result<int> Read(std::span<const std::span<uint8_t>> b, std::span<int> s, int off) override {
    return At(0).Read(b, s, off);
  }
  base::Result<int> Write(std::span<const std::span<uint8_t>> b, int off) override { return At(0).Write(b, off); }
  base::Result<int> WriteChecked(std::span<const std::span<uint8_t>> b, std::span<const uint8_t> c,
                                 int off) override {
    return At(0).WriteChecked(b, c, off);
  }
  bool SplitsRead() const override { return true; }
  intptr_t ReadyHandle() const override { return queues_[0]->ReadyHandle(); }
  base::Error WaitReadable() override { return At(0).WaitReadable(); }
  base::Result<int> ReadQueued(std::span<const std::span<uint8_t>> b, std::span<int> s, int off) override {
    return At(0).ReadQueued(b, s, off);
  }
  base::Result<int> ReadPending(std::span<const std::span<uint8_t>> b, std::span<int> s,
                                std::span<tun::PendingChecksum> p, int off, bool wait) override {
    return At(0).ReadPending(b, s, p, off, wait);
  }

 private:
  std::vector<std::shared_ptr<MemTun>> queues_;
};

// A TUN device that forwards to a shared one, for owners that insist on a unique_ptr while the
// test keeps its own handle.
std::unique_ptr<tun::Device> Share(std::shared_ptr<tun::Device> dev);

}  // namespace fakes

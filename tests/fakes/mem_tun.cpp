#include "mem_tun.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/readyset.h"

namespace fakes {

MemTun::MemTun(std::string name, int mtu) : name_(std::move(name)), mtu_(mtu) {}

MemTun::~MemTun() { Close(); }

int MemTun::BatchSize() {
  std::lock_guard lk(mu_);
  return batch_;
}

// Unread packets are discarded, so a blocked WaitDrained also returns true. Setting closed_ and
// notifying under mu_ means a waiter cannot miss the change between its check and its sleep.
base::Error MemTun::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    inbox_.clear();
    ready_.Clear();
    readable_.notify_all();
    changed_.notify_all();
  }
  // Outside mu_, like the Push in SendEvent: the event queue is not part of the state mu_ guards.
  events_.Close();
  return {};
}

base::Result<int> MemTun::MTU() {
  std::lock_guard lk(mu_);
  if (mtu_err_) return {0, mtu_err_};
  return {mtu_, {}};
}

base::Result<std::string> MemTun::Name() {
  std::lock_guard lk(mu_);
  if (name_err_) return {{}, name_err_};
  return {name_, {}};
}

base::Result<int> MemTun::Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) {
  return read(buffers, sizes, offset, true);
}

base::Result<int> MemTun::ReadQueued(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) {
  return read(buffers, sizes, offset, false);
}

// A sticky read error counts as readable and gives success here; the ReadQueued that follows
// reports it. Nothing is reserved for the caller, so if another reader takes the packet first,
// that ReadQueued returns 0 packets and no error.
base::Error MemTun::WaitReadable() {
  std::unique_lock lk(mu_);
  readable_.wait(lk, [&] { return closed_ || read_err_ || !inbox_.empty(); });
  if (closed_) return tun::ErrClosedFile();
  return {};
}

// Recomputes the handle from the current state instead of toggling it, so extra calls do no harm.
void MemTun::syncReady() {
  if (read_err_ || !inbox_.empty()) {
    ready_.Set();
  } else {
    ready_.Clear();
  }
}

// The size check also guarantees that pending is non-empty whenever buffers is, which matters
// because read takes an empty pending as the request to complete checksums.
base::Result<int> MemTun::ReadPending(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                                      std::span<tun::PendingChecksum> pending, int offset, bool wait) {
  if (pending.size() < buffers.size()) return {0, base::Error::New("memtun: no room for pending checksums")};
  return read(buffers, sizes, offset, wait, pending);
}

base::Result<int> MemTun::read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset,
                               bool wait, std::span<tun::PendingChecksum> pending) {
  if (buffers.empty() || sizes.size() < buffers.size()) return {0, base::Error::New("memtun: no room for packets")};
  ++read_calls_;
  std::unique_lock lk(mu_);
  struct resync {
    MemTun& t;
    ~resync() { t.syncReady(); }
  } sync{*this};
  if (!wait && !closed_ && !read_err_ && inbox_.empty()) return {0, {}};
  readable_.wait(lk, [&] { return closed_ || read_err_ || !inbox_.empty(); });
  if (closed_) return {0, tun::ErrClosedFile()};
  if (read_err_) return {0, read_err_};
  int n = 0;
  while (n < static_cast<int>(buffers.size()) && !inbox_.empty()) {
    Item& item = inbox_.front();
    if (item.err) {
      if (n > 0) break;  // hand over the packets first; the error comes with the next Read
      base::Error err = item.err;
      inbox_.pop_front();
      changed_.notify_all();
      return {0, err};
    }
    std::span<uint8_t> buf = buffers[n];
    if (offset < 0 || static_cast<size_t>(offset) > buf.size()) {
      return {n, base::Errorf("memtun: offset %d beyond a %d-byte buffer", offset, buf.size())};
    }
    const size_t room = buf.size() - static_cast<size_t>(offset);
    const size_t len = std::min(room, item.packet.size());
    if (len < item.packet.size()) ++truncated_;
    if (len) std::memcpy(buf.data() + offset, item.packet.data(), len);
    const std::span<uint8_t> got = buf.subspan(static_cast<size_t>(offset), len);
    if (pending.empty()) {
      tun::CompleteChecksum(got, item.checksum);
    } else {
      pending[static_cast<size_t>(n)] = item.checksum;
    }
    sizes[n] = static_cast<int>(len);
    ++n;
    inbox_.pop_front();
  }
  read_ += static_cast<uint64_t>(n);
  if (n > 0) last_reader_ = std::this_thread::get_id();
  changed_.notify_all();
  return {n, {}};
}

std::thread::id MemTun::LastReader() const {
  std::lock_guard lk(mu_);
  return last_reader_;
}

base::Result<int> MemTun::Write(std::span<const std::span<uint8_t>> buffers, int offset) {
  return write(buffers, nullptr, offset);
}

// A null checked means a plain Write, which records no flags; WriteChecked passes a pointer even
// to an empty span, so each of its packets gets one.
base::Result<int> MemTun::write(std::span<const std::span<uint8_t>> buffers, const std::span<const uint8_t>* checked,
                                int offset) {
  std::function<void(std::span<const uint8_t>)> hook;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, tun::ErrClosedFile()};
    if (write_err_) return {0, write_err_};
    // Copied so that it can run without mu_: a hook may call back into this device without
    // deadlock. A hook replaced during a write takes effect from the next one.
    hook = write_hook_;
  }
  int n = 0;
  for (const auto& buf : buffers) {
    if (offset < 0 || static_cast<size_t>(offset) > buf.size()) {
      return {n, base::Errorf("memtun: offset %d beyond a %d-byte buffer", offset, buf.size())};
    }
    std::span<const uint8_t> packet = buf.subspan(static_cast<size_t>(offset));
    if (hook) hook(packet);
    std::lock_guard lk(mu_);
    // Checked again for each packet because mu_ was free while the hook ran, and Close may have
    // come in between. The count returned is of the packets already stored.
    if (closed_) return {n, tun::ErrClosedFile()};
    if (keep_written_) written_.emplace_back(packet.begin(), packet.end());
    // With the packet, so that a waiter woken by the count sees its flag too.
    if (checked) checked_.push_back(static_cast<size_t>(n) < checked->size() ? (*checked)[static_cast<size_t>(n)] : 0);
    ++written_count_;
    ++n;
    changed_.notify_all();
  }
  return {n, {}};
}

base::Result<int> MemTun::WriteChecked(std::span<const std::span<uint8_t>> buffers,
                                       std::span<const uint8_t> checked, int offset) {
  return write(buffers, &checked, offset);
}

std::vector<uint8_t> MemTun::CheckedFlags() const {
  std::lock_guard lk(mu_);
  return checked_;
}

bool MemTun::Inject(std::span<const uint8_t> packet) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  inbox_.push_back(Item{{packet.begin(), packet.end()}, {}, {}});
  syncReady();
  readable_.notify_all();
  return true;
}

bool MemTun::InjectPending(std::span<const uint8_t> packet, tun::PendingChecksum checksum) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  inbox_.push_back(Item{{packet.begin(), packet.end()}, {}, checksum});
  syncReady();
  readable_.notify_all();
  return true;
}

// An empty error is refused, since read tells error items from packets by err being set and would
// hand it out as an empty packet.
bool MemTun::InjectReadError(base::Error err) {
  if (!err) return false;
  std::lock_guard lk(mu_);
  if (closed_) return false;
  inbox_.push_back(Item{{}, std::move(err), {}});
  syncReady();
  readable_.notify_all();
  return true;
}

// Clearing also notifies, but a blocked read then finds its condition still false and goes back to
// sleep unless something is queued.
void MemTun::SetReadError(base::Error err) {
  std::lock_guard lk(mu_);
  read_err_ = std::move(err);
  syncReady();
  readable_.notify_all();
}

void MemTun::SetWriteError(base::Error err) {
  std::lock_guard lk(mu_);
  write_err_ = std::move(err);
}

// Takes no lock, so a sender blocked on a full queue does not hold up reads, writes or Close.
bool MemTun::SendEvent(tun::Event ev) { return events_.Push(ev); }

void MemTun::SetMTU(int mtu) {
  std::lock_guard lk(mu_);
  mtu_ = mtu;
}

void MemTun::SetMTUError(base::Error err) {
  std::lock_guard lk(mu_);
  mtu_err_ = std::move(err);
}

void MemTun::SetNameError(base::Error err) {
  std::lock_guard lk(mu_);
  name_err_ = std::move(err);
}

void MemTun::SetBatchSize(int n) {
  std::lock_guard lk(mu_);
  // Zero and negative sizes become 1.
  batch_ = std::max(1, n);
}

void MemTun::SetWriteHook(std::function<void(std::span<const uint8_t>)> hook) {
  std::lock_guard lk(mu_);
  write_hook_ = std::move(hook);
}

void MemTun::KeepWritten(bool keep) {
  std::lock_guard lk(mu_);
  keep_written_ = keep;
}

std::vector<std::vector<uint8_t>> MemTun::Written() const {
  std::lock_guard lk(mu_);
  return written_;
}

std::vector<std::vector<uint8_t>> MemTun::TakeWritten() {
  std::lock_guard lk(mu_);
  return std::exchange(written_, {});
}

// Compares with the running total, which TakeWritten does not reset: after taking 3 packets,
// waiting for 2 more means passing 5.
bool MemTun::WaitWritten(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return written_count_.load() >= n; });
}

bool MemTun::WaitDrained(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return inbox_.empty(); });
}

bool MemTun::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Counts queued errors as well as packets.
size_t MemTun::Pending() const {
  std::lock_guard lk(mu_);
  return inbox_.size();
}

}  // namespace fakes

namespace fakes {

MemTunQueues::MemTunQueues(int queues, std::string name, int mtu) {
  for (int i = 0; i < std::max(queues, 1); ++i) queues_.push_back(std::make_shared<MemTun>(name, mtu));
}

void MemTunQueues::SetBatchSize(int n) {
  for (auto& q : queues_) q->SetBatchSize(n);
}

tun::Device& MemTunQueues::Queue(int i) {
  if (i < 0 || static_cast<size_t>(i) >= queues_.size()) return *queues_[0];
  return *queues_[static_cast<size_t>(i)];
}

base::Error MemTunQueues::Close() {
  for (auto& q : queues_) (void)q->Close();
  return {};
}

namespace {

// Holds only a reference: destroying the wrapper does not close the device while the test still
// has its handle. ReadPending and WriteChecked are not forwarded, so through the wrapper they run
// the versions of tun::Device.
class SharedTun final : public tun::Device {
 public:
  explicit SharedTun(std::shared_ptr<tun::Device> d) : d_(std::move(d)) {}
  int BatchSize() override { return d_->BatchSize(); }
  base::Error Close() override { return d_->Close(); }
  tun::EventQueue& Events() override { return d_->Events(); }
  base::Result<int> MTU() override { return d_->MTU(); }
  base::Result<std::string> Name() override { return d_->Name(); }
  base::Result<int> Read(std::span<const std::span<uint8_t>> b, std::span<int> s, int off) override {
    return d_->Read(b, s, off);
  }
  base::Result<int> Write(std::span<const std::span<uint8_t>> b, int off) override { return d_->Write(b, off); }
  bool SplitsRead() const override { return d_->SplitsRead(); }
  intptr_t ReadyHandle() const override { return d_->ReadyHandle(); }
  base::Error WaitReadable() override { return d_->WaitReadable(); }
  base::Result<int> ReadQueued(std::span<const std::span<uint8_t>> b, std::span<int> s, int off) override {
    return d_->ReadQueued(b, s, off);
  }

 private:
  std::shared_ptr<tun::Device> d_;
};

}  // namespace

std::unique_ptr<tun::Device> Share(std::shared_ptr<tun::Device> dev) {
  return std::make_unique<SharedTun>(std::move(dev));
}

}  // namespace fakes

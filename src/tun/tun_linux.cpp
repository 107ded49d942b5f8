#if defined(__linux__)
#include "tun/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/syserror.h"
#include "base/threadname.h"
#include "base/wakeable_linux.h"
#include "tun/offload.h"

namespace tun {

namespace {

constexpr size_t kEventQueueCapacity = 10;
// Packets one Read or Write moves at most.
constexpr int kBatchSize = 128;

base::Error sysErr(std::string_view what, int e) { return base::SysErr(what, e); }

void copyName(ifreq& ifr, const std::string& name) {
  std::memset(ifr.ifr_name, 0, sizeof ifr.ifr_name);
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
}

// One descriptor of the interface: the device itself (its first queue, which also watches the
// link) or, with several queues, one of its other queues, which reads and writes alone and leaves
// everything else to the first.
class NativeTun final : public Device {
 public:
  NativeTun(int fd, int wake, int ctl, int nl, std::string name, int ifindex, bool up, int mtu, bool vnetHdr,
            bool offloads)
      : w_(fd, wake), ctl_(ctl), nl_(nl), name_(std::move(name)), ifindex_(ifindex), lastUp_(up),
        lastMTU_(mtu), mtu_(mtu), events_(kEventQueueCapacity), vnetHdr_(vnetHdr), coalesce_(offloads) {
    if (vnetHdr_) rx_.resize(kVirtioNetHdrLen + kMaxSuperPacket + 1);
    watcher_ = std::thread([this] { routineWatchLink(); });
  }
  // Another queue of `first`, on descriptor `fd`.
  NativeTun(NativeTun& first, int fd, int wake)
      : w_(fd, wake), ctl_(-1), nl_(-1), name_(first.name_), ifindex_(first.ifindex_), lastUp_(false), lastMTU_(0),
        mtu_(0), events_(1), vnetHdr_(first.vnetHdr_), coalesce_(first.coalesce_.load()), first_(&first) {
    if (vnetHdr_) rx_.resize(kVirtioNetHdrLen + kMaxSuperPacket + 1);
  }
  ~NativeTun() override {
    if (!first_) Close();
  }

  // Before the device is handed out.
  void AddQueue(std::unique_ptr<NativeTun> q) { others_.push_back(std::move(q)); }
  int Queues() const override { return static_cast<int>(others_.size()) + 1; }
  Device& Queue(int i) override {
    if (first_) return first_->Queue(i);
    if (i <= 0 || static_cast<size_t>(i) > others_.size()) return *this;
    return *others_[static_cast<size_t>(i - 1)];
  }

  int BatchSize() override { return kBatchSize; }
  EventQueue& Events() override { return first_ ? first_->Events() : events_; }

  base::Result<std::string> Name() override {
    if (first_) return first_->Name();
    std::lock_guard lk(mu_);
    if (!closed_) refreshNameLocked();
    return {name_, {}};
  }

  base::Result<int> MTU() override {
    if (first_) return first_->MTU();
    std::lock_guard lk(mu_);
    if (closed_ || deleted_) return {mtu_.load(), {}};
    refreshNameLocked();
    ifreq ifr{};
    copyName(ifr, name_);
    if (ioctl(ctl_, SIOCGIFMTU, &ifr) != 0) return {0, sysErr(base::Sprintf("get MTU of %s", name_), errno)};
    mtu_ = ifr.ifr_mtu;
    return {ifr.ifr_mtu, {}};
  }

  base::Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override {
    return readPackets(buffers, sizes, offset, true);
  }

  bool SplitsRead() const override { return true; }
  intptr_t ReadyHandle() const override { return w_.fd(); }

  base::Error WaitReadable() override {
    base::WakeableCall call(w_);
    if (!call || !call.Wait(POLLIN)) return closedOrDeleted();
    return {};
  }

  base::Result<int> ReadQueued(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                               int offset) override {
    return readPackets(buffers, sizes, offset, false);
  }

  // Split segments and packets the stack left a checksum to are handed out with it pending:
  // the caller completes it where the packet is touched anyway.
  base::Result<int> ReadPending(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                                std::span<PendingChecksum> pending, int offset, bool wait) override {
    for (PendingChecksum& p : pending) p = {};
    if (pending.size() < buffers.size()) pending = {};
    return readPackets(buffers, sizes, offset, wait, pending);
  }

  base::Result<int> WriteChecked(std::span<const std::span<uint8_t>> buffers, std::span<const uint8_t> checked,
                                 int offset) override {
    if (!vnetHdr_ || checked.size() < buffers.size()) return Write(buffers, offset);
    base::WakeableCall call(w_);
    if (!call) return {0, closedOrDeleted()};
    return writeCoalesced(call, buffers, offset, checked);
  }

  base::Result<int> Write(std::span<const std::span<uint8_t>> buffers, int offset) override {
    base::WakeableCall call(w_);
    if (!call) return {0, closedOrDeleted()};
    if (vnetHdr_) return writeCoalesced(call, buffers, offset, {});
    int written = 0;
    for (const auto& b : buffers) {
      if (offset < 0 || static_cast<size_t>(offset) > b.size()) {
        return {written, base::Errorf("write %s: offset %d outside the buffer", name_, offset)};
      }
      for (;;) {
        ssize_t n = write(call.fd(), b.data() + offset, b.size() - static_cast<size_t>(offset));
        if (n >= 0) break;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN && call.Wait(POLLOUT)) continue;
        if (e == EAGAIN) return {written, closedOrDeleted()};
        if (e == EBADFD) return {written, deletedErr()};
        return {written, base::Errorf("Write failed: %w", sysErr(base::Sprintf("write %s", name_), e))};
      }
      ++written;
    }
    return {written, {}};
  }

  // When it returns no Read or Write is inside the device, the link watcher has ended,
  // the Events queue is closed and the interface is gone. Idempotent; always succeeds.
  // Closing any queue closes the device, every queue with it.
  base::Error Close() override {
    if (first_) return first_->Close();
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    for (auto& q : others_) q->markClosed();
    w_.Drain();
    for (auto& q : others_) q->w_.Drain();
    // Closed first: the watcher may be waiting to put an event.
    events_.Close();
    if (watcher_.joinable()) watcher_.join();
    // Closing the last descriptor of a non-persistent TUN removes the interface.
    for (auto& q : others_) q->w_.Close();
    w_.Close();
    ::close(nl_);
    ::close(ctl_);
    return {};
  }

 private:
  // Read's loop; with `wait` false it returns 0 instead of waiting for the first packet. Pending:
  // empty (every checksum is completed here), or one slot per buffer.
  base::Result<int> readPackets(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset,
                                bool wait, std::span<PendingChecksum> pending = {}) {
    if (buffers.empty()) return {0, {}};
    for (const auto& b : buffers) {
      if (offset < 0 || static_cast<size_t>(offset) > b.size()) {
        return {0, base::Errorf("read %s: offset %d outside the buffer", name_, offset)};
      }
    }
    base::WakeableCall call(w_);
    if (!call) return {0, closedOrDeleted()};
    if (vnetHdr_) return readSegments(call, buffers, sizes, pending, static_cast<size_t>(offset), wait);
    // Waits only for the first packet; then takes what is already queued, up to the batch, so
    // a burst costs one wake-up and the device one hand-off.
    size_t filled = 0;
    while (filled < buffers.size()) {
      uint8_t* dst = buffers[filled].data() + offset;
      const size_t room = buffers[filled].size() - static_cast<size_t>(offset);
      // The extra byte tells a packet that fits from one that the kernel cut short.
      uint8_t probe;
      iovec iov[2] = {{dst, room}, {&probe, 1}};
      ssize_t n = readv(call.fd(), iov, 2);
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (filled > 0) break;  // what was read goes up; an error repeats on the next call
        if (e == EAGAIN) {
          if (!wait) return {0, {}};
          if (call.Wait(POLLIN)) continue;
          return {0, closedOrDeleted()};
        }
        return {0, readFailure(e)};
      }
      // Longer than the room (the MTU was raised past the buffers): a cut packet would go
      // out as if whole, so it is dropped.
      if (static_cast<size_t>(n) > room) continue;
      sizes[filled++] = static_cast<int>(n);
    }
    return {static_cast<int>(filled), {}};
  }


  // Read with a virtio-net header in front of each packet: a super-packet is split into
  // segments, and what does not fit this call's slots is handed out by the next call first.
  base::Result<int> readSegments(base::WakeableCall& call, std::span<const std::span<uint8_t>> buffers,
                                 std::span<int> sizes, std::span<PendingChecksum> pending, size_t offset, bool wait) {
    size_t filled = 0;
    auto emit = [&] {
      const std::span<const uint8_t> pkt(rx_.data() + kVirtioNetHdrLen, pendingLen_);
      while (pendingNext_ < pendingCount_ && filled < buffers.size()) {
        auto [n, err] = WriteSegment(pendingHdr_, pkt, pendingNext_++, buffers[filled].subspan(offset),
                                     pending.empty() ? nullptr : &pending[filled]);
        // A segment longer than the room (the MTU was raised past the buffers) is dropped.
        if (!err) sizes[filled++] = static_cast<int>(n);
      }
    };
    emit();
    while (filled < buffers.size()) {
      // Too few slots left for a whole super-packet of this shape: the batch ends here, and the
      // next read takes it into a fresh set of slots, rather than one copy into the read buffer
      // and another into the slots.
      if (filled > 0 && pendingNext_ >= pendingCount_ && inGso_ != 0 &&
          buffers.size() - filled < inPlaceSegments()) {
        break;
      }
      if (pendingNext_ >= pendingCount_ && inGso_ != 0 && buffers.size() - filled >= 2) {
        auto [placed, err] = readInPlace(call, buffers.subspan(filled), sizes.subspan(filled),
                                         pending.empty() ? pending : pending.subspan(filled), offset,
                                         wait && filled == 0);
        if (err) {
          if (filled > 0) break;
          return {0, err};
        }
        if (placed < 0) break;  // nothing more queued
        filled += static_cast<size_t>(placed);
        emit();
        continue;
      }
      ssize_t n = read(call.fd(), rx_.data(), rx_.size());
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (filled > 0) break;
        if (e == EAGAIN) {
          if (!wait) return {0, {}};
          if (call.Wait(POLLIN)) continue;
          return {0, closedOrDeleted()};
        }
        return {0, readFailure(e)};
      }
      const size_t got = static_cast<size_t>(n);
      if (got <= kVirtioNetHdrLen || got == rx_.size()) continue;
      pendingHdr_ = VirtioNetHdr::Decode(std::span<const uint8_t, kVirtioNetHdrLen>(rx_.data(), kVirtioNetHdrLen));
      pendingLen_ = got - kVirtioNetHdrLen;
      auto [count, err] = SegmentCount(pendingHdr_, std::span<const uint8_t>(rx_.data() + kVirtioNetHdrLen, pendingLen_));
      // The stack only hands over what its offloads allow; anything else is not ours to repair.
      if (err) continue;
      pendingCount_ = count;
      pendingNext_ = 0;
      guessShape(std::span<const uint8_t>(rx_.data() + kVirtioNetHdrLen, pendingLen_));
      emit();
    }
    return {static_cast<int>(filled), {}};
  }

  // Remembers the shape of a super-packet just read, so that the next one can be read in place.
  void guessShape(std::span<const uint8_t> pkt) {
    const uint8_t type = pendingHdr_.gsoType & static_cast<uint8_t>(~kVirtioNetHdrGSOECN);
    if (type == kVirtioNetHdrGSONone || pendingCount_ < 2) return;
    inHdr_ = SegmentHeaderLength(pendingHdr_, pkt);
    inGso_ = inHdr_ ? pendingHdr_.gsoSize : 0;
  }

  // While super-packets keep one shape (header length and segment size), one is read straight
  // into the slots: the first takes the headers and a segment, each next one a segment behind
  // room for the headers, which are then copied in front of each segment; a spill area behind
  // takes what goes beyond. A packet that is not segmented and fits the first slot is finished
  // there. Anything else is gathered into the read buffer and split from there as before
  // (placed 0). Placed -1: nothing queued and `wait` false.
  base::Result<int> readInPlace(base::WakeableCall& call, std::span<const std::span<uint8_t>> buffers,
                                std::span<int> sizes, std::span<PendingChecksum> pending, size_t offset, bool wait) {
    const size_t hdr = inHdr_, gso = inGso_;
    size_t k = std::min(buffers.size(), inPlaceSegments());
    for (size_t i = 0; i < k; ++i) {
      if (buffers[i].size() < offset + hdr + gso) {
        k = i;
        break;
      }
    }
    if (k < 2) {
      inGso_ = 0;
      return {0, {}};
    }
    uint8_t vh[kVirtioNetHdrLen];
    iovec iov[kInPlaceSlots + 2];
    iov[0] = {vh, sizeof vh};
    iov[1] = {buffers[0].data() + offset, hdr + gso};
    for (size_t i = 1; i < k; ++i) iov[i + 1] = {buffers[i].data() + offset + hdr, gso};
    uint8_t* spill = rx_.data() + kVirtioNetHdrLen;
    const size_t inSlots = hdr + k * gso;
    iov[k + 1] = {spill, rx_.size() - kVirtioNetHdrLen - inSlots};
    for (;;) {
      const ssize_t n = readv(call.fd(), iov, static_cast<int>(k + 2));
      if (n < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
          if (!wait) return {-1, {}};
          if (call.Wait(POLLIN)) continue;
          return {0, closedOrDeleted()};
        }
        return {0, readFailure(e)};
      }
      const size_t got = static_cast<size_t>(n);
      // As in a plain read: too short for a packet, or longer than any packet may be.
      if (got <= kVirtioNetHdrLen || got == rx_.size()) continue;
      const size_t len = got - kVirtioNetHdrLen;
      const VirtioNetHdr h = VirtioNetHdr::Decode(std::span<const uint8_t, kVirtioNetHdrLen>(vh, kVirtioNetHdrLen));
      const std::span<uint8_t> first = buffers[0].subspan(offset, std::min(len, hdr + gso));
      const uint8_t type = h.gsoType & static_cast<uint8_t>(~kVirtioNetHdrGSOECN);
      if (type == kVirtioNetHdrGSONone && len <= hdr + gso) {
        auto [count, err] = SegmentCount(h, first);
        if (err) return {0, {}};
        if ((h.flags & kVirtioNetHdrFNeedsCsum) && !pending.empty() && h.csumStart != 0) {
          pending[0] = {h.csumStart, h.csumOffset};
        } else if (h.flags & kVirtioNetHdrFNeedsCsum) {
          // The field holds the pseudo-header sum; the sum over the rest completes it.
          const size_t at = size_t{h.csumStart} + h.csumOffset;
          const auto sum = static_cast<uint16_t>(~ChecksumFold(first.subspan(h.csumStart)));
          first[at] = static_cast<uint8_t>(sum >> 8);
          first[at + 1] = static_cast<uint8_t>(sum);
        }
        sizes[0] = static_cast<int>(len);
        return {1, {}};
      }
      const size_t count = len > hdr ? (len - hdr + gso - 1) / gso : 0;
      if ((type == kVirtioNetHdrGSOTCPv4 || type == kVirtioNetHdrGSOTCPv6) && h.gsoSize == gso && len <= inSlots &&
          count >= 2 &&
          SegmentHeaderLength(h, first) == hdr) {
        // The headers as read, before the first segment's are rewritten in place.
        uint8_t headers[120];
        if (hdr > sizeof headers) return {0, {}};
        std::memcpy(headers, first.data(), hdr);
        for (size_t i = 0; i < count; ++i) {
          const size_t seg = std::min(gso, len - hdr - i * gso);
          sizes[i] = static_cast<int>(FinishSegmentInPlace(std::span<const uint8_t>(headers, hdr), i, count, gso, seg,
                                                            buffers[i].subspan(offset),
                                                            pending.empty() ? nullptr : &pending[i]));
        }
        return {static_cast<int>(count), {}};
      }
      // Another shape: the pieces go back together in the read buffer, the spilled part first
      // (it moves forward, to behind where the slots' parts go).
      if (len > inSlots) std::memmove(spill + inSlots, spill, len - inSlots);
      std::memcpy(spill, first.data(), first.size());
      for (size_t i = 1; i < k && hdr + i * gso < len; ++i) {
        std::memcpy(spill + hdr + i * gso, buffers[i].data() + offset + hdr, std::min(gso, len - hdr - i * gso));
      }
      std::memcpy(rx_.data(), vh, sizeof vh);
      pendingHdr_ = h;
      pendingLen_ = len;
      pendingNext_ = 0;
      pendingCount_ = 0;
      auto [segments, err] = SegmentCount(pendingHdr_, std::span<const uint8_t>(spill, len));
      inGso_ = 0;
      if (err) return {0, {}};
      pendingCount_ = segments;
      guessShape(std::span<const uint8_t>(spill, len));
      return {0, {}};
    }
  }

  // Write with a virtio-net header: in-order TCP segments of a flow go down as one super-packet,
  // straight from their buffers; everything else one packet per write.
  base::Result<int> writeCoalesced(base::WakeableCall& call, std::span<const std::span<uint8_t>> buffers,
                                   int offset, std::span<const uint8_t> checked) {
    thread_local Coalescer planner;
    thread_local std::vector<std::span<uint8_t>> pkts;
    thread_local std::vector<iovec> iov;
    pkts.clear();
    for (const auto& b : buffers) {
      if (offset < 0 || static_cast<size_t>(offset) > b.size()) {
        return {0, base::Errorf("write %s: offset %d outside the buffer", name_, offset)};
      }
      pkts.push_back(b.subspan(static_cast<size_t>(offset)));
    }
    const bool coalesce = coalesce_.load(std::memory_order_relaxed);
    if (coalesce) planner.Plan(pkts, checked);
    const size_t groups = coalesce ? planner.groups().size() : pkts.size();
    int written = 0;
    for (size_t g = 0; g < groups; ++g) {
      uint8_t hdr[kVirtioNetHdrLen];
      VirtioNetHdr h;
      size_t first = g, count = 1;
      if (coalesce) {
        const WriteGroup& wg = planner.groups()[g];
        h = wg.hdr;
        first = planner.members()[wg.memberStart];
        count = wg.count;
      }
      h.Encode(std::span<uint8_t, kVirtioNetHdrLen>(hdr, kVirtioNetHdrLen));
      iov.clear();
      iov.push_back({hdr, sizeof hdr});
      iov.push_back({pkts[first].data(), pkts[first].size()});
      for (size_t k = 1; k < count; ++k) {
        const size_t i = planner.members()[planner.groups()[g].memberStart + k];
        const size_t skip = planner.headerLength(i);
        iov.push_back({pkts[i].data() + skip, pkts[i].size() - skip});
      }
      for (;;) {
        ssize_t n = writev(call.fd(), iov.data(), static_cast<int>(iov.size()));
        if (n >= 0) break;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN && call.Wait(POLLOUT)) continue;
        if (e == EAGAIN) return {written, closedOrDeleted()};
        if (e == EBADFD) return {written, deletedErr()};
        // A kernel that refuses a super-packet gets single packets from now on.
        if (e == EINVAL && count > 1) coalesce_.store(false, std::memory_order_relaxed);
        return {written, base::Errorf("Write failed: %w", sysErr(base::Sprintf("write %s", name_), e))};
      }
      written += static_cast<int>(count);
    }
    return {written, {}};
  }

  base::Error deletedErr() const { return base::Errorf("interface %s was deleted", name_); }
  // A read that failed for good (not interrupted, not merely empty).
  base::Error readFailure(int e) const {
    if (e == EBADFD) return deletedErr();
    return base::Errorf("Read failed: %w", sysErr(base::Sprintf("read %s", name_), e));
  }
  base::Error closedOrDeleted() {
    std::lock_guard lk(mu_);
    if (deleted_ && !closed_) return deletedErr();
    return ErrClosedFile();
  }
  // Renames from outside keep the index; names follow them.
  void refreshNameLocked() {
    if (deleted_) return;
    ifreq ifr{};
    ifr.ifr_ifindex = ifindex_;
    if (ioctl(ctl_, SIOCGIFNAME, &ifr) == 0) name_.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  }

  void emit(bool up, int mtu) {
    Event ev = 0;
    mtu_ = mtu;
    if (mtu != lastMTU_) ev |= EventMTUChanged;
    lastMTU_ = mtu;
    if (up != lastUp_) ev |= up ? EventRequestUp : EventRequestDown;
    lastUp_ = up;
    // Blocks while the device is not reading events; Close ends the wait.
    if (ev) events_.Push(ev);
  }

  // Netlink dropped messages: ask the interface directly for what may have been missed.
  void resync() {
    ifreq ifr{};
    std::string name;
    {
      std::lock_guard lk(mu_);
      refreshNameLocked();
      name = name_;
    }
    copyName(ifr, name);
    if (ioctl(ctl_, SIOCGIFFLAGS, &ifr) != 0) {
      if (errno == ENODEV) markDeleted();
      return;
    }
    bool up = ifr.ifr_flags & IFF_UP;
    copyName(ifr, name);
    if (ioctl(ctl_, SIOCGIFMTU, &ifr) != 0) return;
    emit(up, ifr.ifr_mtu);
  }

  // Every Read and Write from now on fails with the deleted error; Close still releases.
  void markDeleted() {
    {
      std::lock_guard lk(mu_);
      deleted_ = true;
    }
    w_.Shut();
    for (auto& q : others_) q->markDeleted();
  }
  void markClosed() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

  // Turns link messages about our interface into events; ends on Close or when the
  // interface is deleted (then the device is closed for its users).
  void routineWatchLink() {
    base::SetThreadName("osk-tun-link");
    alignas(nlmsghdr) uint8_t buf[16384];
    for (;;) {
      if (!w_.WaitOther(nl_, POLLIN)) break;
      ssize_t n = recv(nl_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ENOBUFS) resync();
        if (deleted_) break;
        continue;
      }
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        if (ifi->ifi_index != ifindex_) continue;
        if (h->nlmsg_type == RTM_DELLINK) {
          markDeleted();
          break;
        }
        int mtu = lastMTU_;
        int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
          if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t v;
            std::memcpy(&v, RTA_DATA(a), sizeof v);
            mtu = static_cast<int>(v);
          }
        }
        emit(ifi->ifi_flags & IFF_UP, mtu);
      }
      if (deleted_) break;
    }
    // Deleted from outside: nothing more will come.
    if (deleted_) events_.Close();
  }

  base::Wakeable w_;
  const int ctl_;
  const int nl_;
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<bool> deleted_{false};
  std::string name_;
  const int ifindex_;
  bool lastUp_;   // watcher thread only
  int lastMTU_;   // watcher thread only
  std::atomic<int> mtu_;  // last known; what MTU reports once the interface is gone
  EventQueue events_;
  std::thread watcher_;
  const bool vnetHdr_;             // every packet carries a virtio-net header
  std::atomic<bool> coalesce_;     // writes may carry TCP super-packets
  // The reader's scratch (Read runs on one thread): the last packet read and how far it was handed out.
  std::vector<uint8_t> rx_;
  VirtioNetHdr pendingHdr_;
  size_t pendingLen_ = 0;
  size_t pendingCount_ = 0;
  size_t pendingNext_ = 0;
  // The shape of the last super-packet read (headers and segment size); 0: none to go by.
  size_t inHdr_ = 0;
  size_t inGso_ = 0;
  // The most segments of the guessed shape one read in place can take (inGso_ set).
  size_t inPlaceSegments() const { return std::min(kInPlaceSlots, (kMaxSuperPacket - inHdr_) / inGso_); }
  // Slots one super-packet may fill in place.
  static constexpr size_t kInPlaceSlots = 64;
  NativeTun* const first_ = nullptr;             // set on the other queues
  std::vector<std::unique_ptr<NativeTun>> others_;  // on the first: the other queues
};

// Attaches one more queue to the multi-queue interface `name`; null when the kernel refuses.
std::unique_ptr<NativeTun> openQueue(NativeTun& first, const std::string& name, short flags, bool tso) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  ifreq ifr{};
  copyName(ifr, name);
  ifr.ifr_flags = flags;
  bool ok = ioctl(fd, TUNSETIFF, &ifr) == 0;
  if (ok && (flags & IFF_VNET_HDR)) {
    int hdrLen = static_cast<int>(kVirtioNetHdrLen);
    ok = ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) == 0 &&
         (!tso || ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0);
  }
  const int wake = ok ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (wake < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<NativeTun>(first, fd, wake);
}

}  // namespace

base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, bool offloads, int queues) {
  if (mtu <= 0) mtu = kDefaultMTU;
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos) {
    return {nullptr, base::Errorf("Error creating interface: %w",
                                  base::Errorf("invalid interface name %q", std::string(name)))};
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return {nullptr, base::Errorf("Error creating interface: %w", sysErr("open /dev/net/tun", errno))};
  }
  int ctl = -1, nl = -1, wake = -1;
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Device>> {
    for (int d : {wake, nl, ctl, fd}) {
      if (d >= 0) ::close(d);
    }
    return {nullptr, std::move(err)};
  };
  ifreq ifr{};
  copyName(ifr, std::string(name));
  // With a virtio-net header per packet the stack may hand over TCP super-packets (split here)
  // and take them back (coalesced here): one system call and one pass through the stack for
  // many segments. A kernel without it gets plain packets.
  bool vnetHdr = offloads;
  // Several queues where the kernel has them; one where it refuses (then its answer decides).
  bool multi = queues > 1;
  int rc;
  for (;;) {
    copyName(ifr, std::string(name));
    ifr.ifr_flags =
        static_cast<short>(IFF_TUN | IFF_NO_PI | (vnetHdr ? IFF_VNET_HDR : 0) | (multi ? IFF_MULTI_QUEUE : 0));
    rc = ioctl(fd, TUNSETIFF, &ifr);
    if (rc == 0 || errno != EINVAL) break;
    if (multi) {
      multi = false;
    } else if (vnetHdr) {
      vnetHdr = false;
      multi = queues > 1;
    } else {
      break;
    }
  }
  if (rc != 0) {
    return fail(base::Errorf("Error creating interface: %w",
                             sysErr(base::Sprintf("create %s", std::string(name)), errno)));
  }
  bool tso = false;
  if (vnetHdr) {
    int hdrLen = static_cast<int>(kVirtioNetHdrLen);
    if (ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) != 0) return fail(sysErr("set virtio-net header size", errno));
    // Without TSO the header stays (it carries checksum hints) but nothing is coalesced.
    tso = ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  }
  const std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl < 0) return fail(sysErr("control socket", errno));
  copyName(ifr, actual);
  ifr.ifr_mtu = mtu;
  if (ioctl(ctl, SIOCSIFMTU, &ifr) != 0) return fail(sysErr(base::Sprintf("set MTU %d on %s", mtu, actual), errno));
  copyName(ifr, actual);
  if (ioctl(ctl, SIOCGIFINDEX, &ifr) != 0) return fail(sysErr(base::Sprintf("index of %s", actual), errno));
  const int ifindex = ifr.ifr_ifindex;

  nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl < 0) return fail(sysErr("netlink socket", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(sysErr("netlink bind", errno));
  // The state the watcher compares against is read after it subscribed, so no change is lost.
  copyName(ifr, actual);
  if (ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) return fail(sysErr(base::Sprintf("flags of %s", actual), errno));
  const bool up = ifr.ifr_flags & IFF_UP;
  copyName(ifr, actual);
  if (ioctl(ctl, SIOCGIFMTU, &ifr) != 0) return fail(sysErr(base::Sprintf("MTU of %s", actual), errno));
  const int liveMTU = ifr.ifr_mtu;
  wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(sysErr("eventfd", errno));
  auto dev = std::make_unique<NativeTun>(fd, wake, ctl, nl, actual, ifindex, up, liveMTU, vnetHdr, tso);
  for (int q = 1; multi && q < queues; ++q) {
    auto more = openQueue(*dev, actual,
                          static_cast<short>(IFF_TUN | IFF_NO_PI | (vnetHdr ? IFF_VNET_HDR : 0) | IFF_MULTI_QUEUE), tso);
    if (!more) break;  // fewer queues: what the kernel or the permissions allow
    dev->AddQueue(std::move(more));
  }
  return {std::move(dev), {}};
}

}  // namespace tun
#else
#error "tun_linux.cpp is built only on Linux"
#endif

// The device's obfuscation and timing settings as one value. The set operation builds a new
// profile from a copy of the current one and publishes it whole; the data path loads it once
// per batch, so a batch never sees half of a set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/headerprotection.h"
#include "device/obf.h"
#include "device/obf_framing.h"
#include "device/timer_timings.h"
#include "device/uintrange.h"

namespace device {

class WireProfileView;

// Never changed once published; a draft is a copy being built by one writer.
struct WireProfile {
  JunkSettings junk;
  HeaderRanges headers;      // starts at the single values 1, 3, 2, 4 (init, cookie, response, transport)
  PrefixPaddings paddings;   // random prefix lengths S1..S4; 0 at creation
  SignatureSlots ipackets;   // signature templates I1..I5
  HeaderProtection headerProtection;
  UintRange contentPaddingAddition;
  Timings timings;
  bool randomTrailers = false;
  bool disableCookies = false;
};

// Where the current profile is published. Load and Publish are safe from any thread; a
// profile is freed when the last reader holding it lets go. Load takes a lock: the per-batch
// paths hold a WireProfileView, which reads only the generation while nothing is published.
// (libstdc++'s std::atomic<std::shared_ptr> would do, but ThreadSanitizer reports its
// internal lock as a race.)
class WireProfileCell {
 public:
  WireProfileCell() : p_(std::make_shared<const WireProfile>()) {}
  WireProfileCell(const WireProfileCell&) = delete;
  WireProfileCell& operator=(const WireProfileCell&) = delete;

  std::shared_ptr<const WireProfile> Load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void Publish(std::shared_ptr<const WireProfile> p) {
    std::lock_guard lock(mu_);
    p_.swap(p);
    gen_.store(nextGeneration(), std::memory_order_release);
    // The old profile (now in p) goes after the lock, unless a reader still holds it.
  }
  // Moves on with every Publish; never the same for two cells, so one view may serve several.
  uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }

  // The calling thread's view, for paths that keep none of their own; valid until this thread
  // calls again. The views belong to the cell, one per thread that asked, and go with it: a
  // thread_local with a destructor crashes at thread exit in the static mingw-w64 runtime, so
  // the thread keeps only a plain note of its view.
  const WireProfile& ThreadView() const;

 private:
  WireProfileView* viewFor(std::thread::id thread) const;

  static uint64_t nextGeneration() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  mutable std::mutex mu_;
  std::shared_ptr<const WireProfile> p_;
  std::atomic<uint64_t> gen_{nextGeneration()};
  // Also never the same for two cells, so a thread's note cannot name a cell since destroyed.
  const uint64_t id_{nextGeneration()};
  mutable std::mutex viewsMu_;
  mutable std::vector<std::pair<std::thread::id, std::unique_ptr<WireProfileView>>> views_;
};

// One reader's hold on the profile (one thread, or callers serialised by a lock): Refresh
// costs one load of the generation while nothing was published, and takes the new profile
// when something was. The returned profile stays valid until the next Refresh or the view
// goes; the view keeps at most one old profile alive.
class WireProfileView {
 public:
  const WireProfile& Refresh(const WireProfileCell& cell) {
    // The generation is stored after the profile: a new generation finds at least its profile.
    const uint64_t g = cell.Generation();
    if (g != gen_ || !p_) {
      p_ = cell.Load();
      gen_ = g;
    }
    return *p_;
  }

 private:
  uint64_t gen_ = 0;
  std::shared_ptr<const WireProfile> p_;
};

inline WireProfileView* WireProfileCell::viewFor(std::thread::id thread) const {
  std::lock_guard lock(viewsMu_);
  for (const auto& [owner, view] : views_) {
    if (owner == thread) return view.get();  // an id reused after its thread ended: free to take
  }
  views_.emplace_back(thread, std::make_unique<WireProfileView>());
  return views_.back().second.get();
}

inline const WireProfile& WireProfileCell::ThreadView() const {
  struct note {
    uint64_t cell;
    WireProfileView* view;
  };
  static_assert(std::is_trivially_destructible_v<note>);
  thread_local note last{0, nullptr};
  if (last.cell != id_) last = {id_, viewFor(std::this_thread::get_id())};
  return last.view->Refresh(*this);
}

}  // namespace device

#pragma once
// The receive counter check of one session: a sliding bitmap of 2048 bits, of which the newest
// 1984 counters behind the highest seen are still accepted once each.
#include <array>
#include <cstdint>

namespace pelnira::wireguard {

// A counter at or beyond this is never valid (2^64 - 2^13 - 1).
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);

class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 2048;
  static constexpr uint64_t kWords = kBits / 64;
  // One word is always being recycled, so this much of the bitmap is usable.
  static constexpr uint64_t kSize = kBits - 64;

  enum class Verdict { fresh, out_of_window, duplicate };

  // Whether a counter could be accepted; cheap, so it runs before decryption.
  Verdict check(uint64_t counter) const {
    if (counter >= kRejectAfterMessages) return Verdict::out_of_window;
    if (!any_ || counter > last_) return Verdict::fresh;
    if (last_ - counter >= kSize) return Verdict::out_of_window;
    return ((bitmap_[(counter >> 6) % kWords] >> (counter & 63)) & 1) == 0 ? Verdict::fresh : Verdict::duplicate;
  }

  // Marks a counter as seen; only after the message authenticated.
  bool accept(uint64_t counter) {
    if (check(counter) != Verdict::fresh) return false;
    if (!any_) {
      any_ = true;
      last_ = counter;
    } else if (counter > last_) {
      const uint64_t cur = last_ >> 6;
      const uint64_t diff = (counter >> 6) - cur;
      const uint64_t n = diff < kWords ? diff : kWords;
      for (uint64_t i = 1; i <= n; ++i) bitmap_[(cur + i) % kWords] = 0;
      last_ = counter;
    }
    bitmap_[(counter >> 6) % kWords] |= uint64_t{1} << (counter & 63);
    ++accepted_;
    return true;
  }

  // Share of the counters up to the highest seen that never arrived (or arrived too late).
  float loss() const {
    if (!any_) return 0.0f;
    const double expected = static_cast<double>(last_) + 1.0;
    return static_cast<float>((expected - static_cast<double>(accepted_)) / expected);
  }

 private:
  std::array<uint64_t, kWords> bitmap_{};
  uint64_t last_ = 0;
  uint64_t accepted_ = 0;
  bool any_ = false;
};

}  // namespace pelnira::wireguard

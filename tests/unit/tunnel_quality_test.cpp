/*
 * Tests the tunnel quality sampler and its two JSON forms. compute_sample takes a wall-clock
 * stamp, a monotonic time, the WireGuard stats, the packet counters and a baseline. It updates the
 * baseline in place and returns a snapshot whose window holds the deltas since the last sample.
 * Downstream loss in the window is worked out from the packets received since a reference count
 * and the session's loss estimate, and it is dropped whenever the handshake changed or the
 * estimate can't be used. The record form keeps the fields in order; the telemetry form is a JSON
 * value with sorted keys and an optional serverId.
 */
#include <gtest/gtest.h>

#include <limits>

#include "framework/log.hpp"
#include "services/tunnel/quality.hpp"
#include "util/json.hpp"

using namespace pelnira::services::tunnel::quality;
using namespace std::chrono_literals;

namespace {

// loss is a fraction, so 0.25 means a quarter lost.
ProtocolStats stats(std::optional<std::chrono::nanoseconds> age, float loss, uint64_t tx = 0, uint64_t rx = 0,
                    std::optional<uint32_t> rtt = std::nullopt) {
  ProtocolStats s;
  s.time_since_last_handshake = age;
  s.estimated_loss = loss;
  s.tx_bytes = tx;
  s.rx_bytes = rx;
  s.estimated_rtt_ms = rtt;
  return s;
}

// Sets only pkts_in; every other counter stays at its default.
CounterValues pkts_in(uint64_t n) {
  CounterValues c;
  c.pkts_in = n;
  return c;
}

// A memory as left by a previous sample of the same session at age 10 s.
QualityBaseline previous(uint64_t pkts_in_now, uint64_t reference, double expected_missing, bool loss_valid = true) {
  // A monotonic time of 1,000,000 ms means each sample below at 1,015,000 gives a 15,000 ms
  // window.
  QualityBaseline b;
  b.present = true;
  b.had_handshake = true;
  b.hs_age_s = 10;
  b.loss_valid = loss_valid;
  b.expected_missing = expected_missing;
  b.monotonic_ms = 1'000'000;
  b.counters.pkts_in = pkts_in_now;
  b.pkts_in_at_reference = reference;
  return b;
}

}  // namespace

TEST(QualitySample, WindowLossCases) {
  struct Case {
    const char* name;
    QualityBaseline before;
    ProtocolStats now;
    uint64_t pkts_in_now;
    std::optional<uint64_t> missing;
    std::optional<float> window_pct;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  Case cases[] = {
      // 3000 since the reference at loss 0.25 -> 1000 expected; 100 more than before, of 400.
      {"same session, 100 missing of 400", previous(2700, 0, 900.0), stats(25s, 0.25f), 3000, 100, 25.0f},
      {"estimate fell", previous(2700, 0, 2000.0), stats(25s, 0.25f), 3000, 0, 0.0f},
      {"nothing received, nothing missing", previous(3000, 3000, 0.0), stats(25s, 0.25f), 3000, 0, 0.0f},
      {"new handshake: age dropped", previous(2700, 0, 900.0), stats(3s, 0.25f), 3000, std::nullopt, std::nullopt},
      {"age did not grow", previous(2700, 0, 900.0), stats(10s, 0.25f), 3000, std::nullopt, std::nullopt},
      {"no handshake now", previous(2700, 0, 900.0), stats(std::nullopt, 0.25f), 3000, std::nullopt, std::nullopt},
      {"previous loss invalid", previous(2700, 0, 900.0, false), stats(25s, 0.25f), 3000, std::nullopt, std::nullopt},
      {"loss of 1 is invalid", previous(2700, 0, 900.0), stats(25s, 1.0f), 3000, std::nullopt, std::nullopt},
      {"negative loss is invalid", previous(2700, 0, 900.0), stats(25s, -0.1f), 3000, std::nullopt, std::nullopt},
      {"saturates", previous(0, 0, 0.0), stats(25s, 0.99999f), max, max, 50.0f},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    QualityBaseline b = c.before;
    // The wall stamp and the monotonic time are the same here; the last test separates them.
    auto s = compute_sample(1'015'000, 1'015'000, c.now, pkts_in(c.pkts_in_now), b);
    ASSERT_TRUE(s.win.has_value());
    EXPECT_EQ(s.win->ms, 15'000u);
    EXPECT_EQ(s.win->down_missing_pkts, c.missing);
    EXPECT_EQ(s.win->down_loss_pct, c.window_pct);
    // The overall loss is just the session estimate times 100, whatever happens to the window.
    EXPECT_EQ(s.down_loss_pct, c.now.estimated_loss * 100.0f);
    EXPECT_EQ(s.sampled_at_ms, 1'015'000u);
    EXPECT_EQ(b.monotonic_ms, 1'015'000u);
    EXPECT_EQ(b.counters.pkts_in, c.pkts_in_now);
  }
}

TEST(QualitySample, ReferenceMovesWhenTheSessionChanges) {
  QualityBaseline b;
  // First sample: no window, reference at the current count, nothing expected yet.
  auto first = compute_sample(1000, 1000, stats(5s, 0.1f), pkts_in(500), b);
  EXPECT_FALSE(first.win.has_value());
  EXPECT_EQ(b.pkts_in_at_reference, 500u);
  EXPECT_EQ(b.expected_missing, 0.0);
  // Same session: counted from the reference, previous expected 0.
  auto second = compute_sample(16000, 16000, stats(20s, 0.1f), pkts_in(1400), b);
  ASSERT_TRUE(second.win.has_value());
  EXPECT_EQ(b.pkts_in_at_reference, 500u);
  EXPECT_EQ(second.win->down_missing_pkts, 100u);  // 900 * 0.1 / 0.9
  // A new handshake moves the reference and drops the loss figures of this window.
  auto third = compute_sample(31000, 31000, stats(2s, 0.1f), pkts_in(2000), b);
  EXPECT_EQ(b.pkts_in_at_reference, 2000u);
  EXPECT_EQ(b.expected_missing, 0.0);
  EXPECT_EQ(third.win->counters.pkts_in, 600u);
  EXPECT_FALSE(third.win->down_missing_pkts.has_value());
}

TEST(QualitySample, NoHandshakeEver) {
  QualityBaseline b;
  for (int i = 0; i < 3; ++i) {
    // The first pass has no window; the later ones have windows but never an age or a loss figure.
    auto s = compute_sample(1000 + 15000 * i, 1000 + 15000 * i, stats(std::nullopt, 0.2f), pkts_in(100 * i), b);
    EXPECT_FALSE(s.hs_age_s.has_value());
    if (s.win) {
      EXPECT_FALSE(s.win->down_missing_pkts.has_value());
      EXPECT_FALSE(s.win->down_loss_pct.has_value());
    }
  }
}

TEST(QualitySample, DeltasClampAndTheWindowIgnoresWallClockSteps) {
  QualityBaseline b;
  CounterValues c{10, 20, 30, 40, 50, 60, 70};
  compute_sample(50'000, 7'000, stats(5s, 0.0f, 1000, 2000), c, b);
  // Each counter moved down or up by one. Drops come out as 0, not as a wrapped value.
  CounterValues lower{9, 21, 29, 41, 49, 61, 69};
  // The wall clock was set back 10 s while 15 s passed: the stamp follows the wall clock, the
  // window's length the monotonic one (it used to wrap to about 1.8e19 ms).
  auto s = compute_sample(40'000, 22'000, stats(20s, 0.0f, 900, 2100), lower, b);
  ASSERT_TRUE(s.win.has_value());
  EXPECT_EQ(s.sampled_at_ms, 40'000u);
  const auto& w = *s.win;
  EXPECT_EQ(w.ms, 15'000u);
  EXPECT_EQ(w.counters, (CounterValues{0, 1, 0, 1, 0, 1, 0}));
  // tx fell from 1000 to 900, so it clamps to 0; rx grew from 2000 to 2100, for 100.
  EXPECT_EQ(w.tx_bytes, 0u);
  EXPECT_EQ(w.rx_bytes, 100u);
}

TEST(QualityJson, ShortestF32Forms) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{25.0f, "25.0"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {0.1f, "0.1"}, {12.5f, "12.5"},
               {1.0f / 3.0f, "0.33333334"}, {1e-5f, "0.00001"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {1.5e20f, "1.5e20"},
               {1234567.0f, "1234567.0"}, {3.4028235e38f, "3.4028235e38"}};
  for (auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
}

namespace {

QualitySnapshot sample_with_window() {
  QualitySnapshot s;
  s.sampled_at_ms = 1700000015000;
  s.hs_age_s = 25;
  s.hs_rtt_ms = 42;
  s.down_loss_pct = 0.1f;
  s.tx_bytes = 1000;
  s.rx_bytes = 2000;
  s.counters = CounterValues{1, 2, 3, 4, 5, 6, 7};
  QualityWindow w;
  w.ms = 15000;
  w.counters = CounterValues{11, 12, 13, 14, 15, 16, 17};
  w.tx_bytes = 18;
  w.rx_bytes = 19;
  w.down_missing_pkts = 100;
  w.down_loss_pct = 25.0f;
  s.win = w;
  return s;
}

}  // namespace

TEST(QualityJson, RecordFormInFieldOrder) {
  EXPECT_EQ(sample_with_window().to_json(),
            R"({"sampledAtMs":1700000015000,"hsAgeS":25,"hsRttMs":42,"downLossPct":0.1,"txBytes":1000,)"
            R"("rxBytes":2000,"pktsOut":1,"pktsIn":2,"chanDropsOut":3,"chanDropsIn":4,"decapErrs":5,)"
            R"("sendErrs":6,"wintunDropsIn":7,"win":{"ms":15000,"pktsOut":11,"pktsIn":12,"chanDropsOut":13,)"
            R"("chanDropsIn":14,"decapErrs":15,"sendErrs":16,"wintunDropsIn":17,"txBytes":18,"rxBytes":19,)"
            R"("downMissingPkts":100,"downLossPct":25.0}})");

  // With no handshake the ages are null, a NaN loss is written as null, and an absent window is
  // null.
  QualitySnapshot first;
  first.sampled_at_ms = 5;
  first.down_loss_pct = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(first.to_json(),
            R"({"sampledAtMs":5,"hsAgeS":null,"hsRttMs":null,"downLossPct":null,"txBytes":0,"rxBytes":0,)"
            R"("pktsOut":0,"pktsIn":0,"chanDropsOut":0,"chanDropsIn":0,"decapErrs":0,"sendErrs":0,)"
            R"("wintunDropsIn":0,"win":null})");
}

TEST(QualityJson, TelemetryFormSortedWithServerId) {
  auto v = snapshot_json(sample_with_window(), std::string("srv-1"));
  // Keys come out sorted. The float 0.1 widens to a double here and prints as 0.10000000149011612,
  // while the record form prints 0.1.
  EXPECT_EQ(pelnira::util::to_text(v),
            R"({"chanDropsIn":4,"chanDropsOut":3,"decapErrs":5,"downLossPct":0.10000000149011612,"hsAgeS":25,)"
            R"("hsRttMs":42,"pktsIn":2,"pktsOut":1,"rxBytes":2000,"sampledAtMs":1700000015000,"sendErrs":6,)"
            R"("serverId":"srv-1","txBytes":1000,"win":{"chanDropsIn":14,"chanDropsOut":13,"decapErrs":15,)"
            R"("downLossPct":25.0,"downMissingPkts":100,"ms":15000,"pktsIn":12,"pktsOut":11,"rxBytes":19,)"
            R"("sendErrs":16,"txBytes":18,"wintunDropsIn":17},"wintunDropsIn":7})");

  QualitySnapshot first;
  first.down_loss_pct = std::numeric_limits<float>::infinity();
  // With no server id the key is left out entirely, and an infinite loss becomes null, just as NaN
  // does in the record form.
  auto w = snapshot_json(first, std::nullopt);
  EXPECT_FALSE(w.contains("serverId"));
  EXPECT_TRUE(w["win"].is_null());
  EXPECT_TRUE(w["downLossPct"].is_null());
}

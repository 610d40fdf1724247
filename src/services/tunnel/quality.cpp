/*
 * Turns one reading of the WireGuard statistics and packet counters into a QualitySnapshot. The
 * previous reading lives in a caller-owned QualityBaseline, which compute_sample both reads and
 * overwrites. Every sample after the first carries a window of deltas against that baseline. While
 * the handshake session is unchanged, the window also carries a downstream loss figure. There are
 * two serializations: to_json writes exact text by hand in declared field order, and snapshot_json
 * builds a generic JSON value for telemetry.
 */
#include "services/tunnel/quality.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "framework/log.hpp"

namespace pelnira::services::tunnel::quality {

namespace {

constexpr std::string_view kLogTarget = "pelnira_app_lib::services::tunnel::quality";

// A counter that went down gives 0 instead of wrapping around to a huge delta.
uint64_t delta(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// Rounds half away from zero and saturates into the unsigned 64-bit range.
uint64_t to_u64_saturating(double v) {
  if (!(v > 0.0)) return 0;  // also NaN
  double r = std::round(v);
  // At or beyond the top of the uint64 range the cast would be undefined, so the maximum is
  // returned instead.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

void append_f32(std::string& out, float v) {
  // Infinities and NaN have no JSON number form, so they are written as null; format_f32 is only
  // given finite values.
  if (!std::isfinite(v)) {
    out += "null";
  } else {
    out += format_f32(v);
  }
}

template <typename T>
void append_opt(std::string& out, const std::optional<T>& v) {
  if (v) {
    out += std::to_string(*v);
  } else {
    out += "null";
  }
}

void append_counters(std::string& out, const CounterValues& c) {
  out += ",\"pktsOut\":" + std::to_string(c.pkts_out);
  out += ",\"pktsIn\":" + std::to_string(c.pkts_in);
  out += ",\"chanDropsOut\":" + std::to_string(c.chan_drops_out);
  out += ",\"chanDropsIn\":" + std::to_string(c.chan_drops_in);
  out += ",\"decapErrs\":" + std::to_string(c.decap_errs);
  out += ",\"sendErrs\":" + std::to_string(c.send_errs);
  out += ",\"wintunDropsIn\":" + std::to_string(c.wintun_drops_in);
}

util::json float_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

template <typename T>
util::json opt_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

std::string format_f32(float v) {
  // Digits and exponent of the shortest round-trip form, laid out as plain decimal for
  // everyday magnitudes and as d.ddde±x beyond them.
  char buf[64];
  // With no precision given, to_chars produces the shortest digits that round-trip the float. For
  // example, 1.5f gives "1.5e+00" and 100.0f gives "1e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  size_t pos = 0;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp10 = std::atoi(sci.c_str() + e + 1);
  if (digits == "0") return out + "0.0";
  int length = static_cast<int>(digits.size());
  // Example 1.5f: the digits are "15" and the exponent is 0, so k = -1 and kk = 1. That takes the
  // second branch and gives "1.5".
  int k = exp10 - (length - 1);  // value = digits x 10^k
  int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // Example 100.0f: the digits are "1", k = 2 and kk = 3, giving "1" + "00" + ".0" = "100.0".
  if (k >= 0 && kk <= 13) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // The printed exponent is kk - 1 because the mantissa keeps one digit before the point; for
    // example, 1.5e20f gives "1.5e20".
    out += std::to_string(kk - 1);
  }
  return out;
}

QualitySnapshot compute_sample(uint64_t now_ms, uint64_t monotonic_ms, const ProtocolStats& stats,
                               const CounterValues& c, QualityBaseline& b) {
  const bool has_handshake = stats.time_since_last_handshake.has_value();
  const uint64_t age_s =
      has_handshake ? static_cast<uint64_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(*stats.time_since_last_handshake).count())
                    : 0;
  // The session counts as unchanged only when this sample and the previous one both saw a
  // handshake and its age grew. A smaller age means a new handshake took place in between.
  const bool same_session = b.present && b.had_handshake && has_handshake && age_s > b.hs_age_s;

  uint64_t received = 0;
  if (same_session) {
    received = delta(c.pkts_in, b.pkts_in_at_reference);
  } else {
    // A first or new session moves the reference point, so received counts the packets that came
    // in since the session's first sample.
    b.pkts_in_at_reference = c.pkts_in;
  }

  double expected = 0.0;
  bool loss_valid = false;
  if (has_handshake) {
    const double loss = static_cast<double>(stats.estimated_loss);
    // Turns the loss fraction into a count of packets expected missing alongside those received.
    // Example: with loss 0.2 and 80 received, expected = 80 × 0.2 / 0.8 = 20.
    expected = static_cast<double>(received) * loss / (1.0 - loss);
    // A loss below 0, or of 1 or more, makes expected meaningless, and loss_valid then keeps it
    // out of the window's loss figure.
    loss_valid = stats.estimated_loss >= 0.0f && stats.estimated_loss < 1.0f;
  }

  std::optional<QualityWindow> win;
  if (b.present) {
    QualityWindow w;
    w.ms = delta(monotonic_ms, b.monotonic_ms);
    const CounterValues& p = b.counters;
    w.counters = CounterValues{delta(c.pkts_out, p.pkts_out),         delta(c.pkts_in, p.pkts_in),
                               delta(c.chan_drops_out, p.chan_drops_out), delta(c.chan_drops_in, p.chan_drops_in),
                               delta(c.decap_errs, p.decap_errs),     delta(c.send_errs, p.send_errs),
                               delta(c.wintun_drops_in, p.wintun_drops_in)};
    w.tx_bytes = delta(stats.tx_bytes, b.tx_bytes);
    w.rx_bytes = delta(stats.rx_bytes, b.rx_bytes);
    if (same_session && loss_valid && b.loss_valid) {
      // expected is cumulative since the reference, so its growth since the previous sample is the
      // window's missing count. Example: previous 20, now 30, with 40 packets in during the
      // window, gives missing 10 and loss 10 / 50 = 20%.
      const double d = expected - b.expected_missing;
      const uint64_t missing = to_u64_saturating(std::max(d, 0.0));
      const uint64_t d_in = w.counters.pkts_in;
      float pct = 0.0f;
      // With no packets in and none missing, the percentage stays 0 instead of dividing by zero.
      if (d_in != 0 || missing != 0) {
        const double total = static_cast<double>(d_in) + static_cast<double>(missing);
        pct = static_cast<float>(static_cast<double>(missing) / total * 100.0);
      }
      w.down_missing_pkts = missing;
      w.down_loss_pct = pct;
    }
    win = w;
  }

  // The baseline is overwritten only after the window has been computed from its old values; the
  // next call compares against this sample.
  b.present = true;
  b.had_handshake = has_handshake;
  b.hs_age_s = age_s;
  b.loss_valid = loss_valid;
  b.expected_missing = expected;
  b.monotonic_ms = monotonic_ms;
  b.counters = c;
  b.tx_bytes = stats.tx_bytes;
  b.rx_bytes = stats.rx_bytes;

  QualitySnapshot s;
  s.sampled_at_ms = now_ms;
  if (has_handshake) s.hs_age_s = age_s;
  s.hs_rtt_ms = stats.estimated_rtt_ms;
  // This is the implementation's own estimate, scaled to percent and not range-checked here,
  // unlike the window figure.
  s.down_loss_pct = stats.estimated_loss * 100.0f;
  s.tx_bytes = stats.tx_bytes;
  s.rx_bytes = stats.rx_bytes;
  s.counters = c;
  s.win = win;
  return s;
}

std::string QualityWindow::to_json() const {
  std::string out = "{\"ms\":" + std::to_string(ms);
  append_counters(out, counters);
  out += ",\"txBytes\":" + std::to_string(tx_bytes);
  out += ",\"rxBytes\":" + std::to_string(rx_bytes);
  out += ",\"downMissingPkts\":";
  append_opt(out, down_missing_pkts);
  out += ",\"downLossPct\":";
  if (down_loss_pct) {
    append_f32(out, *down_loss_pct);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string QualitySnapshot::to_json() const {
  std::string out = "{\"sampledAtMs\":" + std::to_string(sampled_at_ms);
  out += ",\"hsAgeS\":";
  append_opt(out, hs_age_s);
  out += ",\"hsRttMs\":";
  append_opt(out, hs_rtt_ms);
  out += ",\"downLossPct\":";
  append_f32(out, down_loss_pct);
  out += ",\"txBytes\":" + std::to_string(tx_bytes);
  out += ",\"rxBytes\":" + std::to_string(rx_bytes);
  append_counters(out, counters);
  out += ",\"win\":";
  out += win ? win->to_json() : std::string("null");
  out += '}';
  return out;
}

util::json snapshot_json(const QualitySnapshot& s, const std::optional<std::string>& server_id) {
  util::json out = util::json::object();
  // Any exception while building the value is logged and leaves an empty object, so the caller
  // always gets an object.
  try {
    auto put_counters = [](util::json& o, const CounterValues& c) {
      o["pktsOut"] = c.pkts_out;
      o["pktsIn"] = c.pkts_in;
      o["chanDropsOut"] = c.chan_drops_out;
      o["chanDropsIn"] = c.chan_drops_in;
      o["decapErrs"] = c.decap_errs;
      o["sendErrs"] = c.send_errs;
      o["wintunDropsIn"] = c.wintun_drops_in;
    };
    util::json v = util::json::object();
    v["sampledAtMs"] = s.sampled_at_ms;
    v["hsAgeS"] = opt_value(s.hs_age_s);
    v["hsRttMs"] = opt_value(s.hs_rtt_ms);
    v["downLossPct"] = float_value(s.down_loss_pct);
    v["txBytes"] = s.tx_bytes;
    v["rxBytes"] = s.rx_bytes;
    put_counters(v, s.counters);
    if (s.win) {
      const QualityWindow& w = *s.win;
      util::json wv = util::json::object();
      wv["ms"] = w.ms;
      put_counters(wv, w.counters);
      wv["txBytes"] = w.tx_bytes;
      wv["rxBytes"] = w.rx_bytes;
      wv["downMissingPkts"] = opt_value(w.down_missing_pkts);
      // The percentage also goes through float_value, so a non-finite one becomes null.
      wv["downLossPct"] = w.down_loss_pct ? float_value(*w.down_loss_pct) : util::json(nullptr);
      v["win"] = std::move(wv);
    } else {
      v["win"] = nullptr;
    }
    out = std::move(v);
  } catch (const std::exception& e) {
    framework::log::warn(kLogTarget, "[quality] snapshot serialization failed: {}", e.what());
    out = util::json::object();
  }
  // serverId is added after the try block, so it appears even when the rest of the value failed.
  if (server_id) out["serverId"] = *server_id;
  return out;
}

}  // namespace pelnira::services::tunnel::quality

// The bounded packet channel: buffers go round between the two ends instead of being allocated
// per item; full and closed channels refuse, and a batch receive keeps the order.
#include <gtest/gtest.h>

#include <vector>

#include "util/channel.hpp"

using namespace std::chrono_literals;
using pelnira::util::RecvStatus;
using pelnira::util::TrySend;
using Buf = std::vector<int>;

TEST(BoundedChannel, BuffersGoRoundAndBatchesKeepOrder) {
  auto [tx, rx] = pelnira::util::bounded_channel<Buf>(2);
  Buf a{1, 2, 3};
  a.reserve(100);
  const int* a_memory = a.data();
  ASSERT_EQ(tx.try_send(a), TrySend::sent);
  EXPECT_TRUE(a.empty());  // a fresh slot had nothing to hand back yet
  ASSERT_EQ(tx.try_send(Buf{4}), TrySend::sent);
  Buf c{5};
  EXPECT_EQ(tx.try_send(c), TrySend::full);
  EXPECT_EQ(c, Buf{5});  // left with the caller

  Buf got;
  ASSERT_EQ(rx.recv_timeout(got, 1s), RecvStatus::item);
  EXPECT_EQ(got, (Buf{1, 2, 3}));
  EXPECT_EQ(got.data(), a_memory);  // the very buffer, not a copy
  Buf spent;
  ASSERT_EQ(rx.recv_timeout(spent, 1s), RecvStatus::item);
  std::swap(got, spent);  // got: {4}; spent: the first buffer, done with
  ASSERT_EQ(tx.try_send(Buf{6}), TrySend::sent);
  // The receiver's spent buffer goes back with its next receive and reaches a later sender.
  ASSERT_EQ(rx.recv_timeout(spent, 1s), RecvStatus::item);
  EXPECT_EQ(spent, Buf{6});
  Buf next{7};
  ASSERT_EQ(tx.try_send(next), TrySend::sent);  // into a slot that held nothing
  ASSERT_EQ(tx.try_send(next), TrySend::sent);  // into the slot the first buffer went back to
  EXPECT_EQ(next.data(), a_memory);             // at the sender again, ready for reuse

  std::vector<Buf> batch(4);
  size_t n = 0;
  ASSERT_EQ(rx.recv_batch(std::span<Buf>(batch), n, 1s), RecvStatus::item);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(batch[0], Buf{7});
  EXPECT_TRUE(batch[1].empty());
  EXPECT_EQ(rx.recv_timeout(got, 10ms), RecvStatus::timeout);
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(got, 1s), RecvStatus::closed);
}

TEST(BoundedChannel, SendersSeeTheChannelClosedOnceNoReceiverIsLeft) {
  auto [tx, rx] = pelnira::util::bounded_channel<Buf>(4);
  ASSERT_EQ(tx.try_send(Buf{1}), TrySend::sent);
  rx.reset();
  Buf b{2};
  EXPECT_EQ(tx.try_send(b), TrySend::closed);
  EXPECT_EQ(b, Buf{2});
}

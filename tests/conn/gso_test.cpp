/*
 * Checks the arithmetic of UDP segmentation offload in both directions, without sockets: how
 * outgoing datagrams are grouped into joint sends, and how one received block is cut back into
 * datagrams.
 */
#include "conn/gso.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(GSO, GroupsOnATable) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    size_t maxSegments, maxBytes;
    std::vector<std::vector<size_t>> want;  // first, count, segment size
  } cases[] = {
      {"one", {100}, 64, 65000, {{0, 1, 0}}},
      {"equal sizes", {100, 100, 100}, 64, 65000, {{0, 3, 100}}},
      {"short last", {100, 100, 40}, 64, 65000, {{0, 3, 100}}},
      {"short in the middle ends the group", {100, 40, 100, 100}, 64, 65000, {{0, 2, 100}, {2, 2, 100}}},
      {"a larger one starts anew", {100, 100, 120, 120}, 64, 65000, {{0, 2, 100}, {2, 2, 120}}},
      {"segment limit", {10, 10, 10, 10, 10}, 2, 65000, {{0, 2, 10}, {2, 2, 10}, {4, 1, 0}}},
      {"byte limit", {1000, 1000, 1000, 1000}, 64, 2500, {{0, 2, 1000}, {2, 2, 1000}}},
      {"empty datagrams stay alone", {0, 100, 0, 0}, 64, 65000, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}}},
      {"nothing", {}, 64, 65000, {}},
  };
  // Shared by all cases, so PlanGSO must replace what the previous case left; the last case
  // expects an empty result after a full one.
  std::vector<conn::GSOGroup> out;
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> store;
    // The planner is judged by sizes alone, so zero-filled buffers will do.
    for (size_t s : c.sizes) store.emplace_back(s);
    std::vector<std::span<const uint8_t>> spans(store.begin(), store.end());
    conn::PlanGSO(spans, out, c.maxSegments, c.maxBytes);
    ASSERT_EQ(out.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].first, c.want[i][0]) << c.name << " group " << i;
      EXPECT_EQ(out[i].count, c.want[i][1]) << c.name << " group " << i;
      EXPECT_EQ(out[i].segmentSize, c.want[i][2]) << c.name << " group " << i;
    }
  }
}

TEST(GSO, ReceivedSegmentsOnATable) {
  struct Case {
    size_t total, segment;
    std::vector<size_t> want;
  } cases[] = {
      {3000, 1000, {1000, 1000, 1000}},
      {2500, 1000, {1000, 1000, 500}},
      {999, 1000, {999}},
      {1500, 0, {1500}},
      {0, 1000, {}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> got;
    // A length of 0 ends the walk. 2500 bytes in segments of 1000 give 1000, 1000, 500 and then 0;
    // with segment size 0 the whole block is index 0 and index 1 must already give 0.
    for (size_t i = 0; conn::GROSegmentLength(c.total, c.segment, i) != 0; ++i) {
      got.push_back(conn::GROSegmentLength(c.total, c.segment, i));
    }
    EXPECT_EQ(got, c.want) << c.total << "/" << c.segment;
  }
}

}  // namespace

// The busy schedule that the binding's retry and the COM message filter
// share: growing pauses, capped, and one answer for "how long now" however
// the caller counts.
#include "busy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Busy, PausesGrowToTheLongestAndStayThere) {
  std::vector<unsigned> pauses;
  for (unsigned pause = busy::first_pause; pauses.size() < 8; pause = busy::next_pause(pause))
    pauses.push_back(pause);
  EXPECT_EQ(pauses, (std::vector<unsigned>{50, 100, 200, 400, 800, 1000, 1000, 1000}));
}

TEST(Busy, TheFilterPausesAsTheRetryDoes) {
  unsigned elapsed = 0;
  for (unsigned pause = busy::first_pause; elapsed < busy::bound_milliseconds; pause = busy::next_pause(pause)) {
    EXPECT_EQ(busy::pause_after(elapsed), pause) << "after " << elapsed << " ms";
    EXPECT_EQ(busy::pause_after(elapsed + pause - 1), pause) << "just before the next attempt";
    elapsed += pause;
  }
}

} // namespace

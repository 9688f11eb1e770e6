// The longest a run can take, as bounds.h works it out, is what
// docs/behaviour.md says: its sum is written here from the same parts, so that changing a
// bound without the text (or the text without the bound) fails.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bounds.h"

namespace {

std::string behaviour() {
  std::ifstream file(BEHAVIOUR_PATH);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The text wraps its lines: one blank for any run of blanks and newlines.
std::string flowed(const std::string &text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  return out;
}

std::string n(unsigned value) { return std::to_string(value); }

TEST(RunBound, TheBehaviourDocSaysItsSum) {
  const std::string calls = n(bounds::busy_seconds) + " + " + n(bounds::answer_seconds);
  const std::string sum = n(bounds::retried_calls) + " × (" + calls + ") + " + n(bounds::other_calls) +
                          " × " + n(bounds::answer_seconds) + " + " + n(bounds::close_seconds) + " + " +
                          n(bounds::end_seconds) + " + " + n(bounds::reach_seconds) + " + " +
                          n(bounds::scan_seconds) + " + " + n(bounds::file_calls) + " × (" + calls +
                          ") seconds, about " + n(bounds::run_minutes) + " minutes, and " +
                          n(2 * bounds::run_minutes) + " minutes with the wait for another run";
  EXPECT_NE(flowed(behaviour()).find(sum), std::string::npos) << "docs/behaviour.md does not say: " << sum;
}

TEST(RunBound, TheWaitForAnotherRunOutlastsARun) {
  EXPECT_GE(bounds::run_minutes * 60, bounds::run_seconds);
  EXPECT_LT(bounds::run_minutes * 60, bounds::run_seconds + 60);
}

} // namespace

// The longest a run can take, as bounds.h works it out, is what the README
// says: its sum is written here from the same parts, so that changing a
// bound without the text (or the text without the bound) fails.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bounds.h"

namespace {

std::string readme() {
  std::ifstream file(README_PATH);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The README wraps its lines: one blank for any run of blanks and newlines.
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

TEST(RunBound, TheReadmeSaysItsSum) {
  const std::string calls = n(bounds::busy_seconds) + " + " + n(bounds::answer_seconds);
  const std::string sum = n(bounds::retried_calls) + " × (" + calls + ") + " + n(bounds::other_calls) +
                          " × " + n(bounds::answer_seconds) + " + " + n(bounds::close_seconds) + " + " +
                          n(bounds::end_seconds) + " + " + n(bounds::reach_seconds) + " + " +
                          n(bounds::scan_seconds) + " + (" + n(bounds::file_calls) + " + " +
                          n(bounds::gate_calls) + " + 3 × " + n(bounds::further_entries) + ") × (" + calls +
                          ") seconds, about " + n(bounds::run_minutes) + " minutes, and " +
                          n(2 * bounds::run_minutes) + " minutes with the wait for another run";
  EXPECT_NE(flowed(readme()).find(sum), std::string::npos) << "the README does not say: " << sum;
}

TEST(RunBound, TheWaitForAnotherRunOutlastsARun) {
  EXPECT_GE(bounds::run_minutes * 60, bounds::run_seconds);
  EXPECT_LT(bounds::run_minutes * 60, bounds::run_seconds + 60);
}

} // namespace

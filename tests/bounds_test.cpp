// The longest a run can take, as bounds.h works it out, is what the README
// says: its sum is written here from the same parts, so that changing a
// bound without the text (or the text without the bound) fails; and the
// sum that the text writes, worked out here from the text alone, is the
// bound, so that a part that the code leaves out of its total fails too.
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bounds.h"

namespace {

std::string read(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The text that tells a run's bound: the README's, or the behaviour
// document's where the README leaves it there.
std::string readme() {
  for (const char *name : {"/README.md", "/docs/behaviour.md"}) {
    std::string text = read(std::string(SOURCE_ROOT) + name);
    if (text.find("A run's bound") != std::string::npos)
      return text;
  }
  return {};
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
  const std::string sum =
      n(bounds::retried_calls) + " × (" + calls + ") + " + n(bounds::other_calls) + " × " +
      n(bounds::answer_seconds) + " + " + n(bounds::close_seconds) + " + " + n(bounds::end_seconds) + " + " +
      n(bounds::reach_seconds) + " + " + n(bounds::scan_seconds) + " + " + n(bounds::file_calls) + " × (" +
      calls + ") + " + n(bounds::walk_seconds) + " + " + n(bounds::walk_retried_calls) + " × (" + calls +
      ") + " + n(bounds::walk_other_calls) + " × " + n(bounds::answer_seconds) + " + " +
      n(bounds::most_excels - 1) + " × ((" + n(bounds::excel_retried_calls) + " + " +
      n(bounds::excel_file_calls) + ") × (" + calls + ") + " + n(bounds::excel_other_calls) + " × " +
      n(bounds::answer_seconds) + ") seconds, about " + n(bounds::run_minutes) + " minutes, and " +
      n(2 * bounds::run_minutes) + " minutes with the wait for another run";
  EXPECT_NE(flowed(readme()).find(sum), std::string::npos) << "the README does not say: " << sum;
}

// A sum as the text writes it: whole numbers, "+", "×" and parentheses.
class Sum {
public:
  explicit Sum(const std::string &text) : text_(text) {}

  // Its value, or -1 where the text is no such sum.
  long value() {
    long total = terms();
    skip_blanks();
    return at_ == text_.size() ? total : -1;
  }

private:
  long terms() {
    long total = product();
    while (total >= 0 && take("+")) {
      long more = product();
      total = more < 0 ? -1 : total + more;
    }
    return total;
  }
  long product() {
    long total = factor();
    while (total >= 0 && take("×")) {
      long more = factor();
      total = more < 0 ? -1 : total * more;
    }
    return total;
  }
  long factor() {
    if (take("(")) {
      long inner = terms();
      return take(")") ? inner : -1;
    }
    skip_blanks();
    if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_])))
      return -1;
    long number = 0;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])))
      number = number * 10 + (text_[at_++] - '0');
    return number;
  }
  bool take(const std::string &token) {
    skip_blanks();
    if (text_.compare(at_, token.size(), token) != 0)
      return false;
    at_ += token.size();
    return true;
  }
  void skip_blanks() {
    while (at_ < text_.size() && text_[at_] == ' ')
      ++at_;
  }

  const std::string &text_;
  std::size_t at_ = 0;
};

// What the text's paragraph on a run's bound works out to: the sum that it
// writes ("... end within <sum> seconds, about <minutes> minutes, and
// <twice> minutes with the wait for another run").
struct Told {
  long seconds = -1;
  long minutes = -1;
  long with_wait = -1;
};

Told told_bound() {
  const std::string text = flowed(readme());
  Told told;
  const auto paragraph = text.find("A run's bound");
  const auto from = text.find(" end within ", paragraph == std::string::npos ? text.size() : paragraph);
  const auto to = text.find(" seconds, about ", from == std::string::npos ? text.size() : from);
  if (paragraph == std::string::npos || from == std::string::npos || to == std::string::npos)
    return told;
  const std::string sum = text.substr(from + 12, to - from - 12);
  told.seconds = Sum(sum).value();
  std::istringstream rest(text.substr(to + 16));
  std::string word, and_word;
  rest >> told.minutes >> word >> and_word >> told.with_wait;
  return told;
}

TEST(RunBound, TheSumThatTheReadmeWritesIsTheBound) {
  const Told told = told_bound();
  ASSERT_GE(told.seconds, 0) << "no sum found after \"A run's bound\"";
  EXPECT_EQ(told.seconds, static_cast<long>(bounds::run_seconds));
  EXPECT_EQ(told.minutes, (told.seconds + 59) / 60);
  EXPECT_EQ(told.with_wait, 2 * told.minutes);
}

TEST(RunBound, ASumIsReadAsWritten) {
  EXPECT_EQ(Sum("8 × (31 + 60) + 8 × 60 + 5").value(), 8 * 91 + 480 + 5);
  EXPECT_EQ(Sum("2 × 3 × (1 + 1)").value(), 12);
  EXPECT_EQ(Sum("8 × (31 + 60").value(), -1);
  EXPECT_EQ(Sum("8 + about").value(), -1);
}

TEST(RunBound, TheWaitForAnotherRunOutlastsARun) {
  EXPECT_GE(bounds::run_minutes * 60, bounds::run_seconds);
  EXPECT_LT(bounds::run_minutes * 60, bounds::run_seconds + 60);
}

} // namespace

// GoogleTest names for the cases of a table: each case's `what`, with every
// character that a test name cannot hold turned into an underscore.
#ifndef TESTS_CASE_NAMES_H
#define TESTS_CASE_NAMES_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

template <class Case> std::string name_of(const testing::TestParamInfo<Case> &info) {
  std::string name;
  for (const char *c = info.param.what; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

#endif

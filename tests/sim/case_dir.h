// Each test case works in a directory of its own under the test program's
// scratch directory, so that cases run side by side (ctest -j) never publish
// endpoints or write files under the same names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace simtest {

class CaseDir {
 public:
  CaseDir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    previous_ = std::filesystem::current_path();
    std::filesystem::remove_all(name);
    std::filesystem::create_directories(name);
    std::filesystem::current_path(name);
  }
  ~CaseDir() { std::filesystem::current_path(previous_); }
  CaseDir(const CaseDir&) = delete;
  CaseDir& operator=(const CaseDir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace simtest

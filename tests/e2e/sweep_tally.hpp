// What the rows of the sweeps that ran in this process saw, printed when the program ends: the
// runs per sweep and how many ended with each exit code. ctest runs each row alone; a run of the
// program by hand (one sandbox for all) prints the whole sweep.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace e2e {

class SweepTally : public ::testing::Environment {
  public:
    void Count(const std::string &sweep, int code) { ++exits_[sweep][code]; }
    void TearDown() override
    {
        for (const auto &[sweep, codes] : exits_) {
            unsigned runs = 0;
            std::string text;
            for (const auto &[code, n] : codes) {
                runs += n;
                text += " " + std::to_string(code) + ": " + std::to_string(n) + ",";
            }
            text.pop_back();
            std::printf("[  SWEEP   ] %s: %u swept; exits by code:%s\n", sweep.c_str(), runs,
                        text.c_str());
        }
    }

  private:
    std::map<std::string, std::map<int, unsigned>> exits_;
};

// Registered before the tests run, as gtest wants its environments.
inline SweepTally *const gSweepTally =
    static_cast<SweepTally *>(::testing::AddGlobalTestEnvironment(new SweepTally));

} // namespace e2e

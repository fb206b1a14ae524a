// A simulated NOR flash with the usual layout, its partitions in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qeltsim.hpp"
#include "testkit.hpp"

class MTDSimTest : public ::testing::Test {
  protected:
    MTDSimTest() : sim(dir.file("sim.state")) { sim.SetupDefaultNor(dir.file("dev")); }
    void TearDown() override
    {
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{}) << sim.Table();
    }
    std::string Dev(size_t k) { return sim.DevicePath(k); }
    // The log without the geometry queries, which most operations begin with.
    std::vector<std::string> Requests()
    {
        std::vector<std::string> out;
        for (const std::string &line : sim.Log())
            if (line.rfind("MEMGETINFO ", 0) != 0)
                out.push_back(line);
        return out;
    }

    testkit::TempDir dir;
    qeltsim::Sim sim;
};

/*
 * Checks FormatUpdateLogLine, which returns a heap string of a local-time stamp, a tab and the
 * message copied as it stands, and which the caller frees. The fixture pins TZ to UTC0 for each
 * case and afterwards puts the old value back, or removes it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "updater.h"

namespace {

// The stamp is local time; the cases pin the zone so the expected bytes hold on any machine.
class UpdateLogLine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // The value is copied out before setenv, which may overwrite the string getenv pointed to.
        hadTz_ = tz != nullptr;
        if (tz)
            oldTz_ = tz;
        setenv("TZ", "UTC0", 1);
        // tzset makes the local-time conversion read the new TZ; TearDown calls it again for the
        // restored one.
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static std::string Line(time_t t, const char *msg)
    {
        char *line = FormatUpdateLogLine(t, msg);
        // A null result becomes "<null>" so that a failing expectation still prints readably.
        std::string s = line ? line : "<null>";
        free(line);
        return s;
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(UpdateLogLine, StampTabMessage)
{
    EXPECT_EQ(Line(0, "Start of the update..."), "1970/01/01 00:00:00\tStart of the update...");
    EXPECT_EQ(Line(1700000000, "Failed to accomplish the update! (errno = 3)"),
              "2023/11/14 22:13:20\tFailed to accomplish the update! (errno = 3)");
    EXPECT_EQ(Line(1700000000, ""), "2023/11/14 22:13:20\t");
}

TEST_F(UpdateLogLine, MessageIsNeverAFormat)
{
    EXPECT_EQ(Line(0, "100% %s%n%d"), "1970/01/01 00:00:00\t100% %s%n%d");
}

TEST_F(UpdateLogLine, LongerStampStillFits)
{
    // 10000-01-01: a five-digit year makes the stamp 20 characters.
    EXPECT_EQ(Line(253402300800, "m"), "10000/01/01 00:00:00\tm");
}

TEST_F(UpdateLogLine, NoLocalTimeLeavesTheStampEmpty)
{
    // The largest time_t has no local time, so the stamp is empty while the tab and the message
    // stay.
    EXPECT_EQ(Line(std::numeric_limits<time_t>::max(), "msg"), "\tmsg");
}

TEST_F(UpdateLogLine, NullMessageMakesNoLine)
{
    EXPECT_EQ(FormatUpdateLogLine(0, nullptr), nullptr);
}

} // namespace

// A text from a texts file takes the version it names without ever being read as a format.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "updater.h"

namespace {

struct FormatCase {
    const char *text;
    const char *expected;
};

TEST(PreCheckFormatText, SubstitutesOnlyTheFirstStringDirective)
{
    const FormatCase cases[] = {
        {"Please update to %s first.", "Please update to ORW 6.0-7321 first."},
        {"%s", "ORW 6.0-7321"},
        {"", ""},
        {"no directive at all", "no directive at all"},
        // Directives that would read or write memory as printf arguments stay literal.
        {"%n%s%d 100%%", "%nORW 6.0-7321%d 100%"},
        {"%s then %s", "ORW 6.0-7321 then %s"},
        {"%p%x%s", "%p%xORW 6.0-7321"},
        {"%%s is not a directive: %s", "%s is not a directive: ORW 6.0-7321"},
        {"100%", "100%"},
        {"%", "%"},
        {"%5s%s", "%5sORW 6.0-7321"},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.text);
        char out[128];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(PreCheckFormatText(c.text, "ORW 6.0-7321", out, sizeof out),
                  std::strlen(c.expected));
        EXPECT_STREQ(out, c.expected);
    }
}

TEST(PreCheckFormatText, CutsToTheBufferAndTellsTheWholeLength)
{
    char out[8];
    EXPECT_EQ(PreCheckFormatText("to %s now", "ORW 5.2-5565", out, sizeof out), 19u);
    EXPECT_STREQ(out, "to ORW ");
    // Only measuring writes nothing.
    EXPECT_EQ(PreCheckFormatText("%s!", "abc", nullptr, 0), 4u);
}

} // namespace

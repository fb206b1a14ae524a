// The layer paths of the store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qelt.h"

namespace {

// One call's inputs and its expected outputs; an empty path covers both a buffer left untouched
// and one cut down to its terminator alone.
struct PathCase {
    int type;
    int cbPath;
    int result;
    const char *path; // what szPath holds afterwards ("" = untouched)
    int code;         // recorded on failure
};

// Each layer type maps to its own directory plus "<service>.cfg". A short buffer still succeeds
// with the path cut: cbPath 10 keeps 9 characters, "/run/qelt", plus the terminator. Types outside
// the three layers fail, and so does a cbPath of 0.
TEST(ServiceCfgConfigPathGet, LayersAndLimits)
{
    const PathCase cases[] = {
        {SERVICECFG_TYPE_BASE, 4095, 0, "/usr/qelt/etc/qeltservice.d/svc.cfg", 0},
        {SERVICECFG_TYPE_OVERRIDE, 4095, 0, "/usr/qelt/etc/qeltservice.override/svc.cfg", 0},
        {SERVICECFG_TYPE_RUNTIME, 4095, 0, "/run/qeltservice/service/svc.cfg", 0},
        // A short buffer gets the path cut to fit: the promise of this call.
        {SERVICECFG_TYPE_RUNTIME, 10, 0, "/run/qelt", 0},
        {SERVICECFG_TYPE_RUNTIME, 1, 0, "", 0},
        {3, 4095, -1, "", QLIB_ERR_BAD_PARAMETERS},
        {-1, 4095, -1, "", QLIB_ERR_BAD_PARAMETERS},
        {SERVICECFG_TYPE_BASE, 0, -1, "", QLIB_ERR_BAD_PARAMETERS},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " cbPath " << c.cbPath);
        char buf[4095];
        // The buffer is zeroed so that an untouched buffer reads as "".
        std::memset(buf, 0, sizeof buf);
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QELTServiceCfgConfigPathGet(c.type, "svc", buf, c.cbPath), c.result);
        EXPECT_STREQ(buf, c.path);
        EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    }
}

TEST(ServiceCfgConfigPathGet, MissingArguments)
{
    char buf[64];
    QLIBCErrorSet(0, nullptr, 0);
    // A null service name or a null buffer is refused with the same code as a bad type.
    EXPECT_EQ(QELTServiceCfgConfigPathGet(SERVICECFG_TYPE_BASE, nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QELTServiceCfgConfigPathGet(SERVICECFG_TYPE_BASE, "svc", nullptr, 64), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
}

} // namespace

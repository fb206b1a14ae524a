// Enumerating the valid base files, moving the invalid ones aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child.hpp"
#include "full_list.hpp"
#include "list_check.hpp"
#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

using namespace servicecfg_test;

// The enumeration order is not asserted, so lists are compared after sorting.
std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::string In(const char *dir, const std::string &name)
{
    return std::string(dir) + "/" + name;
}

class ServiceCfgEnum : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

// Only regular entries named "*.cfg" are validated, counting a symlink to a file. Valid ones are
// appended after the items already held; invalid ones are moved into kErrorDir.
TEST_F(ServiceCfgEnum, ListsValidFilesAndMovesInvalidOnesAside)
{
    // Differs from Base() only in its empty upstart array, and fails validation.
    const std::string invalid = R"({"auto_start":"yes","init_job_map":{"upstart":[]}})";
    sandbox::WriteFile(In(kBaseDir, "a.cfg"), Base());
    sandbox::WriteFile(In(kBaseDir, "b.conf"), invalid);
    sandbox::WriteFile(In(kBaseDir, "c.cfg"), invalid);
    sandbox::WriteFile(In(kBaseDir, "d.cfg"), "not json");
    sandbox::WriteFile(In(kBaseDir, "e.cfg.bak"), invalid);
    // sub.cfg is a directory, so neither it nor the file inside it is listed or moved.
    sandbox::WriteFile(In(kBaseDir, "sub.cfg/x.cfg"), invalid); // a directory is not listed
    // The symlink is listed under the link's own path, not its target's.
    ASSERT_EQ(::symlink("a.cfg", In(kBaseDir, "link.cfg").c_str()), 0);

    testkit::CheckedList list;
    // An item held before the call must still be there afterwards.
    ASSERT_GE(list.Append("earlier"), 0);
    ASSERT_EQ(QELTServiceCfgEnum(list.addr()), 0);
    list.Check("after the enumeration");
    const std::vector<std::string> valid = {"earlier", In(kBaseDir, "a.cfg"),
                                            In(kBaseDir, "link.cfg")};
    EXPECT_EQ(Sorted(list.Items()), Sorted(valid));

    // Invalid base files moved whole, under their own names, into a new error directory.
    struct stat st;
    ASSERT_EQ(::stat(kErrorDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // umask returns the mask in force when the directory was made, and sets it to 022. The
    // expected mode is therefore 0755 with those bits cleared.
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~static_cast<unsigned>(::umask(022)));
    EXPECT_EQ(sandbox::ReadFile(In(kErrorDir, "c.cfg")), invalid);
    EXPECT_EQ(sandbox::ReadFile(In(kErrorDir, "d.cfg")), "not json");
    for (const char *gone : {"c.cfg", "d.cfg"})
        EXPECT_FALSE(Exists(In(kBaseDir, gone))) << gone;
    // Names ending in ".conf" or ".cfg.bak" are neither listed nor moved.
    for (const char *kept : {"b.conf", "e.cfg.bak", "sub.cfg/x.cfg", "a.cfg"})
        EXPECT_TRUE(Exists(In(kBaseDir, kept))) << kept;

    // Again with the error directory in place: the same list, its EEXIST only logged.
    sandbox::WriteFile(In(kBaseDir, "f.cfg"), "[]");
    // Log lines up to here are skipped, so only this second run's messages are searched.
    size_t seen = sandbox::Syslog().size();
    testkit::CheckedList again;
    ASSERT_EQ(QELTServiceCfgEnum(again.addr()), 0);
    EXPECT_EQ(Sorted(again.Items()), Sorted({In(kBaseDir, "a.cfg"), In(kBaseDir, "link.cfg")}));
    EXPECT_EQ(sandbox::ReadFile(In(kErrorDir, "f.cfg")), "[]");
    const std::vector<std::string> logged = LoggedSince(&seen);
    // mkdir failing with errno 17 is logged, and the enumeration still returns 0.
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        std::string("Failed to mkdir [") + kErrorDir + "] errno=17/File exists"),
              logged.end());
}

// With a file where kErrorDir belongs, mkdir fails and the rename fails with errno 20. The invalid
// file stays in place, the list stays empty, and the call still returns 0.
TEST_F(ServiceCfgEnum, FailedMoveLeavesTheFileAndStillSucceeds)
{
    sandbox::WriteFile(In(kBaseDir, "bad.cfg"), "{}");
    sandbox::WriteFile(kErrorDir, "a file where the directory belongs");
    testkit::CheckedList list;
    size_t seen = sandbox::Syslog().size();
    EXPECT_EQ(QELTServiceCfgEnum(list.addr()), 0);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_TRUE(Exists(In(kBaseDir, "bad.cfg")));
    const std::vector<std::string> logged = LoggedSince(&seen);
    ASSERT_GE(logged.size(), 2u);
    // The mkdir failure and the move failure are the last two messages, in that order.
    EXPECT_EQ(logged[logged.size() - 2],
              std::string("Failed to mkdir [") + kErrorDir + "] errno=17/File exists");
    EXPECT_EQ(logged.back(), "Failed to move file [" + In(kBaseDir, "bad.cfg") + "] to [" +
                                 In(kErrorDir, "bad.cfg") + "] errno=20/Not a directory");
}

TEST_F(ServiceCfgEnum, RefusedCallsMoveNothing)
{
    sandbox::WriteFile(In(kBaseDir, "bad.cfg"), "{}");
    STR_LIST *pNone = nullptr;
    // A null handle and a handle to a null list are both refused before any file is examined.
    for (STR_LIST **ppList : {static_cast<STR_LIST **>(nullptr), &pNone}) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QELTServiceCfgEnum(ppList), -1);
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    }
    EXPECT_TRUE(Exists(In(kBaseDir, "bad.cfg")));
    // A refused call does not create the error directory either.
    EXPECT_FALSE(Exists(kErrorDir));

    // With the base directory renamed away it cannot be opened, which records
    // QLIB_ERR_OPEN_FAILED.
    ASSERT_EQ(::rename(kBaseDir, "/usr/qelt/etc/elsewhere"), 0);
    testkit::CheckedList list;
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QELTServiceCfgEnum(list.addr()), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_OPEN_FAILED);
}

TEST_F(ServiceCfgEnum, UnreadableFileIsPassedOverNotMoved)
{
    // Only a file whose content fails leaves the directory; one the caller cannot read stays.
    sandbox::WriteFile(In(kBaseDir, "a.cfg"), Base());
    // Mode 0600 makes this file unreadable to the ids the call runs as below.
    sandbox::WriteFile(In(kBaseDir, "secret.cfg"), Base(), 0600);
    ASSERT_EQ(::chown(kBaseDir, 65534, 65534), 0);
    // AsUser runs the lambda as uid and gid 65534 and returns its text: the result followed by
    // each listed item.
    const std::string answer = testkit::AsUser(65534, 65534, [] {
        testkit::CheckedList list;
        const int r = QELTServiceCfgEnum(list.addr());
        std::string text = std::to_string(r);
        for (const std::string &item : list.Items())
            text += " " + item;
        return text;
    });
    // Only a.cfg is listed; secret.cfg is passed over without counting as invalid.
    EXPECT_EQ(answer, "0 " + In(kBaseDir, "a.cfg"));
    EXPECT_TRUE(Exists(In(kBaseDir, "secret.cfg")));
    EXPECT_FALSE(Exists(kErrorDir));
}

// With three valid files to append, a failed append makes the whole call return -1.
TEST_F(ServiceCfgEnum, FailedAppendFailsTheCall)
{
    for (const char *name : {"a.cfg", "b.cfg", "c.cfg"})
        sandbox::WriteFile(In(kBaseDir, name), Base());
    const std::string answer = testkit::WithUngrowableList([](STR_LIST **ppList) {
        QLIBCErrorSet(0, nullptr, 0);
        const int r = QELTServiceCfgEnum(ppList);
        return std::to_string(r) + " " + Code();
    });
    if (answer.rfind("unbound:", 0) == 0)
        GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "-1 0x0200");
}

} // namespace

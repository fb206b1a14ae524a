// Writing a layer: the directory made, the file replaced in one step, and nothing changed or
// left behind when the write fails on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

// fsync and rename as the library made them while a case records: the file synced and what it
// held then, or the two names of a rename.
struct FileCall {
    // call is "fsync" or "rename"; for fsync, path is the file the descriptor names and detail is
    // everything the file held at that moment; for rename, path is the old name and detail the new
    // one.
    std::string call, path, detail;
    // The defaulted comparison matches all three members, so std::find below succeeds only for an
    // fsync of the right file that held exactly the expected text.
    bool operator==(const FileCall &) const = default;
};
// Turned on only around the single library call under test, so files the test writes itself
// through WriteLayer are not recorded.
bool gRecording = false;
// Calls in the order the library made them; cleared by the test before it starts recording.
std::vector<FileCall> gFileCalls;

// Reads the whole file from offset 0 with pread, which leaves the descriptor's own offset alone,
// so the library's later writes on the same descriptor are not moved.
std::string HeldBy(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    // Ends at end of file (0) or on an error (-1); for a 5000-byte file the reads return 4096,
    // then 904, then 0.
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

} // namespace

// The program's own fsync and rename come before the C library's for every call linked into
// it, the library under test included: they note the call, then make it as the kernel call.
extern "C" int fsync(int fd)
{
    // The hooks run for every fsync in the process, so they record nothing unless a case has
    // turned recording on.
    if (gRecording) {
        // Zeroed and given one byte less to readlink, because readlink does not write a
        // terminating NUL; if it fails the recorded path stays empty.
        char path[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        (void)!::readlink(link.c_str(), path, sizeof path - 1);
        // HeldBy is read before the real fsync, but it reads the page cache, so it shows what this
        // sync is about to put on disk.
        gFileCalls.push_back({"fsync", path, HeldBy(fd)});
    }
    // Goes straight to the kernel through syscall; calling fsync here would call this function
    // again.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char *szFrom, const char *szTo) noexcept
{
    // The recording keeps the temporary name and the store name, which the sync test uses to find
    // the temporary file.
    if (gRecording)
        gFileCalls.push_back({"rename", szFrom, szTo});
    // renameat with AT_FDCWD for both names resolves relative paths against the working directory,
    // as rename does.
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, szFrom, AT_FDCWD, szTo));
}

namespace {

using namespace servicecfg_test;

// Found by gtest through argument-dependent lookup and used by PrintToString, so a failure prints
// each recorded call with its size and contents.
void PrintTo(const FileCall &c, std::ostream *os)
{
    *os << c.call << "(" << c.path << ", " << c.detail.size() << " bytes: " << c.detail << ")";
}

// Entries of a directory other than "." and "..", in readdir's order; an empty list when the
// directory cannot be opened. The callers compare against at most one name, so the unsorted order
// does not matter.
std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Each test here first runs SANDBOX_REQUIRED, because the writes go to the store's real
// directories under /usr/qelt/etc and /run.
class ServiceCfgWrite : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(ServiceCfgWrite, MakesTheLayerDirectoryAndReplacesTheFile)
{
    // Under umask 077 a default-mode file would be 0600 and a directory 0700, so finding 0644 and
    // 0755 below shows the library sets modes itself rather than taking the caller's umask.
    const mode_t mask = ::umask(077);
    json_object *doc = json_tokener_parse(R"({"custom":["a","b"],"n":{"k":"v"}})");
    ASSERT_TRUE(doc);
    // The two layers a caller may write; the base layer is not among them.
    for (int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(QELTServiceCfgRootObjectSet("svc", doc, type), 0);
        const std::string path = LayerPath(type, "svc");
        // The file must hold exactly the pretty-printed form, byte for byte.
        EXPECT_EQ(sandbox::ReadFile(path),
                  json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY));
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits, so stray special bits also fail the check.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        const std::string dir = path.substr(0, path.rfind('/'));
        // Walks up one component at a time and stops at the layer's root, which is not checked:
        // for a directory /run/a/b it checks /run/a/b and then /run/a.
        for (std::string d = dir; d != "/usr/qelt/etc" && d != "/run";
             d = d.substr(0, d.rfind('/'))) {
            SCOPED_TRACE(d);
            ASSERT_EQ(::stat(d.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            // Every directory the write makes must belong to root, whoever the caller is.
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
        }
        // Only the store itself may remain: a temporary file left beside it after the rename fails
        // the test.
        EXPECT_EQ(Names(dir), std::vector<std::string>{"svc.cfg"});
    }
    ::umask(mask);

    // A later write replaces the whole file, also one that did not parse.
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", "{ not json");
    // The runtime layer now holds text that does not parse; the write must not try to read or
    // merge it.
    json_object *other = json_tokener_parse(R"({"x":1})");
    // A successful write returns 0 even though the file it replaces could not be read.
    ASSERT_EQ(QELTServiceCfgRootObjectSet("svc", other, SERVICECFG_TYPE_RUNTIME), 0);
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")), R"({"x":1})");
    json_object_put(other);
    json_object_put(doc);
}

// A power cut must leave the old store or the whole new one: the temporary file holds the whole
// document and reaches the disk before it is renamed over the store.
TEST_F(ServiceCfgWrite, SyncsTheWholeDocumentBeforeTheRename)
{
    // The same document as the first test, with nested members so the pretty text spans many
    // lines.
    json_object *doc = json_tokener_parse(R"({"custom":["a","b"],"n":{"k":"v"}})");
    ASSERT_TRUE(doc);
    // The exact bytes expected both in the final file and in the temporary file at the moment it
    // is synced.
    const std::string text = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PRETTY);
    const std::string path = LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc");
    // An old store is already there, so the rename replaces a file instead of creating one.
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", "{ \"old\": 1 }\n");
    // Drops anything recorded by earlier tests in the same process.
    gFileCalls.clear();
    gRecording = true;
    const int result = QELTServiceCfgRootObjectSet("svc", doc, SERVICECFG_TYPE_OVERRIDE);
    // Recording stops before any assertion can end the test, so a failure cannot leave the hooks
    // recording.
    gRecording = false;
    json_object_put(doc);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(sandbox::ReadFile(path), text);

    // size() stands for "not found"; the loop keeps the last rename onto the store path.
    size_t renamed = gFileCalls.size();
    for (size_t i = 0; i < gFileCalls.size(); ++i)
        if (gFileCalls[i].call == "rename" && gFileCalls[i].detail == path)
            renamed = i;
    // Fails when no rename onto the store was made, and prints all recorded calls.
    ASSERT_LT(renamed, gFileCalls.size()) << ::testing::PrintToString(gFileCalls);
    const std::string temp = gFileCalls[renamed].path;
    // rfind with a start of 0 is a prefix test: the temporary file must be named path plus a dot,
    // so it sits in the store's own directory and the rename stays within one filesystem.
    EXPECT_EQ(temp.rfind(path + ".", 0), 0u) << temp;
    // Only calls made before the rename count.
    const auto before = gFileCalls.begin() + long(renamed);
    // There must be an fsync of the temporary file while it held the whole document, before the
    // rename.
    EXPECT_TRUE(std::find(gFileCalls.begin(), before, FileCall{"fsync", temp, text}) != before)
        << ::testing::PrintToString(gFileCalls);
}

struct MidwayCase {
    const char *name;
    // Chooses how the runtime directory is made to fail once the old file is in place.
    const char *how; // "readonly", "full", "busy"
    // The error code the failed write must leave behind.
    int code;
};

// Names each instance by its case name in gtest output.
void PrintTo(const MidwayCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each case mounts its own tmpfs on the runtime directory, so the failure it sets up reaches
// nothing outside it.
class ServiceCfgWriteMidway : public ::testing::TestWithParam<MidwayCase> {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_P(ServiceCfgWriteMidway, LeavesTheOldFileAsItWas)
{
    const MidwayCase &c = GetParam();
    const std::string how = c.how;
    // mkdir fails on an existing directory, so these asserts also require that no earlier case
    // left the directories behind.
    ASSERT_EQ(::mkdir("/run/qeltservice", 0755), 0);
    ASSERT_EQ(::mkdir(kRuntimeDir, 0755), 0);
    // A fresh tmpfs for each case: 16 KiB for the full case, 1 MiB for the others.
    ASSERT_EQ(::mount("qelt-test", kRuntimeDir, "tmpfs", 0, how == "full" ? "size=16k" : "size=1m"),
              0);
    const std::string path = LayerPath(SERVICECFG_TYPE_RUNTIME, "svc");
    // Contents the failed write must leave exactly as they are.
    const std::string before = "{\n  \"custom\": [ \"orw-upgrade\", \"keep\" ]\n}\n";
    sandbox::WriteFile(path, before);
    if (how == "readonly") {
        // Remounting read-only keeps the old file readable, but creating the temporary file now
        // fails, which gives QLIB_ERR_OPEN_FAILED.
        ASSERT_EQ(::mount(nullptr, kRuntimeDir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else if (how == "full") {
        // Writes 1 KiB blocks until a write or flush fails, leaving no free space on the 16 KiB
        // filesystem, so writing the temporary file gives QLIB_ERR_WRITE_FAILED.
        std::ofstream fill(std::string(kRuntimeDir) + "/fill", std::ios::binary);
        const std::string block(1024, 'f');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    } else {
        // A bind mount of the file onto itself makes the store a mount point; renaming over a
        // mount point fails with EBUSY, which gives QLIB_ERR_RENAME_FAILED after the temporary
        // file was written.
        ASSERT_EQ(::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
    }

    // A single 64 KiB string (64 << 10 = 65536 bytes), larger than the whole 16 KiB filesystem of
    // the full case.
    json_object *doc = json_object_new_object();
    json_object_object_add(doc, "custom",
                           json_object_new_string(std::string(64 << 10, 'n').c_str()));
    // Clears the last error, so the code read afterwards comes from this call.
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QELTServiceCfgRootObjectSet("svc", doc, SERVICECFG_TYPE_RUNTIME), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    // The old store must be untouched by the failed attempt.
    EXPECT_EQ(sandbox::ReadFile(path), before);
    // Anything besides the store and the filler is a temporary file the failed write left behind.
    std::vector<std::string> left;
    for (const std::string &n : Names(kRuntimeDir))
        if (n != "svc.cfg" && n != "fill")
            left.push_back(n);
    EXPECT_EQ(left, std::vector<std::string>{}) << "temporary files left";
    json_object_put(doc);
}

// One instance per way of failing, named after MidwayCase::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceCfgWriteMidway,
    ::testing::Values(MidwayCase{"ReadOnlyFileSystem", "readonly", QLIB_ERR_OPEN_FAILED},
                      MidwayCase{"FullFileSystem", "full", QLIB_ERR_WRITE_FAILED},
                      MidwayCase{"TargetIsAMountPoint", "busy", QLIB_ERR_RENAME_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceCfgWrite, RefusedWrites)
{
    json_object *doc = json_tokener_parse(R"({"a":1})");
    ASSERT_TRUE(doc);
    // A name long enough that the layer path built from it no longer fits, so Set must refuse it
    // instead of writing to a shortened path.
    const std::string longName(4070, 'n');
    struct Case {
        const char *name;
        int result;
        int code;
        std::vector<std::string> messages;
    };
    // The syslog length before the first call; each check reads only the lines logged after it
    // through LoggedSince.
    size_t seen = sandbox::Syslog().size();
    // The call under test is passed in as result, so it has already run when the lambda reads the
    // error code and the log.
    auto check = [&](const Case &c, int result) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(QLIBCErrorGetCode(), c.code);
        EXPECT_EQ(LoggedSince(&seen), c.messages);
    };
    QLIBCErrorSet(0, nullptr, 0);
    // Write logs the failing argument check, with the condition spelled out as the library's
    // message gives it.
    check({"no path",
           -1,
           QLIB_ERR_BAD_PARAMETERS,
           {"Invaild Argument (((void *)0) != szPath)=[0]\n"}},
          QELTServiceCfgRootObjectWrite(nullptr, doc));
    QLIBCErrorSet(0, nullptr, 0);
    // An empty path would put a stray temporary file in the working directory.
    check({"empty path", -1, QLIB_ERR_BAD_PARAMETERS, {"Invaild Argument (0 != *szPath)=[0]\n"}},
          QELTServiceCfgRootObjectWrite("", doc));
    QLIBCErrorSet(0, nullptr, 0);
    check({"no document", -1, QLIB_ERR_BAD_PARAMETERS, {"Invaild Argument (NULL != pObj)=[0]\n"}},
          QELTServiceCfgRootObjectWrite("/tmp/x.cfg", nullptr));
    QLIBCErrorSet(0, nullptr, 0);
    // Set refuses bad arguments with the same code but logs nothing.
    check({"set without a service", -1, QLIB_ERR_BAD_PARAMETERS, {}},
          QELTServiceCfgRootObjectSet(nullptr, doc, SERVICECFG_TYPE_RUNTIME));
    QLIBCErrorSet(0, nullptr, 0);
    check({"set without a document", -1, QLIB_ERR_BAD_PARAMETERS, {}},
          QELTServiceCfgRootObjectSet("svc", nullptr, SERVICECFG_TYPE_RUNTIME));
    QLIBCErrorSet(0, nullptr, 0);
    // 3 names none of the layer types Set accepts.
    check({"set of a bad type", -1, QLIB_ERR_BAD_PARAMETERS, {}},
          QELTServiceCfgRootObjectSet("svc", doc, 3));
    // The cut path would name another file: nothing is written anywhere.
    QLIBCErrorSet(0, nullptr, 0);
    check({"set of a path too long", -1, QLIB_ERR_VALUE_TOO_LONG, {}},
          QELTServiceCfgRootObjectSet(longName.c_str(), doc, SERVICECFG_TYPE_RUNTIME));
    // Neither refused call created a directory or a file.
    EXPECT_FALSE(Exists("/run/qeltservice"));
    EXPECT_FALSE(Exists("/tmp/x.cfg"));

    // A directory that cannot be made: the failure carries QELTFSMkdirP's record.
    QLIBCErrorSet(0, nullptr, 0);
    // The parent cannot be made under /usr/bin, which is read-only in the sandbox; the error comes
    // through unchanged from the directory step.
    EXPECT_EQ(QELTServiceCfgRootObjectWrite("/usr/bin/qelt-test-dir/x.cfg", doc), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_MKDIR_FAILED);
    const std::vector<std::string> logged = LoggedSince(&seen);
    ASSERT_EQ(logged.size(), 1u);
    // The source line number inside the message varies, so only its fixed start and end are
    // compared.
    const std::string prefix =
        "QELTFSMkdirP(/usr/bin/qelt-test-dir) failed. [0x3C00 fs_mkdir_p.cpp:";
    EXPECT_EQ(logged[0].substr(0, prefix.size()), prefix);
    // 25 is the length of "] (Read-only file system)".
    EXPECT_EQ(logged[0].substr(logged[0].size() - 25), "] (Read-only file system)");
    json_object_put(doc);
}

} // namespace

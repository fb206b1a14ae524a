// Who else may change what the update runs and makes: the updater directory, the directories
// above it and the patch's own programs in it must be root's alone, or nothing of the patch runs;
// whatever umask the caller had, nothing the update makes may be written by others; and on a
// volume root where others may rename entries, another user racing the run for the staged names
// reaches nothing of root's. Every run is bounded, so that an updater that waits for good fails
// its case instead of hanging the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "full_update_fixture.hpp"

namespace {

using e2e::FullUpdate;
using e2e::kPatch;
using e2e::Model;
namespace fs = std::filesystem;

using e2e::kRunBound;
using e2e::ModelName;
using e2e::Octal;
using sandbox::SetOwnerAndMode;
constexpr uid_t kUser = 1000; // a local user of the appliance, not root
constexpr key_t kBootLock = 0x87222760;

const std::string kManutil = std::string(kPatch) + "/updater_manutil";
const std::string kUbootScript = std::string(kPatch) + "/uboot_do_upd.sh";
constexpr const char *kManutilRan = "/run/marker/manutil";
constexpr const char *kUbootRan = "/run/marker/uboot";

std::set<std::string> Names(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// A script that leaves its marker when anything runs it.
void PlantScript(const std::string &path, const std::string &marker, uid_t owner, mode_t mode)
{
    sandbox::WriteFile(path, "#!/bin/sh\necho ran > " + marker + "\n", mode);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; // past the test's own umask
}

void PlantFifo(const std::string &path)
{
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0) << path;
}

// An ACL that lets the local user write, as `setfacl -m u:1000:rwx` makes it: the mode shows
// its mask in the group bits, 0775, with no group but root's.
void GrantUserWrite(const std::string &path)
{
    SetOwnerAndMode(path, 0, 0, 0755);
    sandbox::GrantUserAcl(path, kUser);
}

// Puts `name` of the patch in `dir` (made with that owner and mode) and a link to it in its
// place.
void MoveBehindLink(const std::string &name, const std::string &dir, uid_t owner, mode_t mode)
{
    ASSERT_TRUE(fs::create_directories(dir)) << dir;
    SetOwnerAndMode(dir, owner, owner, mode);
    const std::string at = std::string(kPatch) + "/" + name;
    fs::rename(at, dir + "/" + name);
    ASSERT_EQ(symlink((dir + "/" + name).c_str(), at.c_str()), 0) << at;
}

// Moves the patch's `name` out of the patch, into a directory of root's, and leaves an absolute
// link to it in its place.
void StoreOutside(const std::string &name)
{
    const std::string store = "/run/store";
    fs::create_directories(store);
    SetOwnerAndMode(store, 0, 0, 0755);
    const std::string at = std::string(kPatch) + "/" + name;
    fs::rename(at, store + "/" + name);
    ASSERT_EQ(symlink((store + "/" + name).c_str(), at.c_str()), 0) << at;
}

// Puts a second link between the patch's zImage link and its target: the patch's link then leads
// to `dir`/zImage, a link of `linkOwner`'s in a directory of `owner`'s.
void ChainLink(const std::string &dir, uid_t owner, mode_t mode, uid_t linkOwner)
{
    const std::string at = std::string(kPatch) + "/zImage", via = dir + "/zImage";
    ASSERT_TRUE(fs::create_directories(dir)) << dir;
    SetOwnerAndMode(dir, owner, owner, mode);
    ASSERT_EQ(symlink(fs::read_symlink(at).c_str(), via.c_str()), 0) << via;
    ASSERT_EQ(lchown(via.c_str(), linkOwner, linkOwner), 0) << via;
    fs::remove(at);
    ASSERT_EQ(symlink(via.c_str(), at.c_str()), 0) << at;
}

using Acl = std::vector<sandbox::AclEntry>;
using sandbox::kAclGroupObj, sandbox::kAclMask, sandbox::kAclOther, sandbox::kAclUser,
    sandbox::kAclUserObj;

// As `setfacl -d -m u:1000:rwx` leaves it: the named user writes through the mask.
const Acl kUserWritesAcl = sandbox::UserWritesAcl(kUser);
const Acl kOthersWriteAcl = {{kAclUserObj, 7}, {kAclGroupObj, 5}, {kAclOther, 7}};
const Acl kPlainAcl = {{kAclUserObj, 7}, {kAclGroupObj, 5}, {kAclOther, 5}};
// The named user's write is masked out: nobody but the owner writes what is made there.
const Acl kMaskedUserAcl = {
    {kAclUserObj, 7}, {kAclUser, 7, kUser}, {kAclGroupObj, 5}, {kAclMask, 5}, {kAclOther, 5}};

// The patch unpacked again, by root's tar, into a volume that has the default ACL: tar keeps the
// archive's modes, so that nothing but the ACL the tree took over tells it apart.
void UnpackUnderDefaultAcl(const Acl &acl)
{
    const sandbox::RunResult pack =
        sandbox::RunProgram({"tar", "-C", "/volume1", "-cf", "/run/patch.tar", "upd@te"});
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
    fs::remove_all(kPatch);
    sandbox::SetDefaultAcl("/volume1", acl);
    if (::testing::Test::HasFatalFailure())
        return;
    const sandbox::RunResult unpack =
        sandbox::RunProgram({"tar", "-C", "/volume1", "-xpf", "/run/patch.tar"});
    ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
    ASSERT_GT(getxattr(kPatch, "system.posix_acl_default", nullptr, 0), 0)
        << "the patch did not take over the volume's default ACL";
}

// Puts `name` of the patch at `real` beside it, and in its place a link of root's reading `text`.
void Relink(const std::string &name, const std::string &real, const std::string &text)
{
    const std::string at = std::string(kPatch) + "/" + name;
    fs::rename(at, std::string(kPatch) + "/" + real);
    ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0) << at;
}

// A volume root that every local user may add entries to, where the local user has made files
// (or, for a name ending in '/', a directory with base.spk in it) at these names.
void SharedVolumeWith(const std::vector<std::string> &names)
{
    SetOwnerAndMode("/volume1", 0, 0, 01777);
    for (const std::string &name : names) {
        std::string path = "/volume1/" + name;
        if (path.back() == '/') {
            sandbox::WriteFile(path + "base.spk", "their package");
            SetOwnerAndMode(path + "base.spk", kUser, kUser, 0644);
            path.pop_back();
        } else {
            sandbox::WriteFile(path, "theirs");
        }
        SetOwnerAndMode(path, kUser, kUser, 0755);
    }
}

class BoundedUpdate : public FullUpdate {
  protected:
    void SetUp() override
    {
        FullUpdate::SetUp();
        fs::create_directories("/run/marker");
    }
};

// ---- Where the update may be run from ------------------------------------------------------

// One scene around the updater directory: refused with the entry the refusal names, or a
// normal run.
struct TrustCase {
    const char *name;
    Model model;
    std::function<void()> scene;
    std::string refused = ""; // the entry named, "" when the update runs
    unsigned owner = 0;
    const char *mode = "";
    const char *why = "";
    bool ubootRuns = false;         // a run that must have run a uboot_do_upd.sh of root's
    const char *unjudged = nullptr; // the errno text when the refused entry cannot be looked at
    std::string via = "";           // the patch's link through which the walk reached it
    int err = ENOENT;               // the errno of an unjudged entry
    const char *volume = nullptr;   // the volume given by -v, when not the default /volume1
    bool noRoom = false;            // the sizes leave no room: hda1.tgz is moved, not unpacked
    // For a normal run: what each path reads afterwards.
    std::vector<std::pair<std::string, std::string>> reads = {};
};

void PrintTo(const TrustCase &c, std::ostream *os)
{
    *os << c.name << " on " << ModelName(c.model);
}

class UpdaterTrust : public BoundedUpdate, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(UpdaterTrust, RunsOnlyFromWhatOnlyRootMayChange)
{
    const TrustCase &c = GetParam();
    Appliance(c.model);
    std::string version = e2e::PatchVersion(8001);
    if (c.noRoom) {
        const std::string small = "packageextractsize=\"16\"";
        version.replace(version.find(small), small.size(),
                        "packageextractsize=\"" + std::to_string(1LL << 50) + "\"");
    }
    Patch(version);
    SetOwnerAndMode(kPatch, 0, 0, 0755);
    SetOwnerAndMode("/volume1", 0, 0, 0755);
    // Runs when the patch's program is run: nothing of the directory may run before its check.
    PlantScript(kManutil, kManutilRan, 0, 0755);
    c.scene();
    if (HasFatalFailure())
        return;
    const std::string volume = c.volume ? c.volume : "/volume1";
    const std::set<std::string> patchBefore = Names(kPatch), volumeBefore = Names("/volume1"),
                                givenBefore = Names(volume);
    const std::map<std::string, std::string> bootBefore =
        c.model == Model::Flash ? std::map<std::string, std::string>{} : BootFiles();
    const std::string archive =
        c.noRoom && c.refused.empty() ? sandbox::ReadFile(std::string(kPatch) + "/hda1.tgz") : "";

    sandbox::RunResult r = BoundedRun(c.volume ? std::vector<std::string>{"-v", c.volume}
                                               : std::vector<std::string>{});
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";

    if (c.refused.empty()) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Progress(), Record('R', 0));
        EXPECT_TRUE(fs::exists(kManutilRan)) << "the patch's program did not run";
        EXPECT_EQ(fs::exists(kUbootRan), c.ubootRuns);
        if (c.noRoom) {
            EXPECT_TRUE(sandbox::ReadFile(Staged("QeltUpgrade.tar.gz")) == archive);
        } else {
            EXPECT_TRUE(sandbox::ReadFile(Staged("QeltUpgrade.tar")) == payload_);
        }
        for (const auto &[path, text] : c.reads)
            EXPECT_EQ(sandbox::ReadFile(path), text) << path;
        if (c.model == Model::Flash)
            ExpectNewFlash();
        ExpectNothingLeft();
        return;
    }

    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(Progress(), Record('A', -3));
    const std::string errText =
        ", errno = " + std::to_string(c.err) + ", " + (c.unjudged ? c.unjudged : "");
    const std::string line =
        c.unjudged && c.via.empty()
            ? "only_root_may_change.cpp:N failed to stat " + c.refused + errText
        : c.unjudged ? "only_root_may_change.cpp:N " + c.via + " leads to " + c.refused +
                           ": failed to stat it" + errText
                     : "only_root_may_change.cpp:N " + (c.via.empty() ? "" : c.via + " leads to ") +
                           c.refused + " (owner " + std::to_string(c.owner) + ", mode " + c.mode +
                           ") " + c.why + ": the update is not run from there";
    const std::vector<std::string> logged =
        sandbox::SyslogSince(0, LOG_ERR, sandbox::Prefix::Numbered);
    EXPECT_TRUE(std::find(logged.begin(), logged.end(), line) != logged.end())
        << line << "\n"
        << ::testing::PrintToString(logged);
    EXPECT_EQ(UpdateLog().back(), "Failed to accomplish the update! (errno = 3)");
    EXPECT_FALSE(fs::exists(kManutilRan)) << "updater_manutil ran";
    EXPECT_FALSE(fs::exists(kUbootRan)) << "uboot_do_upd.sh ran";
    // Nothing written beside the patch (no b@ckup) nor on the volume (no qeltb@ckup, nothing
    // staged).
    EXPECT_EQ(Names(kPatch), patchBefore);
    EXPECT_EQ(Names("/volume1"), volumeBefore);
    EXPECT_EQ(Names(volume), givenBefore);
    ExpectFlashUntouched();
    // The release the tail always sends, and no other request: no reservation, no flash.
    EXPECT_EQ(sim_->Log(), std::vector<std::string>{"DRIVERBUFFER 0 -> 0"});
    EXPECT_FALSE(sim_->DriverBufferReserved());
    if (c.model != Model::Flash) {
        EXPECT_TRUE(BootFiles() == bootBefore) << "the boot partition changed";
    }
    EXPECT_LT(semget(kBootLock, 1, 0), 0) << "the boot lock was taken";
    EXPECT_FALSE(Mounted("/tmp/bootmnt"));
    EXPECT_FALSE(Mounted("/tmpRoot"));
}

const std::string kPatchDir = kPatch;
constexpr const char *kNotRoots = "is not owned by root";
constexpr const char *kWritable = "is writable by group or others";
constexpr const char *kUnsticky = "is writable by group or others without the sticky bit";
constexpr const char *kNotRegular = "is not a regular file";
constexpr const char *kAclLetsWrite = "has a default ACL that lets others write what is made in it";
constexpr const char *kLeadsElsewhere =
    "is a relative link that would lead elsewhere once the staging moves it";
constexpr const char *kIntoPatch =
    "is a link into the patch directory, which the staging moves from or leaves behind";
const std::string kPackagesDir = kPatchDir + "/packages";

const TrustCase kTrustCases[] = {
    {"AllRoots", Model::Flash, [] {}},
    // The updater directory itself.
    {"UpdaterDirWritableByAll", Model::BootDevice, [] { SetOwnerAndMode(kPatch, 0, 0, 0777); },
     kPatchDir, 0, "0777", kWritable},
    {"UpdaterDirWritableByUsersGroup", Model::Flash,
     [] { SetOwnerAndMode(kPatch, 0, kUser, 0775); }, kPatchDir, 0, "0775", kWritable},
    {"UpdaterDirOfAnotherUser", Model::Flash, [] { SetOwnerAndMode(kPatch, kUser, kUser, 0755); },
     kPatchDir, kUser, "0755", kNotRoots},
    // The directories above it: another user could put another directory in its place.
    {"VolumeWritableByAll", Model::Flash, [] { SetOwnerAndMode("/volume1", 0, 0, 0777); },
     "/volume1", 0, "0777", kUnsticky},
    {"VolumeWritableByUsersGroup", Model::Flash,
     [] { SetOwnerAndMode("/volume1", 0, kUser, 0775); }, "/volume1", 0, "0775", kUnsticky},
    {"VolumeOfAnotherUser", Model::Flash, [] { SetOwnerAndMode("/volume1", kUser, kUser, 0755); },
     "/volume1", kUser, "0755", kNotRoots},
    {"VolumeWritableByAllSticky", Model::Flash, [] { SetOwnerAndMode("/volume1", 0, 0, 01777); }},
    // The sticky bit keeps others from renaming what is not theirs: not the owner of the
    // directory, nor anyone in the updater's own directory.
    {"VolumeStickyOfAnotherUser", Model::Flash,
     [] { SetOwnerAndMode("/volume1", kUser, kUser, 01777); }, "/volume1", kUser, "1777",
     kNotRoots},
    {"UpdaterDirWritableByAllSticky", Model::Flash, [] { SetOwnerAndMode(kPatch, 0, 0, 01777); },
     kPatchDir, 0, "1777", kWritable},
    // Root's group may be anyone's: an ACL shows as its mask there.
    {"VolumeWritableByRootsGroup", Model::Flash, [] { SetOwnerAndMode("/volume1", 0, 0, 0775); },
     "/volume1", 0, "0775", kUnsticky},
    {"VolumeAclForAUser", Model::Flash, [] { GrantUserWrite("/volume1"); }, "/volume1", 0, "0775",
     kUnsticky},
    {"UpdaterDirAclForAUser", Model::BootDevice, [] { GrantUserWrite(kPatch); }, kPatchDir, 0,
     "0775", kWritable},
    // Two levels above, whatever the parent is.
    {"RootWritableByAll", Model::Flash, [] { SetOwnerAndMode("/", 0, 0, 0777); }, "/", 0, "0777",
     kUnsticky},
    {"RootOfAnotherUser", Model::Flash, [] { SetOwnerAndMode("/", kUser, kUser, 0755); }, "/",
     kUser, "0755", kNotRoots},
    // The patch's program, which the update runs as root.
    {"ManutilOfAnotherUser", Model::Flash, [] { SetOwnerAndMode(kManutil, kUser, kUser, 0755); },
     kManutil, kUser, "0755", kNotRoots},
    {"ManutilWritableByOthers", Model::Flash, [] { SetOwnerAndMode(kManutil, 0, 0, 0757); },
     kManutil, 0, "0757", kWritable},
    {"ManutilWritableByUsersGroup", Model::Flash, [] { SetOwnerAndMode(kManutil, 0, kUser, 0775); },
     kManutil, 0, "0775", kWritable},
    {"ManutilFifo", Model::Flash, [] { PlantFifo(kManutil); }, kManutil, 0, "0644", kNotRegular},
    // A link is not the file it names, whoever owns that.
    {"ManutilLinkToRootsScript", Model::Flash,
     [] {
         PlantScript("/run/elsewhere/updater_manutil", kManutilRan, 0, 0755);
         fs::remove(kManutil);
         ASSERT_EQ(symlink("/run/elsewhere/updater_manutil", kManutil.c_str()), 0);
     },
     kManutil, 0, "0777", kNotRegular},
    // The boot loader's script, which the flash update hands to /bin/sh.
    {"UbootScriptOfAnotherUser", Model::Emmc,
     [] { PlantScript(kUbootScript, kUbootRan, kUser, 0755); }, kUbootScript, kUser, "0755",
     kNotRoots},
    {"UbootScriptWritableByOthers", Model::Flash,
     [] { PlantScript(kUbootScript, kUbootRan, 0, 0757); }, kUbootScript, 0, "0757", kWritable},
    {"UbootScriptFifo", Model::Flash, [] { PlantFifo(kUbootScript); }, kUbootScript, 0, "0644",
     kNotRegular},
    {"UbootScriptOfRoot", Model::Flash, [] { PlantScript(kUbootScript, kUbootRan, 0, 0755); }, "",
     0, "", "", true},
    {"UbootScriptOfAnotherUserWithoutManutil", Model::Flash,
     [] {
         fs::remove(kManutil);
         PlantScript(kUbootScript, kUbootRan, kUser, 0755);
     },
     kUbootScript, kUser, "0755", kNotRoots},
    // Everything else of the patch: what is flashed, staged or installed at the next boot.
    {"ArchiveOfAnotherUser", Model::Flash,
     [] { SetOwnerAndMode(kPatchDir + "/hda1.tgz", kUser, kUser, 0644); }, kPatchDir + "/hda1.tgz",
     kUser, "0644", kNotRoots},
    {"VersionOfAnotherUser", Model::Emmc,
     [] { SetOwnerAndMode(kPatchDir + "/VERSION", kUser, kUser, 0644); }, kPatchDir + "/VERSION",
     kUser, "0644", kNotRoots},
    {"ZImageOfAnotherUser", Model::Flash,
     [] { SetOwnerAndMode(kPatchDir + "/zImage", kUser, kUser, 0644); }, kPatchDir + "/zImage",
     kUser, "0644", kNotRoots},
    {"PackagesOfAnotherUser", Model::Flash,
     [] { SetOwnerAndMode(kPatchDir + "/packages", kUser, kUser, 0755); }, kPatchDir + "/packages",
     kUser, "0755", kNotRoots},
    {"IndexdbWritableByAll", Model::Flash,
     [] { SetOwnerAndMode(kPatchDir + "/indexdb.txz", 0, 0, 0666); }, kPatchDir + "/indexdb.txz", 0,
     "0666", kWritable},
    {"PackageWritableByAll", Model::BootDevice,
     [] { SetOwnerAndMode(kPatchDir + "/packages/base.spk", 0, 0, 0666); },
     kPatchDir + "/packages/base.spk", 0, "0666", kWritable},
    // A link is judged by where it leads: the file and the directories on its way.
    {"ZImageLinkIntoAnotherUsersDir", Model::Flash,
     [] { MoveBehindLink("zImage", "/run/theirs", kUser, 0755); }, "/run/theirs", kUser, "0755",
     kNotRoots, false, nullptr, kPatchDir + "/zImage"},
    {"ZImageLinkIntoOpenDir", Model::Flash, [] { MoveBehindLink("zImage", "/run/open", 0, 0777); },
     "/run/open", 0, "0777", kUnsticky, false, nullptr, kPatchDir + "/zImage"},
    {"ZImageLinkToFileWritableByAll", Model::Flash,
     [] {
         MoveBehindLink("zImage", "/run/images", 0, 0700);
         SetOwnerAndMode("/run/images/zImage", 0, 0, 0666);
     },
     "/run/images/zImage", 0, "0666", kWritable, false, nullptr, kPatchDir + "/zImage"},
    {"ZImageLinkIntoRootOnlyDir", Model::Flash,
     [] { MoveBehindLink("zImage", "/run/images", 0, 0700); }},
    // The way to it is taken again each time the name is used: a link on that way is judged
    // with the directory that holds it, and whatever it leads through.
    {"ZImageLinkThroughAnotherUsersDir", Model::Flash,
     [] {
         MoveBehindLink("zImage", "/run/images", 0, 0700);
         ChainLink("/run/theirs", kUser, 0755, kUser);
     },
     "/run/theirs", kUser, "0755", kNotRoots, false, nullptr, kPatchDir + "/zImage"},
    {"ZImageLinkThroughALinkOfAnotherUserInAStickyDir", Model::Flash,
     [] {
         MoveBehindLink("zImage", "/run/images", 0, 0700);
         ChainLink("/run/shared", 0, 01777, kUser);
     },
     "/run/shared/zImage", kUser, "0777", kNotRoots, false, nullptr, kPatchDir + "/zImage"},
    {"ZImageLinkThroughRootsLinks", Model::Flash,
     [] {
         MoveBehindLink("zImage", "/run/images", 0, 0700);
         ChainLink("/run/shared", 0, 01777, 0);
     }},
    {"ZImageRelativeLinkIntoAnotherUsersDir", Model::Flash,
     [] {
         MoveBehindLink("zImage", "/run/theirs", kUser, 0755);
         const std::string at = std::string(kPatch) + "/zImage";
         fs::remove(at);
         ASSERT_EQ(symlink("./../../run/theirs/zImage", at.c_str()), 0) << at;
     },
     "/run/theirs", kUser, "0755", kNotRoots, false, nullptr, kPatchDir + "/zImage"},
    // A link to a name that is not there is a missing file where no one else could make that
    // name, and stands for a file anyone may put there in a directory open to others.
    {"StrayLinkToAMissingNameInThePatch", Model::Flash,
     [] { ASSERT_EQ(symlink("gone", (kPatchDir + "/stray").c_str()), 0); }},
    {"LinkToAMissingNameInAStickyDir", Model::Flash,
     [] {
         sandbox::WriteFile("/run/shared/.keep", "");
         SetOwnerAndMode("/run/shared", 0, 0, 01777);
         ASSERT_EQ(symlink("/run/shared/gone", (kPatchDir + "/stray").c_str()), 0);
     },
     "/run/shared/gone", 0, "", "", false, "No such file or directory", kPatchDir + "/stray"},
    // A name below a file is as missing as one that is not there, under the same rule.
    {"LinkThroughAFileInAStickyDir", Model::Flash,
     [] {
         sandbox::WriteFile("/run/shared/file", "");
         SetOwnerAndMode("/run/shared", 0, 0, 01777);
         ASSERT_EQ(symlink("/run/shared/file/zImage", (kPatchDir + "/stray").c_str()), 0);
     },
     "/run/shared/file/zImage", 0, "", "", false, "Not a directory", kPatchDir + "/stray", ENOTDIR},
    // A moved link that leads back into the patch would, once moved, name what the move emptied
    // or what goes with the unpacked patch, a name others may make again on a shared volume.
    {"AbsoluteArchiveLinkIntoThePatch", Model::Flash,
     [] { Relink("hda1.tgz", "hda1-7512.tgz", kPatchDir + "/hda1-7512.tgz"); },
     kPatchDir + "/hda1.tgz", 0, "0777", kIntoPatch},
    {"AbsolutePackageLinkIntoThePatch", Model::Emmc,
     [] {
         ASSERT_TRUE(fs::create_directory(kPackagesDir + "/real"));
         SetOwnerAndMode(kPackagesDir + "/real", 0, 0, 0755);
         fs::rename(kPackagesDir + "/base.spk", kPackagesDir + "/real/pkgA.qpkg");
         ASSERT_EQ(symlink((kPackagesDir + "/real/pkgA.qpkg").c_str(),
                           (kPackagesDir + "/pkgA.qpkg").c_str()),
                   0);
         SharedVolumeWith({});
     },
     kPackagesDir + "/pkgA.qpkg", 0, "0777", kIntoPatch},
    {"PackageLinkIntoThePatchThroughALink", Model::BootDevice,
     [] {
         fs::create_directories("/run/alias");
         ASSERT_EQ(symlink(kPatchDir.c_str(), "/run/alias/patch"), 0);
         ASSERT_TRUE(fs::create_directory(kPackagesDir + "/sub"));
         SetOwnerAndMode(kPackagesDir + "/sub", 0, 0, 0755);
         ASSERT_EQ(symlink("/run/alias/patch/VERSION", (kPackagesDir + "/sub/pkgA.qpkg").c_str()),
                   0);
     },
     kPackagesDir + "/sub/pkgA.qpkg", 0, "0777", kIntoPatch},
    // Each directory is walked once, whatever links lead there again; a cycle ends.
    {"LinkBackToThePatch", Model::Flash,
     [] { ASSERT_EQ(symlink(".", (kPatchDir + "/self").c_str()), 0); }},
    {"LinkToItself", Model::Flash,
     [] { ASSERT_EQ(symlink("loop", (kPatchDir + "/loop").c_str()), 0); }, kPatchDir + "/loop", 0,
     "", "", false, "Too many levels of symbolic links", "", ELOOP},
    {"ZImageLinkIntoStickyDir", Model::Flash,
     [] { MoveBehindLink("zImage", "/run/shared", 0, 01777); }},
    {"PackagesLinkToTreeWithFileOfAnotherUser", Model::Flash,
     [] {
         MoveBehindLink("packages", "/run/pkgs", 0, 0755);
         SetOwnerAndMode("/run/pkgs/packages/base.spk", kUser, kUser, 0644);
     },
     "/run/pkgs/packages/base.spk", kUser, "0644", kNotRoots, false, nullptr,
     kPatchDir + "/packages"},
    // Unpacked as the README says from an archive of another user's with group write: root's
    // tar keeps the archive's modes unless told not to, and then the umask applies.
    {"UnpackedAsTheReadmeSays", Model::Flash,
     [] {
         const std::string pack = "tar -C " + kPatchDir +
                                  " --owner=1000 --group=1000 --mode=g+w -cf /run/patch.tar . && "
                                  "rm -rf " +
                                  kPatchDir + "/* && umask 022 && tar -C " + kPatchDir +
                                  " --no-same-owner --no-same-permissions -xf /run/patch.tar";
         ASSERT_EQ(std::system(pack.c_str()), 0);
         struct stat st;
         ASSERT_EQ(stat((kPatchDir + "/zImage").c_str(), &st), 0);
         ASSERT_EQ(st.st_mode & 07777, 0644u) << "the archive was unpacked with its own modes";
     }},
    // What an earlier run left: root's, as the update makes it.
    {"EarlierBackupsLeft", Model::Flash,
     [] {
         sandbox::WriteFile(kPatchDir + "/b@ckup/mtd_zImage", "an earlier backup");
         SetOwnerAndMode(kPatchDir + "/b@ckup", 0, 0, 0755);
     }}, // What the run makes takes the default ACL of the directory it is made in, whatever mode
    // the run gives it: one that hands write to others refuses the patch, wherever the run
    // makes something (the volume's root, the updater directory and each directory below).
    {.name = "VolumeDefaultAclForAUser",
     .model = Model::Flash,
     .scene = [] { UnpackUnderDefaultAcl(kUserWritesAcl); },
     .refused = "/volume1",
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "VolumeDefaultAclForAUser",
     .model = Model::Emmc,
     .scene = [] { UnpackUnderDefaultAcl(kUserWritesAcl); },
     .refused = "/volume1",
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "VolumeDefaultAclForAUser",
     .model = Model::BootDevice,
     .scene = [] { UnpackUnderDefaultAcl(kUserWritesAcl); },
     .refused = "/volume1",
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "VolumeDefaultAclForOthers",
     .model = Model::Flash,
     .scene = [] { UnpackUnderDefaultAcl(kOthersWriteAcl); },
     .refused = "/volume1",
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "VolumeDefaultAclForOthers",
     .model = Model::Emmc,
     .scene = [] { UnpackUnderDefaultAcl(kOthersWriteAcl); },
     .refused = "/volume1",
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "VolumeDefaultAclForOthers",
     .model = Model::BootDevice,
     .scene = [] { UnpackUnderDefaultAcl(kOthersWriteAcl); },
     .refused = "/volume1",
     .mode = "0755",
     .why = kAclLetsWrite},
    // The volume judged is the one the run stages on, not the one that holds the patch.
    {.name = "GivenVolumeDefaultAclForAUser",
     .model = Model::BootDevice,
     .scene =
         [] {
             ASSERT_TRUE(fs::create_directory("/volume2"));
             SetOwnerAndMode("/volume2", 0, 0, 0755);
             sandbox::SetDefaultAcl("/volume2", kUserWritesAcl);
         },
     .refused = "/volume2",
     .mode = "0755",
     .why = kAclLetsWrite,
     .volume = "/volume2"},
    {.name = "UpdaterDirDefaultAclForAUser",
     .model = Model::Flash,
     .scene = [] { sandbox::SetDefaultAcl(kPatch, kUserWritesAcl); },
     .refused = kPatchDir,
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "UpdaterDirDefaultAclForOthers",
     .model = Model::BootDevice,
     .scene = [] { sandbox::SetDefaultAcl(kPatch, kOthersWriteAcl); },
     .refused = kPatchDir,
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "PackagesDefaultAclForAUser",
     .model = Model::Emmc,
     .scene = [] { sandbox::SetDefaultAcl(kPackagesDir, kUserWritesAcl); },
     .refused = kPackagesDir,
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "PackagesDefaultAclForOthers",
     .model = Model::Flash,
     .scene = [] { sandbox::SetDefaultAcl(kPackagesDir, kOthersWriteAcl); },
     .refused = kPackagesDir,
     .mode = "0755",
     .why = kAclLetsWrite},
    {.name = "VolumeDefaultAclPlain",
     .model = Model::BootDevice,
     .scene = [] { UnpackUnderDefaultAcl(kPlainAcl); }},
    {.name = "VolumeDefaultAclForAUserMaskedOut",
     .model = Model::BootDevice,
     .scene = [] { UnpackUnderDefaultAcl(kMaskedUserAcl); }},
    {.name = "TmpDefaultAclPlain",
     .model = Model::Emmc,
     .scene = [] { sandbox::SetDefaultAcl("/tmp", kPlainAcl); }},
    // The staging moves hda1.tgz (when there is no room to unpack it), indexdb.txz,
    // qelthdpack_img.txz and packages to the volume's root, links and all: a relative link
    // there then leads from the volume's root, to whatever another user made at that name.
    {.name = "ArchiveLinkToItsNeighbourOnSharedVolume",
     .model = Model::Flash,
     .scene =
         [] {
             Relink("hda1.tgz", "hda1-7512.tgz", "hda1-7512.tgz");
             SharedVolumeWith({"hda1-7512.tgz"});
         },
     .refused = kPatchDir + "/hda1.tgz",
     .mode = "0777",
     .why = kLeadsElsewhere,
     .noRoom = true},
    {.name = "ArchiveLinkToItsNeighbourOnRootsVolume",
     .model = Model::BootDevice,
     .scene = [] { Relink("hda1.tgz", "hda1-7512.tgz", "hda1-7512.tgz"); },
     .refused = kPatchDir + "/hda1.tgz",
     .mode = "0777",
     .why = kLeadsElsewhere,
     .noRoom = true},
    {.name = "IndexdbLinkToItsNeighbourOnSharedVolume",
     .model = Model::Emmc,
     .scene =
         [] {
             Relink("indexdb.txz", "indexdb-7512.txz", "./indexdb-7512.txz");
             SharedVolumeWith({"indexdb-7512.txz"});
         },
     .refused = kPatchDir + "/indexdb.txz",
     .mode = "0777",
     .why = kLeadsElsewhere},
    {.name = "IndexdbLinkToItsNeighbourOnRootsVolume",
     .model = Model::Flash,
     .scene = [] { Relink("indexdb.txz", "indexdb-7512.txz", "indexdb-7512.txz"); },
     .refused = kPatchDir + "/indexdb.txz",
     .mode = "0777",
     .why = kLeadsElsewhere},
    {.name = "HdpackLinkToItsNeighbourOnSharedVolume",
     .model = Model::Flash,
     .scene =
         [] {
             Relink("qelthdpack_img.txz", "hdpack-7512.txz", "hdpack-7512.txz");
             SharedVolumeWith({"hdpack-7512.txz"});
         },
     .refused = kPatchDir + "/qelthdpack_img.txz",
     .mode = "0777",
     .why = kLeadsElsewhere},
    {.name = "PackagesLinkToItsNeighbourOnSharedVolume",
     .model = Model::Flash,
     .scene =
         [] {
             Relink("packages", "packages-7512", "packages-7512");
             SharedVolumeWith({"packages-7512/"});
         },
     .refused = kPackagesDir,
     .mode = "0777",
     .why = kLeadsElsewhere},
    // Inside packages, which moves whole, a link must stay inside as the kernel resolves it.
    {.name = "PackageLinkOutOfPackagesOnSharedVolume",
     .model = Model::Flash,
     .scene =
         [] {
             sandbox::WriteFile(kPatchDir + "/pkgA.qpkg", "package A");
             ASSERT_EQ(symlink("../pkgA.qpkg", (kPackagesDir + "/pkgA.qpkg").c_str()), 0);
             SharedVolumeWith({"pkgA.qpkg"});
         },
     .refused = kPackagesDir + "/pkgA.qpkg",
     .mode = "0777",
     .why = kLeadsElsewhere},
    {.name = "PackageLinkOutOfPackagesOnRootsVolume",
     .model = Model::BootDevice,
     .scene =
         [] {
             sandbox::WriteFile(kPatchDir + "/pkgA.qpkg", "package A");
             ASSERT_EQ(symlink("../pkgA.qpkg", (kPackagesDir + "/pkgA.qpkg").c_str()), 0);
         },
     .refused = kPackagesDir + "/pkgA.qpkg",
     .mode = "0777",
     .why = kLeadsElsewhere},
    // From a directory below packages, as from packages itself.
    {.name = "PackageLinkOutOfASubdirectoryOnSharedVolume",
     .model = Model::Flash,
     .scene =
         [] {
             sandbox::WriteFile(kPatchDir + "/pkgA.qpkg", "package A");
             ASSERT_TRUE(fs::create_directory(kPackagesDir + "/sub"));
             SetOwnerAndMode(kPackagesDir + "/sub", 0, 0, 0755);
             ASSERT_EQ(symlink("../../pkgA.qpkg", (kPackagesDir + "/sub/pkgA.qpkg").c_str()), 0);
             SharedVolumeWith({"pkgA.qpkg"});
         },
     .refused = kPackagesDir + "/sub/pkgA.qpkg",
     .mode = "0777",
     .why = kLeadsElsewhere},
    // Out by its name and back in: after the move "../packages" is the volume's, not the patch's.
    {.name = "PackageLinkOutAndBackInOnSharedVolume",
     .model = Model::Emmc,
     .scene =
         [] {
             ASSERT_EQ(symlink("../packages/base.spk", (kPackagesDir + "/pkgB.qpkg").c_str()), 0);
             SharedVolumeWith({"packages/"});
         },
     .refused = kPackagesDir + "/pkgB.qpkg",
     .mode = "0777",
     .why = kLeadsElsewhere},
    // "here/.." reads as packages itself, but "here" is packages, and its ".." the patch's
    // directory.
    {.name = "PackageLinkUpThroughALinkOnSharedVolume",
     .model = Model::Flash,
     .scene =
         [] {
             sandbox::WriteFile(kPatchDir + "/pkgA.qpkg", "package A");
             ASSERT_EQ(symlink(".", (kPackagesDir + "/here").c_str()), 0);
             ASSERT_EQ(symlink("here/../pkgA.qpkg", (kPackagesDir + "/pkgB.qpkg").c_str()), 0);
             SharedVolumeWith({"pkgA.qpkg"});
         },
     .refused = kPackagesDir + "/pkgB.qpkg",
     .mode = "0777",
     .why = kLeadsElsewhere},
    // What leads to the same file from both places runs as ever.
    {.name = "RootsAbsoluteLinksAtTheMovedNames",
     .model = Model::BootDevice,
     .scene =
         [] {
             for (const char *name : {"hda1.tgz", "indexdb.txz", "qelthdpack_img.txz", "packages"})
                 StoreOutside(name);
             SharedVolumeWith({});
         },
     .reads = {{"/volume1/QeltUpgradeIndexdb.txz", "index"},
               {"/volume1/QeltUpgradeQelthdpackImg.txz", "hdpack"},
               {"/volume1/QeltUpgradePackages/base.spk", "package"}}},
    {.name = "RootsAbsoluteArchiveLinkMoved",
     .model = Model::Flash,
     .scene = [] { StoreOutside("hda1.tgz"); },
     .noRoom = true},
    {.name = "PackageLinksStayingInPackages",
     .model = Model::Emmc,
     .scene =
         [] {
             ASSERT_EQ(symlink("base.spk", (kPackagesDir + "/pkgB.qpkg").c_str()), 0);
             // Up twice from sub/deeper, where "deep" leads: packages itself.
             ASSERT_TRUE(fs::create_directories(kPackagesDir + "/sub/deeper"));
             SetOwnerAndMode(kPackagesDir + "/sub", 0, 0, 0755);
             SetOwnerAndMode(kPackagesDir + "/sub/deeper", 0, 0, 0755);
             ASSERT_EQ(symlink("sub/deeper", (kPackagesDir + "/deep").c_str()), 0);
             ASSERT_EQ(symlink("deep/../../base.spk", (kPackagesDir + "/pkgC.qpkg").c_str()), 0);
             SharedVolumeWith({"base.spk"});
         },
     .reads = {{"/volume1/QeltUpgradePackages/pkgB.qpkg", "package"},
               {"/volume1/QeltUpgradePackages/pkgC.qpkg", "package"}}},
    // A flash image is read where it stands.
    {.name = "RootsRelativeZImageLink",
     .model = Model::Flash,
     .scene =
         [] {
             ASSERT_TRUE(fs::create_directory(kPatchDir + "/images"));
             SetOwnerAndMode(kPatchDir + "/images", 0, 0, 0755);
             fs::rename(kPatchDir + "/zImage", kPatchDir + "/images/zImage");
             ASSERT_EQ(symlink("images/zImage", (kPatchDir + "/zImage").c_str()), 0);
         }},
};

INSTANTIATE_TEST_SUITE_P(Scenes, UpdaterTrust, ::testing::ValuesIn(kTrustCases),
                         [](const auto &info) {
                             return std::string(info.param.name) + "_" +
                                    ModelName(info.param.model);
                         });

// A zImage that is a link to a name no one else could make, not there or below a file, is a
// missing zImage: its partition stays as it was, and the rest of the flash is rewritten.
class MissingZImage : public BoundedUpdate, public ::testing::WithParamInterface<const char *> {};

TEST_P(MissingZImage, LeavesItsPartitionAlone)
{
    Appliance(Model::Flash);
    Patch();
    const std::string zImage = kPatchDir + "/zImage";
    fs::remove(zImage);
    ASSERT_EQ(symlink(GetParam(), zImage.c_str()), 0);

    sandbox::RunResult r = BoundedRun();
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const qeltsim::FlashPartition kernel = sim_->Partition(1);
    EXPECT_EQ(kernel.start, tableBefore_[1].start);
    EXPECT_EQ(kernel.size, tableBefore_[1].size);
    EXPECT_TRUE(Partition(kernel.start, kernel.size) ==
                flashBefore_.substr(kernel.start, kernel.size))
        << "the kernel's partition changed";
    const qeltsim::FlashPartition rd = sim_->Partition(2);
    EXPECT_TRUE(Partition(rd.start, static_cast<uint32_t>(new_.rd.size())) == new_.rd)
        << "the rest of the flash was not rewritten";
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Links, MissingZImage, ::testing::Values("zImage-gone", "VERSION/zImage"),
                         [](const auto &info) {
                             return std::string(info.index == 0 ? "NotThere" : "BelowAFile");
                         });

// A link into the kernel's own trees is refused, and the line names the patch's entry, which
// is what the operator can take away, not where in /proc the walk gave up.
TEST_F(BoundedUpdate, ALinkIntoProcIsRefusedByItsEntry)
{
    Appliance(Model::Flash);
    Patch();
    ASSERT_EQ(symlink("/proc", (kPatchDir + "/stray").c_str()), 0);

    sandbox::RunResult r = BoundedRun();
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 3) << r.err;
    const std::string named = "only_root_may_change.cpp:N " + kPatchDir + "/stray leads to /";
    const std::vector<std::string> logged =
        sandbox::SyslogSince(0, LOG_ERR, sandbox::Prefix::Numbered);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string &line) {
        return line.rfind(named, 0) == 0;
    })) << ::testing::PrintToString(logged);
    ExpectFlashUntouched();
}

// ---- Under the caller's umask -------------------------------------------------------------

// One run under umask 000, and what it made that must be root's alone to write: each path, and
// every entry beneath it.
struct UmaskCase {
    const char *name;
    Model model;
    std::function<void(FullUpdate &)> fault;
    int code;
    std::vector<std::string> made;
};

void PrintTo(const UmaskCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdaterUmask : public BoundedUpdate, public ::testing::WithParamInterface<UmaskCase> {};

// Each path must have been made; it and everything beneath it may be written by its owner only.
void ExpectOnlyOwnerWrites(const std::vector<std::string> &made)
{
    std::set<std::string> paths;
    for (const std::string &path : made) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " was not made";
        paths.insert(path);
        if (S_ISDIR(st.st_mode))
            for (const auto &e : fs::recursive_directory_iterator(path))
                paths.insert(e.path().string());
    }
    for (const std::string &path : paths) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u)
            << path << " has mode " << Octal(st.st_mode);
    }
}

TEST_P(UpdaterUmask, LeavesNothingWritableByOthers)
{
    const UmaskCase &c = GetParam();
    Appliance(c.model);
    Patch();
    if (c.fault)
        c.fault(*this);

    sandbox::RunResult r = BoundedRun({}, "000");
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    ASSERT_EQ(r.exitCode, c.code) << r.err;
    ExpectOnlyOwnerWrites(c.made);
    // The System Migration copy on the root partition.
    if (c.code == 0) {
        fs::create_directories("/run/rootlook");
        ASSERT_EQ(mount("/dev/sda1", "/run/rootlook", "ext2", MS_RDONLY, nullptr), 0);
        ExpectOnlyOwnerWrites({"/run/rootlook/.qelt"});
        umount("/run/rootlook");
    }
}

const std::string kBackups = std::string(kPatch) + "/b@ckup";

const UmaskCase kUmaskCases[] = {
    {"FlashStaged",
     Model::Flash,
     {},
     0,
     {"/volume1/QeltUpgrade.tar", "/volume1/checksum.qelt", "/tmp/update.progress",
      "/var/log/qeltupdate.log"}},
    // A roll-back that fails keeps the flash backups, the only copy of the old flash.
    {"FlashBackupsKept",
     Model::Flash,
     [](FullUpdate &t) {
         t.sim_->FailRequest("FISENTRY", "*", 2, EIO); // the patch of the second partition
         t.sim_->FailRequest("FISENTRY", "*", 3, EIO); // the roll-back of the first
     },
     20,
     {kBackups, kBackups + "/mtd_RedBoot", kBackups + "/mtd_zImage", kBackups + "/mtd_rd.gz",
      kBackups + "/mtd_vendor", kBackups + "/mtd_FIS Directory"}},
    {"BootDeviceStaged",
     Model::BootDevice,
     {},
     0,
     {"/volume1/qeltb@ckup", "/volume1/qeltb@ckup/zImage", "/volume1/qeltb@ckup/rd.gz",
      "/volume1/QeltUpgrade.tar", "/volume1/checksum.qelt", "/tmp/update.progress"}},
};

INSTANTIATE_TEST_SUITE_P(Umask000, UpdaterUmask, ::testing::ValuesIn(kUmaskCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Another user racing the run on a volume root without the sticky bit ------------------

// The update runs from a directory of root's and stages on /volume2, whose root the racing user
// may write and rename entries in: every local user by mode 0777, or that one by an ACL on a
// root's 0755.
constexpr const char *kOpenVolume = "/volume2";

struct RaceCase {
    Model model;
    int code;
    char phase;
    const char *refusedName; // the fixed name whose refusal ends the run (a pattern)
    bool acl = false;        // root's 0755 with an ACL that lets the racer write, not mode 0777
};

std::string RaceName(const RaceCase &c)
{
    return std::string(ModelName(c.model)) + (c.acl ? "Acl" : "");
}

void PrintTo(const RaceCase &c, std::ostream *os)
{
    *os << RaceName(c);
}

class RacedOpenVolume : public BoundedUpdate, public ::testing::WithParamInterface<RaceCase> {
  protected:
    void TearDown() override
    {
        StopRacer();
        BoundedUpdate::TearDown();
    }

    // A process of another user that, for as long as it lives, renames whatever stands at each
    // staged name away and plants there a link to root's victim of that name.
    void StartRacer(const std::vector<std::string> &names)
    {
        std::vector<std::string> at, victim;
        for (const std::string &name : names) {
            at.push_back(std::string(kOpenVolume) + "/" + name);
            victim.push_back("/run/victim/" + name);
        }
        racer_ = fork();
        ASSERT_GE(racer_, 0);
        if (racer_ == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0)
                _exit(1);
            for (unsigned long n = 0;; ++n) {
                for (size_t i = 0; i < at.size(); ++i) {
                    struct stat st;
                    if (lstat(at[i].c_str(), &st) == 0) {
                        if (S_ISLNK(st.st_mode) && st.st_uid == kUser)
                            continue;
                        char aside[64];
                        std::snprintf(aside, sizeof aside, "%s/.aside.%lu.%zu", kOpenVolume, n, i);
                        (void)rename(at[i].c_str(), aside);
                    }
                    (void)symlink(victim[i].c_str(), at[i].c_str());
                }
            }
        }
        // The run starts once every link stands.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (const std::string &path : at) {
            struct stat st;
            while (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "no link planted at " << path;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // The racer must still be racing when it is stopped: one that gave up early raced nothing.
    void StopRacer()
    {
        if (racer_ <= 0)
            return;
        ASSERT_EQ(kill(racer_, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(racer_, &status, 0), racer_);
        racer_ = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the racer ended on its own, status " << status;
    }

    pid_t racer_ = -1;
};

// A victim as root left it: its type, owner, mode, and contents or entries.
std::string Describe(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "<gone>";
    std::string text = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                       Octal(st.st_mode) + (S_ISDIR(st.st_mode) ? " dir" : " file") + " ";
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &name : Names(path))
            text += name + ",";
    } else {
        text += sandbox::ReadFile(path);
    }
    return text;
}

TEST_P(RacedOpenVolume, EndsAtTheRefusalAndReachesNothingOfRoots)
{
    const RaceCase &c = GetParam();
    Appliance(c.model);
    Patch();
    ASSERT_TRUE(fs::create_directory(kOpenVolume));
    if (c.acl)
        GrantUserWrite(kOpenVolume);
    else
        SetOwnerAndMode(kOpenVolume, 0, 0, 0777);
    if (HasFatalFailure())
        return;

    const std::vector<std::string> files = {"QeltUpgrade.tar", "QeltUpgrade.tar.gz",
                                            "checksum.qelt", "QeltUpgradeIndexdb.txz",
                                            "QeltUpgradeQelthdpackImg.txz"};
    const std::vector<std::string> dirs = {"QeltUpgradePackages", "qeltb@ckup"};
    ASSERT_TRUE(fs::create_directory("/run/victim"));
    SetOwnerAndMode("/run/victim", 0, 0, 0700);
    for (const std::string &name : files)
        sandbox::WriteFile("/run/victim/" + name, "root's own " + name, 0600);
    for (const std::string &name : dirs)
        ASSERT_TRUE(fs::create_directory("/run/victim/" + name));
    std::map<std::string, std::string> victimsBefore;
    for (const auto &e : fs::recursive_directory_iterator("/run/victim"))
        victimsBefore[e.path().string()] = Describe(e.path().string());
    const std::map<std::string, std::string> bootBefore =
        c.model == Model::Flash ? std::map<std::string, std::string>{} : BootFiles();

    // What an earlier run left there, root's: the racer renames it away first.
    sandbox::WriteFile(std::string(kOpenVolume) + "/checksum.qelt", "an earlier run's list\n");
    sandbox::WriteFile(std::string(kOpenVolume) + "/qeltb@ckup/zImage", "an earlier backup");

    std::vector<std::string> names = files;
    names.insert(names.end(), dirs.begin(), dirs.end());
    StartRacer(names);
    if (HasFatalFailure())
        return;
    sandbox::RunResult r = BoundedRun({"-v", kOpenVolume});
    StopRacer();

    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(Progress(), Record(c.phase, -c.code));
    EXPECT_EQ(UpdateLog().back(),
              "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
    // Ended by the refusal of the name, not by whatever the race happened to break.
    const std::regex refusal(std::string("^") + kOpenVolume + "/" + c.refusedName +
                             ": refused to use the fixed name: .*");
    const std::vector<std::string> logged = sandbox::SyslogSince(0, LOG_ERR);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string &l) {
        return std::regex_match(l, refusal);
    })) << ::testing::PrintToString(logged);

    std::map<std::string, std::string> victimsAfter;
    for (const auto &e : fs::recursive_directory_iterator("/run/victim"))
        victimsAfter[e.path().string()] = Describe(e.path().string());
    EXPECT_EQ(victimsAfter, victimsBefore);
    ExpectFlashUntouched();
    if (c.model != Model::Flash) {
        EXPECT_TRUE(BootFiles() == bootBefore) << "the boot partition changed";
    }
    EXPECT_FALSE(sim_->DriverBufferReserved());
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Models, RacedOpenVolume,
    ::testing::Values(RaceCase{Model::Flash, 26, 'C', R"(QeltUpgrade\.tar(\.gz)?)"},
                      RaceCase{Model::BootDevice, 15, 'P', "qeltb@ckup"},
                      RaceCase{Model::Flash, 26, 'C', R"(QeltUpgrade\.tar(\.gz)?)", true},
                      RaceCase{Model::BootDevice, 15, 'P', "qeltb@ckup", true}),
    [](const auto &info) { return RaceName(info.param); });

} // namespace

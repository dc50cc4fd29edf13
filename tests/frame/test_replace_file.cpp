// Saves through a temporary file beside the target. The temporary files that
// saves left when their process died are removed by later saves into the
// folder, and nothing else is: not a live save's file (whatever process,
// PID namespace or host it runs in), not a young one, not a file of the
// user's that only looks like one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/replace_file.h"
#include "temp_files.h"

namespace {

namespace fs = std::filesystem;

// One save as the library's savers make it: the content goes in through a
// descriptor of the writer's own, then the temporary file replaces the target.
bool Save(const std::string& target, size_t bytes) {
    zeva::ReplacementFile file;
    if (!file.open(target)) return false;
    const int fd = ::open(file.temporary_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const std::vector<char> content(bytes, 'z');
    bool ok = zeva::WriteAll(fd, content.data(), content.size());
    ok = ::close(fd) == 0 && ok;
    return ok && file.commit();
}

// Everything written into the pipe until its last writer closes it.
std::string ReadToEnd(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

// Writes the temporary file of a save and then dies before renaming it, as a
// process killed mid-save does. Returns the temporary file's name.
std::string DieMidSave(const std::string& target) {
    int names[2];
    if (::pipe(names) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        zeva::ReplacementFile file;
        if (file.open(target)) {
            const int fd = ::open(file.temporary_path().c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) (void)zeva::WriteAll(fd, "partial", 7);
            const std::string name = fs::path(file.temporary_path()).filename().string();
            (void)zeva::WriteAll(names[1], name.data(), name.size());
        }
        ::_exit(0);  // no destructor: the file stays, as after a kill
    }
    ::close(names[1]);
    const std::string name = ReadToEnd(names[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return name;
}

void SetAge(const std::string& path, int seconds) {
    struct timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string ReadText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? std::string() : ReadToEnd(fd);
}

class ReplaceFile : public testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("zeva-replace-file");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().find(".zeva-") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }
    std::string dir;
};

// Whatever a sweep may remove must be a temporary file of a save whose
// process is gone (it holds no lock), unchanged for long, owned by this
// user and named by a save. Everything else stays.
TEST_F(ReplaceFile, LaterSavesRemoveOnlyStaleTemporaryFilesOfDeadSaves) {
    constexpr int kDay = 24 * 3600;
    const std::string target = Path("photo.jpg");
    WriteText(target, "old photo");

    // A live save in another process, unchanged for a day: it holds its
    // temporary file until told to end.
    int hold[2], opened[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(opened), 0);
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
        ::close(hold[1]);
        ::close(opened[0]);
        zeva::ReplacementFile file;
        const bool ok = file.open(target);
        const std::string name = ok ? fs::path(file.temporary_path()).filename().string() : "";
        (void)zeva::WriteAll(opened[1], name.data(), name.size());
        ::close(opened[1]);
        char c;
        (void)::read(hold[0], &c, 1);
        ::_exit(ok ? 0 : 1);
    }
    ::close(hold[0]);
    ::close(opened[1]);
    const std::string live = ReadToEnd(opened[0]);
    ASSERT_FALSE(live.empty());
    SetAge(Path(live), kDay);

    const std::string dead = DieMidSave(target), deadOther = DieMidSave(Path("other.bin"));
    const std::string young = DieMidSave(target);
    const std::string asFolder = DieMidSave(target), asLink = DieMidSave(target), foreign = DieMidSave(target);
    ASSERT_FALSE(dead.empty() || deadOther.empty() || young.empty() || asFolder.empty() || asLink.empty() ||
                 foreign.empty());
    // Names of the user's that merely look like temporary files: an older
    // form with a process number that no longer answers, and a save's name
    // whose last character differs.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string oldForm = ".photo.jpg.zeva-" + std::to_string(gone) + "-0.tmp";
    std::string altered = dead;
    const size_t last = altered.size() - std::strlen(".tmp") - 1;
    altered[last] = altered[last] == '0' ? '1' : '0';
    WriteText(Path(oldForm), "user's file");
    WriteText(Path(altered), "user's file");
    // A save's name, taken by a folder and by a link to a file of the user's.
    ASSERT_EQ(::unlink(Path(asFolder).c_str()), 0);
    ASSERT_EQ(::mkdir(Path(asFolder).c_str(), 0700), 0);
    WriteText(Path("linked.txt"), "user's file");
    ASSERT_EQ(::unlink(Path(asLink).c_str()), 0);
    ASSERT_EQ(::symlink("linked.txt", Path(asLink).c_str()), 0);
    // Another user's: only root can give a file away.
    const bool otherOwner = ::geteuid() == 0 && ::chown(Path(foreign).c_str(), 65534, 65534) == 0;

    for (const std::string& name : {dead, deadOther, oldForm, altered, asFolder, asLink, foreign})
        SetAge(Path(name), kDay);
    SetAge(Path("linked.txt"), kDay);

    ASSERT_TRUE(Save(target, 100));
    EXPECT_EQ(ReadText(target), std::string(100, 'z'));

    struct Case {
        const char* what;
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"a dead save's, unchanged for a day", dead, true},
        {"a dead save's of another target in the folder", deadOther, true},
        {"a live save's in another process, unchanged for a day", live, false},
        {"a dead save's written a moment ago", young, false},
        {"the user's file in the older form, its process gone", oldForm, false},
        {"the user's file one character off a save's name", altered, false},
        {"a folder with a save's name", asFolder, false},
        {"a link with a save's name", asLink, false},
    };
    for (const Case& c : cases) {
        struct stat info {};
        EXPECT_EQ(::lstat(Path(c.name).c_str(), &info) != 0, c.removed) << c.what << ": " << c.name;
    }
    EXPECT_EQ(ReadText(Path(oldForm)), "user's file");
    EXPECT_EQ(ReadText(Path(altered)), "user's file");
    EXPECT_EQ(ReadText(Path("linked.txt")), "user's file");
    if (otherOwner) {
        EXPECT_TRUE(fs::exists(Path(foreign))) << "another user's file with a save's name";
    }

    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The child's side of the test below: `saves` saves of target once the start
// pipe closes; the exit code is the number that failed.
[[noreturn]] void SaveRepeatedly(const std::string& target, int saves, int start) {
    char c;
    (void)::read(start, &c, 1);
    int failed = 0;
    for (int i = 0; i < saves; ++i) failed += Save(target, size_t(512) << 10) ? 0 : 1;
    ::_exit(failed);
}

// Enters a PID namespace of its own for the children this process forks
// next: directly when allowed (root), else inside a user namespace of its
// own that maps this user to itself. The reason when neither works.
std::string EnterPidNamespace() {
    if (::unshare(CLONE_NEWPID) == 0) return {};
    const std::string direct = std::strerror(errno);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
        return "unshare(CLONE_NEWPID): " + direct + "; with CLONE_NEWUSER: " + std::strerror(errno);
    const auto write = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) ::close(fd);
        return ok;
    };
    if (!write("/proc/self/setgroups", "deny") ||
        !write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return std::string("cannot map this user into a user namespace: ") + std::strerror(errno);
    return {};
}

// Two processes that save one target at once, one of them in a PID
// namespace of its own (as containers sharing a volume, or hosts sharing a
// network file system, do), where process numbers say nothing about the
// other's saves: every save of both succeeds.
TEST_F(ReplaceFile, SaversInSeparatePidNamespacesShareATarget) {
    constexpr int kSaves = 60;
    const std::string target = Path("memory.bin");
    int start[2], ready[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t contained = ::fork();
    ASSERT_GE(contained, 0);
    if (contained == 0) {
        ::close(start[1]);
        ::close(ready[0]);
        const std::string refused = EnterPidNamespace();
        if (!refused.empty()) {
            (void)zeva::WriteAll(ready[1], refused.data(), refused.size());
            ::_exit(0);
        }
        const pid_t first = ::fork();  // process 1 of the new namespace
        if (first == 0) {
            if (::getpid() != 1) ::_exit(100);
            ::close(ready[1]);
            SaveRepeatedly(target, kSaves, start[0]);
        }
        ::close(ready[1]);
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first || !WIFEXITED(status)) ::_exit(101);
        ::_exit(WEXITSTATUS(status));
    }
    ::close(ready[1]);
    const std::string refused = ReadToEnd(ready[0]);
    if (!refused.empty()) {
        ::close(start[1]);
        ::waitpid(contained, nullptr, 0);
        GTEST_SKIP() << "this machine gives the test no PID namespace (" << refused << ")";
    }

    const pid_t outside = ::fork();
    ASSERT_GE(outside, 0);
    if (outside == 0) {
        ::close(start[1]);
        SaveRepeatedly(target, kSaves, start[0]);
    }
    ::close(start[0]);
    ::close(start[1]);  // both begin
    for (const auto& [pid, where] : {std::pair<pid_t, const char*>{contained, "in its own PID namespace"},
                                     std::pair<pid_t, const char*>{outside, "in this PID namespace"}}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << where;
        ASSERT_LT(WEXITSTATUS(status), 100) << where << ": the saver did not run";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that failed of " << kSaves << ", saver " << where;
    }
    EXPECT_EQ(fs::file_size(target), size_t(512) << 10);
    EXPECT_TRUE(Temporaries().empty());
}

}  // namespace

// The results folder under the ways a user or a bad day spells, places and breaks it: a record
// that names files outside the folder, any spelling of a folder, a folder at a mount point, an
// in-place commit that fails half-way, a read-only folder, and the folders of runs killed before
// their end.
// Linux only: mounts in a private mount namespace, another user through setpriv, SIGKILL, a
// limit on a process's memory (RLIMIT_AS).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/sim_run.h"

namespace {

namespace fs = std::filesystem;
using simrun::Outcome;
using simrun::ReadAll;
using simrun::SimRun;

// The names in a folder.
std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> Contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = ReadAll(e.path());
    return out;
}

// session.json's own list of the files in its folder.
std::set<std::string> Listed(const fs::path& dir) {
    const nlohmann::json j = nlohmann::json::parse(ReadAll(dir / "session.json"));
    return j["files"].get<std::set<std::string>>();
}

// The new folders of sessions (".NAME.dravolin-*") in a folder.
std::set<std::string> NewFolders(const fs::path& dir) {
    std::set<std::string> out;
    for (const std::string& e : Entries(dir))
        if (e.find(".dravolin-") != std::string::npos) out.insert(e);
    return out;
}

class ResultsFolder : public SimRun {
  protected:
    void Put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A session that fails at once but writes its results.
    Outcome Short(const std::string& out, bool force = false) {
        std::ofstream(dir_ / "short.session") << "page open\nexpect state SetupCompleted\n";
        std::vector<std::string> args = {"run", "short.session", "--manual-clock", "--out", out};
        if (force) args.push_back("--force");
        return Sim(args);
    }
    // Mounts made from here on are this test's own and go with its process; false (the test
    // skips) where this process may not mount.
    static bool PrivateMounts() {
        return unshare(CLONE_NEWNS) == 0 &&
               mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
};

// A record lists only plain names of files in its own folder: one that names anything else is no
// record of a session, so --force removes nothing it lists, and without --force the folder is
// refused.
TEST_F(ResultsFolder, ARecordThatNamesFilesOutsideItsFolderIsNotASessionsRecord) {
    const std::string absolute = (dir_ / "absolute.txt").string();
    const char* names[] = {"../outside.txt", "../deep/x.txt", "sub/y.txt", "sub/", "..", ".", ""};
    for (const std::string name : names) {
        for (const std::string& listed : {name, absolute}) {
            SCOPED_TRACE(listed);
            fs::remove_all(dir_ / "d");
            for (const fs::path& p :
                 {dir_ / "outside.txt", dir_ / "deep" / "x.txt", fs::path(absolute)})
                Put(p, "keep");
            const auto record = [&] {
                Put(dir_ / "d" / "session.json",
                    R"({"command":"run","exitCode":0,"files":["poses.csv",")" + listed + R"("]})");
                Put(dir_ / "d" / "poses.csv", "old poses");
            };
            record();
            // Not a previous session's results: refused, and left as it was.
            const Outcome refused = Short("d");
            EXPECT_EQ(refused.exitCode, 2) << refused.err;
            EXPECT_NE(refused.err.find("not a previous session's results"), std::string::npos)
                << refused.err;
            EXPECT_EQ(ReadAll(dir_ / "d" / "poses.csv"), "old poses");
            // With --force the results go in beside the user's files, and nothing the record
            // names goes.
            record();
            Put(dir_ / "d" / "mine.txt", "keep");
            Put(dir_ / "d" / "sub" / "y.txt", "keep");
            const Outcome forced = Short("d", true);
            EXPECT_EQ(forced.exitCode, 1) << forced.err;  // the session's expectation
            for (const fs::path& p :
                 {dir_ / "outside.txt", dir_ / "deep" / "x.txt", fs::path(absolute),
                  dir_ / "d" / "mine.txt", dir_ / "d" / "sub" / "y.txt"})
                EXPECT_EQ(ReadAll(p), "keep") << p;
            EXPECT_NE(ReadAll(dir_ / "d" / "poses.csv"), "old poses");
        }
    }
    // Files of the kinds a session writes, and only those: a link in the folder makes it foreign.
    ASSERT_EQ(Short("e").exitCode, 1);
    fs::create_symlink(dir_ / "outside.txt", dir_ / "e" / "mapping.txt");
    EXPECT_EQ(Short("e").exitCode, 2);
    EXPECT_EQ(ReadAll(dir_ / "outside.txt"), "keep");
}

// Any spelling of a folder names that folder: a trailing separator, "." and ".." parts, a link to
// a folder (which stays a link, its folder holding the results). Each is run twice: made, then
// replaced.
TEST_F(ResultsFolder, AnySpellingOfAFolderReceivesTheResults) {
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink("real", dir_ / "link");
    fs::create_directories(dir_ / "x");
    const struct {
        const char* spelling;
        const char* folder;  // where the results land
    } cases[] = {
        {"slash/", "slash"},       {"double//", "double"},          {"./dot", "dot"},
        {"x/../dotdot", "dotdot"}, {"nested/deep/", "nested/deep"}, {"link", "real"},
        {"link/", "real"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spelling);
        for (int round = 0; round < 2; ++round) {
            const Outcome r = Short(c.spelling);
            EXPECT_EQ(r.exitCode, 1) << r.err;  // the session's expectation, not the folder
            EXPECT_EQ(r.err.find("could not take its place"), std::string::npos) << r.err;
            ASSERT_TRUE(fs::exists(dir_ / c.folder / "session.json")) << r.err;
            EXPECT_EQ(Entries(dir_ / c.folder), Listed(dir_ / c.folder));
            EXPECT_EQ(NewFolders(dir_ / c.folder), std::set<std::string>{});
        }
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(NewFolders(dir_), std::set<std::string>{});
    EXPECT_EQ(NewFolders(dir_ / "nested"), std::set<std::string>{});
}

// A folder at the top of a mounted file system cannot be swapped: its results are filled in place
// (the new folder on its own file system), and still nothing older stays beside them.
TEST_F(ResultsFolder, AFolderAtAMountPointIsFilledInPlace) {
    if (!PrivateMounts()) GTEST_SKIP() << "this process may not mount";
    fs::create_directories(dir_ / "tmpfs");
    fs::create_directories(dir_ / "bound");
    fs::create_directories(dir_ / "source");
    ASSERT_EQ(mount("tmpfs", (dir_ / "tmpfs").c_str(), "tmpfs", 0, "size=16m"), 0);
    ASSERT_EQ(mount((dir_ / "source").c_str(), (dir_ / "bound").c_str(), nullptr, MS_BIND, nullptr),
              0);
    for (const char* folder : {"tmpfs", "bound"}) {
        SCOPED_TRACE(folder);
        const fs::path d = dir_ / folder;
        ASSERT_EQ(Sim({"demo", "--out", folder}).exitCode, 0);
        EXPECT_EQ(Entries(d), Listed(d));
        EXPECT_TRUE(fs::exists(d / "animation.bvh"));
        // A session of fewer files replaces them all.
        const Outcome r = Short(folder);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(Entries(d), Listed(d));
        EXPECT_FALSE(fs::exists(d / "animation.bvh"));
        // A file of the user's: --force puts the results beside it.
        Put(d / "notes.txt", "mine");
        EXPECT_EQ(Sim({"demo", "--out", folder}).exitCode, 2);
        ASSERT_EQ(Sim({"demo", "--out", folder, "--force"}).exitCode, 0);
        EXPECT_EQ(ReadAll(d / "notes.txt"), "mine");
        EXPECT_TRUE(fs::exists(d / "animation.bvh"));
    }
    EXPECT_EQ(NewFolders(dir_), std::set<std::string>{});
}

// A commit in place that cannot replace one file (a file mounted over it here) puts every old
// file back, byte for byte, and says so; it never leaves the new record beside old files.
TEST_F(ResultsFolder, AFailedCommitInPlacePutsEveryOldFileBack) {
    if (!PrivateMounts()) GTEST_SKIP() << "this process may not mount";
    Put(dir_ / "d" / "notes.txt", "mine");
    ASSERT_EQ(Sim({"demo", "--out", "d", "--force"}).exitCode, 0);
    Put(dir_ / "fixed.csv", "the user's own");
    for (const char* fixed : {"poses.csv", "session.json", "report.html"}) {
        SCOPED_TRACE(fixed);
        const std::map<std::string, std::string> before = Contents(dir_ / "d");
        ASSERT_EQ(mount((dir_ / "fixed.csv").c_str(), (dir_ / "d" / fixed).c_str(), nullptr,
                        MS_BIND, nullptr),
                  0);
        // Fewer files than before: the demo's animation would be removed too.
        const Outcome r = Short("d", true);
        ASSERT_EQ(umount((dir_ / "d" / fixed).c_str()), 0);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("d/" + std::string(fixed) + ": cannot write: "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("d holds the previous files as they were"), std::string::npos)
            << r.err;
        EXPECT_EQ(Contents(dir_ / "d"), before);
        EXPECT_EQ(NewFolders(dir_), std::set<std::string>{});
    }
}

// A folder this process may not write into is refused before the session runs (exit 2), not
// after it (exit 1, every result lost). Root writes anywhere, so the run is an ordinary user's.
TEST_F(ResultsFolder, AReadOnlyFolderIsRefusedBeforeAnythingRuns) {
    std::vector<std::string> as;  // the words that run dravolin-sim as an ordinary user
    if (geteuid() == 0) {
        as = {"--reuid=65534", "--regid=65534", "--clear-groups", simrun::kBin};
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    }
    fs::create_directories(dir_ / "ro");
    if (geteuid() == 0) {
        ASSERT_EQ(chown((dir_ / "ro").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod((dir_ / "ro").c_str(), 0555), 0);
    std::vector<std::string> args = as;
    for (const char* w : {"demo", "--out", "ro"}) args.push_back(w);
    const Outcome r = geteuid() == 0 ? Sim(args, "setpriv") : Sim(args);
    chmod((dir_ / "ro").c_str(), 0755);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, "dravolin-sim demo: ro: cannot be written into (no permission)\n");
    EXPECT_EQ(r.out, "");  // no session ran
    EXPECT_EQ(Entries(dir_ / "ro"), std::set<std::string>{});
    EXPECT_EQ(NewFolders(dir_), std::set<std::string>{});
}

// The new folders of runs killed with SIGKILL go with the next run into the same folder; the
// folder of a run that is still alive stays, and that run still ends whole.
TEST_F(ResultsFolder, FoldersOfKilledRunsGoAndALiveRunsFolderStays) {
    std::ofstream(dir_ / "long.session") << "page open\nwait 600000\n";
    // A run that holds its new folder, until it is killed or interrupted.
    const auto startLong = [&](const std::string& name) {
        const std::set<std::string> before = NewFolders(dir_);
        const pid_t pid = Start({"run", "long.session", "--out", "res"}, name);
        std::string made;
        for (int i = 0; i < 2000 && made.empty(); ++i) {
            for (const std::string& f : NewFolders(dir_))
                if (!before.count(f)) made = f;
            if (made.empty()) usleep(5000);
        }
        EXPECT_FALSE(made.empty()) << ReadAll(dir_ / (name + ".err"));
        return std::make_pair(pid, made);
    };
    std::set<std::string> killed;
    for (const char* name : {"k1", "k2", "k3"}) {
        auto [pid, folder] = startLong(name);
        // Killed once its session runs (the page is open).
        usleep(300000);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        EXPECT_EQ(Finish(pid, 30), 128 + SIGKILL);
        killed.insert(folder);
    }
    // Each run clears what the runs before it left, so the last one's folder is there.
    EXPECT_EQ(NewFolders(dir_).size(), 1u);
    auto [live, liveFolder] = startLong("live");
    ASSERT_EQ(Short("res").exitCode, 1);
    EXPECT_EQ(NewFolders(dir_), std::set<std::string>{liveFolder});
    EXPECT_EQ(Entries(dir_ / "res"), Listed(dir_ / "res"));
    // The live run ends as an interrupted session, its results whole in place of the other's.
    ASSERT_EQ(kill(live, SIGTERM), 0);
    EXPECT_EQ(Finish(live, 60), 143) << ReadAll(dir_ / "live.err");
    EXPECT_EQ(Entries(dir_ / "res"), Listed(dir_ / "res"));
    EXPECT_EQ(
        nlohmann::json::parse(ReadAll(dir_ / "res" / "session.json"))["interrupted"].get<bool>(),
        true);
    EXPECT_EQ(NewFolders(dir_), std::set<std::string>{});
}

// A run killed while it fills DIR in place leaves old and new files side by side; the next run
// into DIR puts the old ones back before anything else (here a run whose module does not load,
// which then writes nothing). The kill is made certain to fall among the moves: the run is stopped
// as soon as it has begun them, and let on in small steps until DIR is half new.
TEST_F(ResultsFolder, ACommitInPlaceKilledMidWayIsPutBackByTheNextRun) {
    std::string many = "page open\n";
    for (int i = 0; i < 600; ++i) many += "save s" + std::to_string(i) + ".dvs\n";
    std::ofstream(dir_ / "many.session") << many;
    Put(dir_ / "d" / "notes.txt", "mine");
    ASSERT_EQ(Short("d", true).exitCode, 1);
    const std::map<std::string, std::string> before = Contents(dir_ / "d");
    const pid_t pid =
        Start({"run", "many.session", "--manual-clock", "--out", "d", "--force"}, "m");
    // The moves begin once the list of the names new to DIR is written beside it.
    bool begun = false;
    for (int i = 0; i < 20000 && !begun; ++i) {
        for (const std::string& f : NewFolders(dir_))
            begun = begun || fs::exists(dir_ / f / "created");
        if (!begun) usleep(200);
    }
    ASSERT_TRUE(begun) << ReadAll(dir_ / "m.err");
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    bool half = false;
    for (int step = 0; step < 2000 && !half; ++step) {
        std::size_t newNames = 0;
        for (const std::string& e : Entries(dir_ / "d"))
            newNames +=
                e.size() > 1 && e[0] == 's' && std::isdigit(static_cast<unsigned char>(e[1]));
        half = newNames > 0 && newNames < 600;
        if (!half) {
            kill(pid, SIGCONT);
            usleep(50);
            kill(pid, SIGSTOP);
            usleep(1000);
        }
    }
    ASSERT_TRUE(half) << "the run was never caught among its moves";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(Finish(pid, 30), 128 + SIGKILL);
    EXPECT_NE(Contents(dir_ / "d"), before);

    // A module file that is there but does not load: the session fails once DIR is taken (a
    // missing one is refused before that, exit 2).
    Put(dir_ / "broken.dlu", "not a module");
    const Outcome next = Sim({"run", "short.session", "--module", (dir_ / "broken.dlu").string(),
                              "--out", "d", "--force"});
    EXPECT_EQ(next.exitCode, 1) << next.err;
    EXPECT_EQ(Contents(dir_ / "d"), before);
    EXPECT_EQ(NewFolders(dir_), std::set<std::string>{});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DV_RESULTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DV_RESULTS_SANITIZED 1
#endif
#endif

// Memory that runs out ends the session at once, in one clear line and exit 1: its new folder is
// removed, and the previous results stay as they were. The session is one the script check takes
// (100 snapshots of a 20,000-bone character: the most bone poses a session holds, some 1.2 GB
// while its results are made), run with room for 768 MB.
TEST_F(ResultsFolder, MemoryThatRunsOutEndsTheSessionAndLeavesTheFolderAsItWas) {
#ifdef DV_RESULTS_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limit set here";
#else
    ASSERT_EQ(Short("res").exitCode, 1);  // its expectation fails; its results are written
    const auto before = Contents(dir_ / "res");
    ASSERT_EQ(Sim({"rig", "--bones", "20000", "--out", "rig.bvh"}).exitCode, 0);
    std::string script = "skeleton rig.bvh\n";
    for (int i = 0; i < 100; ++i) script += "snapshot\n";
    std::ofstream(dir_ / "big.session") << script;
    ASSERT_EQ(Sim({"run", "big.session", "--check"}).exitCode, 0);

    std::vector<std::string> words = {simrun::kBin,     "run",   "big.session",
                                      "--manual-clock", "--out", "res"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string err = (dir_ / "limited.err").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe after fork until the exec.
        const rlimit room{768ul << 20, 768ul << 20};
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (chdir(dir_.c_str()) != 0 || e < 0 || null < 0 || setrlimit(RLIMIT_AS, &room) != 0)
            _exit(126);
        dup2(null, 0), dup2(null, 1), dup2(e, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string progress;
    EXPECT_EQ(simrun::WithoutProgress(ReadAll(err), &progress),
              "dravolin-sim: out of memory: the session ended at once; res holds what it held "
              "before\n");
    EXPECT_EQ(Contents(dir_ / "res"), before);
    EXPECT_EQ(NewFolders(dir_), std::set<std::string>{});
#endif
}

}  // namespace

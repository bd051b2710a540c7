// The host's one file writer: the file at a path is the old one or the whole new one, the
// temporary file is its own and is never a link, and a failure says why in one line. And the one
// reader of input files, which says why a file cannot be read.
// Linux only: file modes and the file size limit are POSIX ones.
#include "sim/host/file_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/file_read.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

bool Write(const fs::path& p, const std::string& text, std::string* error = nullptr) {
    return sim::WriteFileReplacing(p.string(), text.data(), text.size(), error);
}

class FileWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) /
              ("file_write_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The names in the folder, so a test sees any temporary file left behind.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir;
};

TEST_F(FileWriteTest, ReplacesTheFileKeepingItsPermissions) {
    const fs::path target = dir / "scene.scn";
    ASSERT_TRUE(Write(target, "first"));
    EXPECT_EQ(Read(target), "first");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(Write(target, "second, longer"));
    EXPECT_EQ(Read(target), "second, longer");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_TRUE(Write(target, ""));
    EXPECT_EQ(Read(target), "");
    EXPECT_EQ(Names(), std::vector<std::string>{"scene.scn"});
}

// The temporary file's name does not grow with the file's: a name as long as the file system
// takes (255 bytes here) is written like any other, and nothing is left beside it.
TEST_F(FileWriteTest, ANameAsLongAsTheFileSystemTakesIsWritten) {
    const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 30);
    const std::string ascii(static_cast<std::size_t>(longest), 'n');
    std::string utf8;  // two-byte characters up to the same length in bytes
    while (utf8.size() + 2 <= static_cast<std::size_t>(longest)) utf8 += "\xc3\xa9";
    for (const std::string& name : {ascii, ascii.substr(0, ascii.size() - 11), utf8}) {
        SCOPED_TRACE(name.size());
        std::string error;
        ASSERT_TRUE(Write(dir / name, "take", &error)) << error;
        ASSERT_TRUE(Write(dir / name, "take two", &error)) << error;
        EXPECT_EQ(Read(dir / name), "take two");
        EXPECT_EQ(Names(), std::vector<std::string>{name});
        fs::remove(dir / name);
    }
}

TEST_F(FileWriteTest, AFileInPartsIsThePartsInOrder) {
    const fs::path target = dir / "report.html";
    const std::string big(3 << 20, 'x');  // more than one write may take
    ASSERT_TRUE(
        sim::WriteFileReplacing(target.string(), {"<head>", "", big, "</html>\n"}, nullptr));
    EXPECT_EQ(Read(target), "<head>" + big + "</html>\n");
    ASSERT_TRUE(sim::WriteFileReplacing(target.string(), {}, nullptr));
    EXPECT_EQ(Read(target), "");
    // A failure is the same as for one part: the old file stays.
    Put(target, "old");
    fs::create_directory(dir / "folder.html");
    std::string error;
    EXPECT_FALSE(sim::WriteFileReplacing((dir / "folder.html").string(), {"a", "b"}, &error));
    EXPECT_NE(error.find("cannot write: is a folder"), std::string::npos) << error;
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(Names(), (std::vector<std::string>{"folder.html", "report.html"}));
}

TEST_F(FileWriteTest, LinksAreNeverWrittenThrough) {
    const fs::path victim = dir / "victim";
    Put(victim, "keep");
    const fs::path target = dir / "out.json";
    // Links planted where a fixed temporary name would be.
    fs::create_symlink(victim, dir / "out.json.tmp");
    fs::create_symlink(victim, dir / ".out.json.tmp");
    ASSERT_TRUE(Write(target, "new"));
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(Read(victim), "keep");

    // A link at the path itself is replaced by the file, not followed.
    const fs::path link = dir / "link.scn";
    fs::create_symlink(victim, link);
    ASSERT_TRUE(Write(link, "replaced"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(Read(link), "replaced");
    EXPECT_EQ(Read(victim), "keep");
}

TEST_F(FileWriteTest, AFailureLeavesTheFileAsItWasAndSaysWhy) {
    const fs::path target = dir / "report.html";
    Put(target, "the good one");
    Put(dir / "plain", "x");
    fs::create_directory(dir / "folder");
    const std::string big(1 << 20, 'z');

    struct Case {
        const char* label;
        fs::path path;
        const std::string* text;
        const char* cause;
        std::function<void()> before, after;
    };
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::string small = "a new report";
    std::vector<Case> cases = {
        {"the folder is missing", dir / "missing" / "report.html", &small,
         "the folder does not exist", nullptr, nullptr},
        {"the path is a folder", dir / "folder", &small, "is a folder", nullptr, nullptr},
        {"a part of the path is a file", dir / "plain" / "report.html", &small,
         "a part of the path is not a folder", nullptr, nullptr},
        // The write itself fails half-way: the file size limit stands in for a full disk.
        {"the write fails half-way", target, &big, "the file is too large",
         [&] {
             std::signal(SIGXFSZ, SIG_IGN);
             rlimit low = saved;
             low.rlim_cur = 4096;
             ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
         },
         [&] {
             ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
             std::signal(SIGXFSZ, SIG_DFL);
         }},
    };
    if (::geteuid() != 0) {
        // Root writes anywhere, so this row needs an ordinary user.
        fs::create_directory(dir / "locked");
        ::chmod((dir / "locked").c_str(), 0500);
        cases.push_back({"no permission", dir / "locked" / "report.html", &small, "no permission",
                         nullptr, [&] { ::chmod((dir / "locked").c_str(), 0700); }});
    }
    const std::vector<std::string> names = Names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.before) c.before();
        std::string error;
        const bool ok = Write(c.path, *c.text, &error);
        if (c.after) c.after();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.path.string() + ": cannot write: " + c.cause);
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(Read(target), "the good one");
        EXPECT_EQ(Names(), names) << "a temporary file was left behind";
    }
}

// Writers of the same path at once each use their own temporary file: every write succeeds and the
// file always holds one whole text, never a mix.
TEST_F(FileWriteTest, WritersAtOnceNeverMixTheirBytes) {
    const fs::path target = dir / "poses.csv";
    std::vector<std::string> texts;
    for (int t = 0; t < 4; ++t) texts.push_back(std::string(64 * 1024, static_cast<char>('a' + t)));
    std::vector<int> failures(texts.size(), 0);
    std::vector<std::thread> writers;
    for (std::size_t t = 0; t < texts.size(); ++t)
        writers.emplace_back([&, t] {
            for (int k = 0; k < 25; ++k) failures[t] += Write(target, texts[t]) ? 0 : 1;
        });
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(failures, std::vector<int>(texts.size(), 0));
    const std::string now = Read(target);
    EXPECT_NE(std::find(texts.begin(), texts.end(), now), texts.end()) << "mixed content";
    EXPECT_EQ(Names(), std::vector<std::string>{"poses.csv"});
}

TEST_F(FileWriteTest, AnInputFileThatCannotBeReadSaysWhy) {
    Put(dir / "plain", "x");
    Put(dir / "empty", "");
    Put(dir / "big", std::string(100, 'b'));
    fs::create_directory(dir / "folder");
    simio::ReadOptions strict;
    strict.emptyIsError = true;
    strict.maxBytes = 99;
    struct Case {
        const char* label;
        fs::path path;
        simio::ReadOptions options;
        const char* cause;  // empty: read
    };
    std::vector<Case> cases = {
        {"a file", dir / "plain", strict, ""},
        {"missing", dir / "missing", {}, "not found"},
        {"below a file", dir / "plain" / "x", {}, "not found"},
        {"a folder", dir / "folder", {}, "is a folder"},
        {"a device", "/dev/null", {}, "not a regular file"},
        {"empty, allowed", dir / "empty", {}, ""},
        {"empty, refused", dir / "empty", strict, "is empty"},
        {"too large", dir / "big", strict, "larger than 99 bytes"},
    };
    if (::geteuid() != 0) {
        Put(dir / "locked", "secret");
        ::chmod((dir / "locked").c_str(), 0);
        cases.push_back({"no permission", dir / "locked", {}, "no permission"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = "untouched", error;
        const bool ok = simio::ReadWholeFile(c.path.string(), text, &error, c.options);
        if (c.cause[0] == 0) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(text, Read(c.path));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.path.string() + ": " + c.cause);
            EXPECT_EQ(text, "untouched");
        }
    }
}

}  // namespace

// The results folder: a new folder beside --out, swapped in at the end.
#include "app/results_folder.h"

#ifdef _WIN32
#include "host/win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "app/commands.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string Cause(int err) {
    switch (err) {
        case EISDIR:
            return "is a folder";
        case EACCES:
        case EPERM:
            return "no permission";
        case ENOSPC:
            return "no space left on the device";
        case EROFS:
            return "a read-only file system";
        default:
            return std::strerror(err);
    }
}

// Reads, from a session.json, the three top-level members that make it a
// record of this program ("command", a string, and "exitCode") and
// the names it lists ("files"), and stops there: the rest of a long
// session's record (tens of megabytes of steps and poses) is not read.
class RecordHead : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::set<std::string> files;
    bool command = false, exitCode = false, filesSeen = false, failed = false;

    bool Complete() const { return command && exitCode && filesSeen; }

    bool null() override { return Value(Kind::Other); }
    bool boolean(bool) override { return Value(Kind::Other); }
    bool number_integer(number_integer_t) override { return Value(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return Value(Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return Value(Kind::Other); }
    bool string(string_t& v) override {
        if (depth_ == 2 && inFiles_) {
            files.insert(v);
            return true;
        }
        return Value(Kind::String);
    }
    bool binary(binary_t&) override { return Value(Kind::Other); }
    bool start_object(std::size_t) override { return Open(false); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(true); }
    bool end_array() override { return Close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }

  private:
    enum class Kind { String, Other };
    // A member of the top-level object, when depth_ is 1.
    bool Value(Kind kind) {
        if (depth_ == 0) return false;  // not an object
        if (depth_ == 1) {
            if (key_ == "command") command = kind == Kind::String;
            if (key_ == "exitCode") exitCode = true;
        }
        return !Complete();
    }
    bool Open(bool array) {
        if (depth_ == 0 && array) return false;  // not an object
        if (depth_ == 1 && key_ == "exitCode") exitCode = true;
        if (depth_ == 1 && array && key_ == "files") inFiles_ = true;
        ++depth_;
        return true;
    }
    bool Close() {
        --depth_;
        if (depth_ == 1 && inFiles_) {
            inFiles_ = false;
            filesSeen = true;
        }
        return !Complete();
    }
    int depth_ = 0;
    bool inFiles_ = false;
    std::string key_;
};

// What a previous session's session.json says it left: the names of its
// files, or nullopt when the file is not a record of this program.
std::optional<std::set<std::string>> ListedFiles(const fs::path& sessionJson) {
    // Read as parsed, so that only the head is read from the disk.
    std::error_code ec;
    if (!fs::is_regular_file(sessionJson, ec)) return std::nullopt;
    std::ifstream in(sessionJson, std::ios::binary);
    if (!in) return std::nullopt;
    RecordHead head;
    try {
        nlohmann::json::sax_parse(in, &head);
    } catch (const std::exception&) {
        return std::nullopt;  // the file could not be read
    }
    // A record that ends before its head does, or is not JSON up to it, is not ours.
    if (head.failed || !head.command || !head.exitCode) return std::nullopt;
    return head.files;  // none when it lists none
}

// Whether the folder a holds the folder b (or is it).
bool Holds(const fs::path& a, const fs::path& b) {
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (ai->empty()) continue;  // a trailing separator
        if (bi == b.end() || *ai != *bi) return false;
    }
    return true;
}

#ifdef _WIN32
// Windows keeps a folder's entries on the disk as it changes them.
void SyncFolder(const fs::path&) {}

// A new folder at tmpl with its X's made unique; false (errno set) when none
// can be made.
bool MakeUniqueFolder(std::string& tmpl) {
    const std::size_t x = tmpl.rfind("XXXXXX");
    if (x == std::string::npos) return errno = EINVAL, false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto n = static_cast<unsigned long long>(
                     std::chrono::steady_clock::now().time_since_epoch().count()) +
                 static_cast<unsigned long long>(attempt) * 7919u;
        for (std::size_t i = 0; i < 6; ++i, n /= 36)
            tmpl[x + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[n % 36];
        if (CreateDirectoryW(fs::path(tmpl).wstring().c_str(), nullptr)) return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return errno = EACCES, false;
    }
    return errno = EEXIST, false;
}

// A file moved over another, which it replaces (MSVCRT's rename does not).
int MoveOver(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING))
        return 0;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return -1;
}
#else
void SyncFolder(const fs::path& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool MakeUniqueFolder(std::string& tmpl) {
    return mkdtemp(tmpl.data()) != nullptr;
}

int MoveOver(const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str());
}
#endif

}  // namespace

const std::set<std::string>& ResultFileNames() {
    static const std::set<std::string> kNames = {
        "scene.dvs",   "poses.csv",   "animation.bvh",      "animation.glb", "session.json",
        "report.html", "mapping.txt", "device-mapping.txt", "scene.svg"};
    return kNames;
}

ResultsFolder::~ResultsFolder() {
    if (staging_.empty() || committed_) return;
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

bool ResultsFolder::Prepare(const std::string& dir, bool force, std::string* error) {
    given_ = dir;
    const auto fail = [&](const std::string& why) {
        *error = dir + ": " + why;
        return false;
    };
    if (dir.empty()) {
        *error = "--out names no folder";
        return false;
    }
    std::error_code ec;
    fs::path target = fs::absolute(dir, ec).lexically_normal();
    if (ec) return fail("cannot be used (" + ec.message() + ")");
    const fs::file_status st = fs::status(target, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) return fail("not a folder");
        target = fs::canonical(target, ec);  // a link is followed: its folder gets the results
        if (ec) return fail("cannot be used (" + ec.message() + ")");
        // What is in it: nothing, a previous session's results, or something else.
        bool results = true, empty = true;
        std::set<std::string> entries;
        const fs::path sessionJson = target / "session.json";
        const auto listed = fs::exists(sessionJson, ec) ? ListedFiles(sessionJson) : std::nullopt;
        for (const fs::directory_entry& e : fs::directory_iterator(target, ec)) {
            empty = false;
            const std::string name = e.path().filename().string();
            entries.insert(name);
            std::error_code ek;
            const bool known =
                ResultFileNames().count(name) > 0 || (listed && listed->count(name) > 0);
            if (!listed || !known || !e.is_regular_file(ek)) results = false;
        }
        if (ec) return fail("cannot be read (" + ec.message() + ")");
        if (!empty && !results && !force)
            return fail(
                "holds files that are not a previous session's results; give an empty or new "
                "folder, or --force to write the results into it (its other files stay)");
        if (results) {
            previous_ = entries;
        } else if (listed) {
            previous_ = *listed;  // only what its session left goes
        }
        inPlace_ = !results && !empty;
        // The folder of the shell, or one holding it, is filled in place.
        const fs::path cwd = fs::current_path(ec);
        if (!ec && Holds(target, cwd)) inPlace_ = true;
    } else {
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail("cannot be used (" + ec.message() + ")");
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("cannot make its parent folder (" + ec.message() + ")");
    }
    if (!target.has_parent_path() || target.parent_path() == target) inPlace_ = true;
    target_ = target.string();

    // The new folder, beside DIR, with the permissions DIR has or would get.
    std::string tmpl =
        (target.parent_path() / ("." + target.filename().string() + ".dravolin-XXXXXX")).string();
    if (!MakeUniqueFolder(tmpl))
        return fail("cannot make a folder beside it for the new results (" + Cause(errno) + ")");
    staging_ = tmpl;
#ifndef _WIN32  // on Windows a new folder takes its parent's permissions already
    struct stat old {};
    mode_t mode = 0;
    if (stat(target_.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0777 & ~mask;
    }
    chmod(staging_.c_str(), mode);
#endif
    return true;
}

std::string ResultsFolder::Final(std::string text) const {
    if (staging_.empty()) return text;
    for (std::size_t at = text.find(staging_); at != std::string::npos;
         at = text.find(staging_, at + given_.size()))
        text.replace(at, staging_.size(), given_);
    return text;
}

bool ResultsFolder::Commit(std::string* error) {
    if (staging_.empty() || committed_) return true;
    const auto fail = [&](const std::string& why) {
        *error = given_ + ": the new results could not take its place (" + why + ")";
        return false;
    };
    std::error_code ec;
    const fs::path target(target_), staging(staging_);
    if (inPlace_) {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(staging, ec))
            names.push_back(e.path().filename().string());
        if (ec) return fail(ec.message());
        // Nothing moves unless everything can: a folder in a file's way is found first.
        for (const std::string& name : names) {
            std::error_code ek;
            if (fs::is_directory(fs::symlink_status(target / name, ek))) {
                *error = (fs::path(given_) / name).string() + ": cannot write: is a folder";
                return false;
            }
        }
        std::set<std::string> written;
        for (const std::string& name : names) {
            if (MoveOver(staging / name, target / name) != 0) {
                *error = (fs::path(given_) / name).string() + ": cannot write: " + Cause(errno);
                return false;
            }
            written.insert(name);
        }
        for (const std::string& name : previous_) {
            if (written.count(name)) continue;
            std::error_code er;
            const fs::path p = target / name;
            if (fs::is_regular_file(fs::symlink_status(p, er))) fs::remove(p, er);
        }
        fs::remove(staging, ec);
        SyncFolder(target);
        committed_ = true;
        return true;
    }
    if (!fs::exists(fs::symlink_status(target, ec))) {
        if (std::rename(staging_.c_str(), target_.c_str()) != 0) return fail(Cause(errno));
    }
#ifndef _WIN32
    else if (renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) ==
             0) {
        fs::remove_all(staging, ec);  // the old results, now at the new folder's name
    }
#endif
    else {
        // No exchange on this file system: the old folder goes aside (onto an empty folder
        // of a unique name, which rename replaces; Windows renames onto no folder, so there
        // the unique name is freed again first), the new one takes its name.
        std::string aside =
            (target.parent_path() / ("." + target.filename().string() + ".dravolin-old-XXXXXX"))
                .string();
        if (!MakeUniqueFolder(aside)) return fail(Cause(errno));
#ifdef _WIN32
        fs::remove(aside, ec);
#endif
        if (std::rename(target_.c_str(), aside.c_str()) != 0) {
            const int err = errno;
            fs::remove(aside, ec);
            return fail(Cause(err));
        }
        if (std::rename(staging_.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            std::rename(aside.c_str(), target_.c_str());
            return fail(Cause(err));
        }
        fs::remove_all(aside, ec);
    }
    SyncFolder(target.parent_path());
    committed_ = true;
    return true;
}

}  // namespace app

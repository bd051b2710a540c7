// The results folder: a new folder beside --out, swapped in at the end.
#include "app/results_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "app/commands.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Carries a results folder through its life: Prepare checks the target and makes the new folder,
// the session writes there, and Commit puts it in place; the destructor removes it if that did not
// happen. staging_ is empty until Prepare has made the folder, which is how the other methods tell
// whether there is work to do. Prepare also settles how Commit will act: inPlace_ chooses moving
// single files over swapping whole folders, and previous_ lists the old files that the first way
// removes.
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

// What a previous session's session.json says it left: the names of its
// files, or nullopt when the file is not a record of this program.
std::optional<std::set<std::string>> ListedFiles(const fs::path& sessionJson) {
    std::string text, error;
    if (!ReadFile(sessionJson.string(), &text, &error)) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value. A record without a files list
    // still counts and gives an empty set, which is not the same as nullopt: Prepare then still
    // accepts the names of ResultFileNames.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("command") || !j["command"].is_string() ||
        !j.contains("exitCode"))
        return std::nullopt;
    std::set<std::string> names;
    if (j.contains("files") && j["files"].is_array())
        for (const auto& f : j["files"])
            if (f.is_string()) names.insert(f.get<std::string>());
    return names;
}

// Whether the folder a holds the folder b (or is it).
bool Holds(const fs::path& a, const fs::path& b) {
    // Compares whole path components, so /a/out holds /a/out/x but not /a/output. Both paths
    // should be absolute and normalised, as nothing is resolved here.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (ai->empty()) continue;  // a trailing separator
        if (bi == b.end() || *ai != *bi) return false;
    }
    return true;
}

void SyncFolder(const fs::path& dir) {
    // A rename is a change to the folder, so the folder itself is synced to make it last through a
    // crash. This is best effort: a failure is not reported.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

const std::set<std::string>& ResultFileNames() {
    static const std::set<std::string> kNames = {
        "scene.dvs",   "poses.csv",   "animation.bvh",      "session.json",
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
            // One subfolder or unknown name is enough to make the whole folder foreign, and so is
            // a missing or unrecognised session.json, even when the names look right.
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
        // A forced folder keeps its foreign files only because it is filled in place; a swap would
        // remove them with the old folder.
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
    // The root folder is its own parent, so it cannot be swapped with a folder beside it.
    if (!target.has_parent_path() || target.parent_path() == target) inPlace_ = true;
    target_ = target.string();

    // The new folder, beside DIR, with the permissions DIR has or would get.
    std::string tmpl =
        (target.parent_path() / ("." + target.filename().string() + ".dravolin-XXXXXX")).string();
    // mkdtemp writes the unique name into tmpl and makes the folder with mode 0700, which is why
    // the mode is set below. Being beside the target lets the folder take its place by a rename,
    // which cannot cross file systems.
    if (mkdtemp(tmpl.data()) == nullptr)
        return fail("cannot make a folder beside it for the new results (" + Cause(errno) + ")");
    staging_ = tmpl;
    struct stat old {};
    mode_t mode = 0;
    if (stat(target_.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        // The mask can only be read by setting one, so it is put straight back. A mask of 022
        // turns 0777 into 0755.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0777 & ~mask;
    }
    chmod(staging_.c_str(), mode);
    return true;
}

std::string ResultsFolder::Final(std::string text) const {
    // An empty staging_ would match at every position and the loop would not end. The search
    // resumes after the inserted text, so that text is not searched again.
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
        // The names are collected first because the renames below change the folder being read.
        for (const fs::directory_entry& e : fs::directory_iterator(staging, ec))
            names.push_back(e.path().filename().string());
        if (ec) return fail(ec.message());
        // Nothing moves unless everything can: a folder in a file's way is found first.
        for (const std::string& name : names) {
            std::error_code ek;
            // Looks at a link itself, not at what it points to: rename can replace a link, even
            // one to a folder.
            if (fs::is_directory(fs::symlink_status(target / name, ek))) {
                *error = (fs::path(given_) / name).string() + ": cannot write: is a folder";
                return false;
            }
        }
        std::set<std::string> written;
        for (const std::string& name : names) {
            if (std::rename((staging / name).c_str(), (target / name).c_str()) != 0) {
                *error = (fs::path(given_) / name).string() + ": cannot write: " + Cause(errno);
                return false;
            }
            written.insert(name);
        }
        // With poses.csv and a.txt from before and only poses.csv written now, a.txt goes. A
        // folder or link that has taken such a name stays.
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
    // There are three ways to take the name: a plain rename when nothing is there, an exchange
    // that leaves no moment without a folder of that name, or two renames.
    if (!fs::exists(fs::symlink_status(target, ec))) {
        if (std::rename(staging_.c_str(), target_.c_str()) != 0) return fail(Cause(errno));
    } else if (renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) ==
               0) {
        fs::remove_all(staging, ec);  // the old results, now at the new folder's name
    } else {
        // No exchange on this file system: the old folder goes aside (onto an empty folder
        // of a unique name, which rename replaces), the new one takes its name.
        std::string aside =
            (target.parent_path() / ("." + target.filename().string() + ".dravolin-old-XXXXXX"))
                .string();
        if (mkdtemp(aside.data()) == nullptr) return fail(Cause(errno));
        if (std::rename(target_.c_str(), aside.c_str()) != 0) {
            // Saved first, as the clean-up call can change errno.
            const int err = errno;
            fs::remove(aside, ec);
            return fail(Cause(err));
        }
        if (std::rename(staging_.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            // Moves the old folder back to its name, so that the old results are not left aside.
            std::rename(aside.c_str(), target_.c_str());
            return fail(Cause(err));
        }
        fs::remove_all(aside, ec);
    }
    // A swap changes names in the parent, so that is the folder to sync.
    SyncFolder(target.parent_path());
    committed_ = true;
    return true;
}

}  // namespace app

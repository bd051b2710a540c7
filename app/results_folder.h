// The results folder of a session (--out DIR). The session writes into a
// new folder of its own, and at the end that folder takes DIR's place whole:
// DIR never holds one run's files beside another's, and a run that writes
// nothing, or cannot write everything, leaves DIR as it was.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace app {

// The names a session leaves in DIR besides the files its scripts save.
const std::set<std::string>& ResultFileNames();

// Whether name is a plain file name: one part, not "." or "..", no
// separator, nothing that reaches outside the folder it is named in. Only
// such names may stand in a previous session's list of its files.
bool PlainFileName(const std::string& name);

// Whether name is one a session gives its own results (ResultFileNames, and
// the page's pictures page-STATE.bmp), compared without case.
bool SessionResultName(const std::string& name);

// A folder this run made, locked for as long as the run holds it, so that
// another run can tell a live run's folder from one a killed run left.
class HeldFolder {
  public:
    HeldFolder() = default;
    ~HeldFolder() { Release(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Makes a new folder at tmpl (its last six X's made unique) and locks it.
    // False with errno set when none can be made.
    bool Make(std::string& tmpl);
    // Gives the lock up (the folder stays).
    void Release();
    // Whether the folder at path is held by no living run. A folder that is
    // held, cannot be opened or is a link is not stale.
    static bool Stale(const std::string& path);

  private:
    std::intptr_t handle_ = -1;
};

class ResultsFolder {
  public:
    ResultsFolder() = default;
    // Removes the new folder unless it took DIR's place.
    ~ResultsFolder();
    ResultsFolder(const ResultsFolder&) = delete;
    ResultsFolder& operator=(const ResultsFolder&) = delete;

    // DIR is any spelling of a folder (a trailing separator, "." and ".."
    // parts, a link to a folder: the folder it names gets the results).
    // Takes DIR when it does not exist (its parents are made), is empty, or
    // holds a previous session's results and nothing else (a session.json of
    // this program, the plain files it lists and the names of
    // ResultFileNames). A record that lists any other name (a path, "..", a
    // name with a separator) is not a record of this program. Any other folder
    // is refused unless force: the results then go into it file by file, the
    // files of a previous session its session.json lists and this one does not
    // write again are removed, and everything else in it stays. DIR is filled
    // the same way when it cannot be swapped: when it holds the current folder
    // (the shell's) or is the top of a mounted file system; the new folder is
    // then made inside DIR, on its file system. A DIR this process may not
    // write into is refused. New folders that runs killed before their end
    // left where this one's goes are removed (those of runs still alive are
    // left alone); the old files of a run killed while it filled DIR in place
    // are put back first. Makes the new folder (".NAME.dravolin-XXXXXX")
    // beside DIR.
    // False with *error, one line, nothing made.
    bool Prepare(const std::string& dir, bool force, std::string* error);

    // Where the session writes: the new folder (empty before Prepare).
    const std::string& Path() const { return staging_; }
    // text with the new folder's path replaced by DIR as given, for what a
    // user reads (file listings, messages).
    std::string Final(std::string text) const;

    // The new folder takes DIR's place (one exchange of the two where the
    // file system can, else two renames), and DIR's old content is removed;
    // or, filling in place, each file is moved into DIR, the old ones kept
    // aside until every new one is in. False with *error when that fails: DIR
    // then holds what it held before, and *error says so; in the rare case
    // that the old files cannot all be put back, *error names the files of
    // this session DIR holds and the folder the old ones are kept in.
    bool Commit(std::string* error);

  private:
    bool CommitInPlace(std::string* error);
    bool CommitSwap(std::string* error);

    std::string given_;    // DIR as given, for messages
    std::string target_;   // DIR, absolute, links resolved
    std::string home_;     // the folder the new folder is made in
    std::string prefix_;   // the new folders' names start with this
    std::string staging_;  // the new folder
    HeldFolder held_;
    bool inPlace_ = false;
    bool wasResults_ = false;  // DIR held a previous session's results only
    bool committed_ = false;
};

}  // namespace app

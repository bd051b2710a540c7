// The results folder of a session (--out DIR). The session writes into a
// new folder beside DIR, and at the end that folder takes DIR's place whole:
// DIR never holds one run's files beside another's, and a run that writes
// nothing, or cannot write everything, leaves DIR as it was.
#pragma once

#include <set>
#include <string>

namespace app {

// The names a session leaves in DIR besides the files its scripts save.
const std::set<std::string>& ResultFileNames();

class ResultsFolder {
  public:
    ResultsFolder() = default;
    // Removes the new folder unless it took DIR's place.
    ~ResultsFolder();
    ResultsFolder(const ResultsFolder&) = delete;
    ResultsFolder& operator=(const ResultsFolder&) = delete;

    // Takes DIR when it does not exist (its parents are made), is empty, or
    // holds a previous session's results and nothing else (a session.json of
    // this program, the files it lists and the names of ResultFileNames).
    // Any other folder is refused unless force: the results then go into it
    // file by file, the files of a previous session its session.json lists
    // and this one does not write again are removed, and everything else in
    // it stays. A DIR that holds the current folder is filled the same way
    // (it cannot be swapped from under the shell). Makes the new folder
    // beside DIR (".NAME.dravolin-XXXXXX"). False with *error, one line,
    // nothing made.
    bool Prepare(const std::string& dir, bool force, std::string* error);

    // Where the session writes: the new folder (empty before Prepare).
    const std::string& Path() const { return staging_; }
    // text with the new folder's path replaced by DIR as given, for what a
    // user reads (file listings, messages).
    std::string Final(std::string text) const;

    // The new folder takes DIR's place (one exchange of the two where the
    // file system can, else two renames), and DIR's old content is removed;
    // or, filling in place, each file is moved into DIR. False with *error
    // when that fails; DIR then holds what it held before.
    bool Commit(std::string* error);

  private:
    std::string given_;    // DIR as given
    std::string target_;   // DIR, absolute, links resolved
    std::string staging_;  // the new folder
    bool inPlace_ = false;
    std::set<std::string> previous_;  // entries of DIR to remove when not written again
    bool committed_ = false;
};

}  // namespace app

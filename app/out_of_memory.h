// What an allocation failure does to a session: it ends the process at once, with one line on
// stderr and exit 1, and the new folder of the results in hand is removed, so that DIR holds what
// it held before. Going on would only fail again further in, or leave results that lack what
// could not be made; and an exception could not be carried out of every place that allocates (a
// posted callback, the capture loop inside a click, a thread).
#pragma once

#include <string>

namespace app::out_of_memory {

// From now on, for the rest of the process: an allocation that operator new cannot make
// (std::set_new_handler), and an exception of that kind or a thread the system does not give
// reaching std::terminate, end the process through End. Any other end through std::terminate
// still removes the new folder and says so, then aborts as it would have.
void EndSessionsOnFailure();

// Ends the process as above. Any thread, at any time; a second caller waits for the first.
[[noreturn]] void End();

// The new folder of a session's results (path) and the name messages give DIR (shown), removed
// should the process end through End; Forget(owner): no longer (the folder is committed or gone).
// Paths longer than 4 KB are not held.
void Hold(const void* owner, const std::string& path, const std::string& shown);
void Forget(const void* owner);

}  // namespace app::out_of_memory

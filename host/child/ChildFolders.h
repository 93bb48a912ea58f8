// The folders each child of mphost's works in: a temporary folder and a
// current folder of its own, made by the parent before the child starts
// and removed with everything in them once it has ended, so that nothing a
// library writes there is left in the user's temporary folder, and what it
// leaves is named at the check it appeared in.
#pragma once

#include <string>

namespace mphost {

// The parent's side: the folder made for one child (its path in UTF-8, ""
// where none could be made), removed when this ends.
class ChildFolder {
public:
    ChildFolder();
    ChildFolder(const ChildFolder&) = delete;
    ChildFolder& operator=(const ChildFolder&) = delete;
    ~ChildFolder();
    const std::string& path() const { return folder; }

private:
    std::string folder;
};

// Removes what earlier mphost runs left in the temporary folder, their
// children's folders and their scratch files, where the run's process is no
// longer running (killed outright, or crashed); answers the line that says
// so ("removed 7 folders ... (mphost-4121-0, ...)"), or "" when there were
// none.
std::string removeLeftsOfGoneRuns();

// A file of the parent's own in the temporary folder, named as the
// children's folders are ("mphost-PID-N.mps" for ".mps"); the caller
// removes it.
std::string scratchFilePath(const std::string& extension);

// The child's side, before the library is loaded or the process state is
// watched: the variables that name the temporary folder (TMPDIR, TMP, TEMP,
// TEMPDIR) name the child's, and its current folder is the child's.
void enterChildFolder(const std::string& folder);

// What appeared in the child's folders since the last call, in words:
// "left OlkBroken.lock (0 bytes) in the temporary folder", or "".
std::string filesLeftText();

}  // namespace mphost

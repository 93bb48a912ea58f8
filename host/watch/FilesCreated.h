// Files a library creates outside the folders its host gives it (a fixed
// /tmp path, its own folder under the user's home): named with the call
// that created them, and left where they are, since they are the user's
// now. Natively the functions that create files are interposed in
// mphost's executable (FilesCreated.posix.cpp); under Windows the library's
// import slots for them are hooked (FilesCreated.win32.cpp).
#pragma once

#include <string>

namespace mphost::watch {

// The folder whose files are the child's own (its temporary and current
// folders lie in it): what is created there is not named here.
void setOwnFolder(const std::string& folder);

// `function` created `path` (UTF-8, absolute or relative to the current
// folder)
// in the library's call in progress; it did not exist before.
void fileCreated(const char* path, const char* function);

// The files created since the last take, in words: "/tmp/x.lock (open in
// loading the library)", or "".
std::string takeFilesCreated();

}  // namespace mphost::watch

// The sanitized builds: their runtimes interpose the functions that create
// files, and own the state that says whose a call is; no file is named.
// The build takes this file there instead of FilesCreated.cpp and
// FilesCreated.posix.cpp.
#include "FilesCreated.h"

namespace mphost::watch {

void setOwnFolder(const std::string&)
{}
void fileCreated(const char*, const char*)
{}
std::string takeFilesCreated()
{
    return "";
}

}  // namespace mphost::watch

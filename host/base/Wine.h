// Whether mphost runs under Wine, and on what beneath it: Wine's ntdll
// exports functions of its own, which Windows' does not.
#pragma once

namespace mphost {

// Whether this process runs under Wine; false in a native build.
bool underWine();
// Whether it runs under Wine on Linux, whose own system calls are then
// there to make.
bool underWineOnLinux();

}  // namespace mphost

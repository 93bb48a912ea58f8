// The threads calls into the library are made on. A GUI module calls its
// host on the thread the host called it on; a host's pin handling is not
// made for other threads. Each call into the library marks its thread for
// as long as it runs, and a host object called on a thread that is making
// no call (a thread the library started, or another) keeps that as a
// fault, in words, with the call the host was making.
#pragma once

#include <string>

namespace mphost {

// A call into the library, named, begins and ends on the calling thread.
void callBeginsOnThisThread(const std::string& call);
void callEndsOnThisThread();

// In a host object's function: `what` it was asked ("sent pin 3
// heldText", "addRef"), checked against the calling thread.
void hostCalled(const std::string& what);
// Whether the calling thread is making a call into the library now.
bool callingOnThisThread();

// The first host call from a wrong thread since the last take, in words,
// or "".
std::string takeThreadFault();

}  // namespace mphost

// mphost interrupted: Ctrl+C, a CI's SIGTERM, a closed terminal or console.
// After the first interruption every child mphost has is ended by the one
// waiting for it (ChildProcess::wait), so that the checks under way end at
// once; mphost starts no other, removes its folders as its children's ends
// are taken, writes the results it has and exits with the conventional
// code. A second ends it at once: the children are ended and waited for,
// their folders removed, and mphost exits without writing more.
//
// Only mphost's own process is interrupted: a child leaves the console's
// events to its parent, which ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace mphost::interruption {

// Turns the interruptions into the above, in mphost's own process: natively
// SIGINT, SIGTERM and SIGHUP, under Windows Ctrl+C, Ctrl+Break and the
// console's close (its log-off and shut-down too).
void arm();
// How long a child may take to be up before it is ended all the same.
constexpr int64_t childStartsWithin = 10000;

// A child's side: the console's Ctrl+C and Ctrl+Break are the parent's to
// act on (natively a child is in a process group of its own already).
void leaveToParent();

// Whether an interruption came.
bool requested();
// What it was, in words: "SIGINT (Ctrl+C)", "Ctrl+Break", ...; "" if none.
std::string cause();
// The code mphost exits with once interrupted: 130 for SIGINT and Ctrl+C,
// 143 for SIGTERM and the console's close, 129 for SIGHUP.
int exitCode();

// A child of mphost's (its process id natively, its process handle under
// Windows), ended at a second interruption until it is taken back, once
// `up` says it is (or after a while): Wine leaves a process that is ended
// while it starts hanging, never to end. Taken back before the child is
// reaped, so that its id is never another process's.
void childStarted(intptr_t child, std::function<bool()> up);
void childTakenBack(intptr_t child);
// Held while a child is started and until it is registered (childStarted):
// a second interruption waits for it, and no child starts after one.
// Throws once mphost is ending.
class ChildStart {
public:
    ChildStart();
    ChildStart(const ChildStart&) = delete;
    ChildStart& operator=(const ChildStart&) = delete;

private:
    std::unique_lock<std::mutex> held;
};

// A folder or file mphost made, removed at a second interruption.
void madeFolder(const std::string& path);
void folderRemoved(const std::string& path);

// An interruption as it came, for the platform's halves: the first is
// noted, a second ends mphost.
void interrupted(const char* cause, int exitCode);

// The platform's halves: a child and what it started ended; waited for
// until it is gone (at most a few seconds); mphost's process ended at once.
void endChild(intptr_t child);
void awaitChild(intptr_t child);
[[noreturn]] void endNow(int exitCode);

}  // namespace mphost::interruption

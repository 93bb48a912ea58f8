// Running library calls in a child process of mphost, so that a library that
// crashes, aborts, overflows its stack or never returns fails one check
// instead of ending mphost.
//
// The child arms itself with a note file: while it runs, it keeps the host
// call in progress (and, while a check records one, the session lines of the
// calls so far) in memory. A crash handler and a watchdog thread write them to
// the note file and end the child; the parent reads the note after the child
// has ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mphost {

// ---- in the child ----

// Installs the crash handlers and the watchdog: a host call that has not
// returned after timeoutMilliseconds ends the child with a note.
void armChild(const std::string& notePath, int timeoutMilliseconds);

// The host call about to be made, as a person reads it
// ("deliverPinValue(pin 2, 6 bytes)"). Cheap: nothing is written until the
// child dies.
void beginCall(const std::string& call);
void endCall();
// The last call begun, for messages.
std::string lastCall();
// Where the following calls come from (a script's FILE:LINE, or empty).
void setCallPlace(const std::string& where);

// Session lines of the calls made so far, kept for a reproducer when the
// child dies part way through a check.
void recordLine(const std::string& line);
void clearRecord();

// Begins a call and ends it when destroyed.
class TracedCall {
public:
    explicit TracedCall(const std::string& call) { beginCall(call); }
    TracedCall(const TracedCall&) = delete;
    TracedCall& operator=(const TracedCall&) = delete;
    ~TracedCall() { endCall(); }
};

// ---- in the parent ----

// What a child left behind.
struct ChildOutcome {
    bool died = false;                // crashed, or stopped by its watchdog or by the parent
    int exitCode = 0;                 // when it ended by itself
    std::string message;              // "crashed: segmentation fault in deliverPinValue(pin 2, 6 bytes)"
    std::string where;                // the script place of the call, when it came from one
    std::vector<std::string> record;  // session lines up to and including that call
};

// A child process of this very program.
class ChildProcess {
public:
    // Starts this program with arguments; its output comes through a pipe
    // when readOutput, else it goes where the parent's goes. A quiet child's
    // errors go into the pipe too.
    ChildProcess(const std::vector<std::string>& arguments, const std::string& notePath, bool readOutput,
                 bool quiet = false);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The next line of the child's output; false at its end, or when nothing
    // came for silenceSeconds (the child is then stopped).
    bool readLine(std::string& line, int silenceSeconds);
    // Waits for the child to end and reads its note.
    ChildOutcome finish();

private:
    void stop();
    // Appends what the child wrote next to pending; false at the end of its
    // output, or at the deadline (the child is then stopped).
    bool readMore(int64_t deadline);

    std::string notePath;
    bool stopped = false;
    std::string pending;
#if defined(_WIN32)
    void* process = nullptr;
    void* output = nullptr;
#else
    int pid = -1;
    int output = -1;
#endif
};

// A fresh path for a note file in the system's temporary folder.
std::string temporaryNotePath();

// The failure without its timing ("did not return within 2 s from X" and
// "... within 10 s from X" are the same failure).
std::string failureKey(const std::string& message);

}  // namespace mphost

// Running library calls in a child process of mphost, so that a library that
// crashes, aborts, exits, overflows its stack or never returns fails one
// check instead of ending mphost.
//
// The parent gives each child four things: folders of its own
// (ChildFolders.h), a private channel for the child's messages (Channel.h),
// a capture of its standard output and error (the library's prints land
// there, never in mphost's own output), and memory both map
// (SharedRecord.h) where the child keeps the call in progress. The parent keeps every deadline: it kills a child whose
// call runs too long or that stops making progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Channel.h"
#include "ChildFolders.h"
#include "ChildGuard.h"
#include "ChildTask.h"
#include "SharedRecord.h"

namespace mphost {

// What a child printed on its standard output and error, kept in part.
struct CapturedOutput {
    static constexpr size_t keptBytes = 4096;
    std::string head;  // the first bytes
    size_t bytes = 0;
    size_t lines = 0;  // lines begun

    bool empty() const { return bytes == 0; }
    void append(const char* data, size_t size);
    void absorb(const CapturedOutput& other);
    // "the library printed 3 lines (40 bytes) on its standard output or
    // error", then up to `shown` of its first lines, each quoted after "| "
    // with every byte outside printable ASCII escaped, so that none of it
    // can pass for mphost's own lines.
    std::string quoted(size_t shown) const;

private:
    bool lineOpen = false;
};

// How a child ended.
struct ChildEnd {
    int exitCode = 0;        // its exit code, 128 + signal natively, or the exception code on Windows
    bool signalled = false;  // ended by a signal or an exception
    bool killed = false;     // stopped by the parent
};

class ChildProcess {
public:
    // Starts this program as a child that does what `task` says; its
    // command line names only the link.
    explicit ChildProcess(const ChildTask& task);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    enum class Event {
        Frame,    // a frame came
        Quiet,    // nothing within the time given
        Closed,   // the child's end of the channel is closed
        Garbage,  // the channel carried bytes no child of mphost sends
    };
    // Waits up to milliseconds for the next frame, capturing output
    // meanwhile; once mphost is interrupted, ends the child first.
    Event wait(Frame& frame, int milliseconds, std::string& why);
    // The output captured while check `index` ran (what came before the
    // first boundary counts as the first check's); all output when
    // index is negative.
    CapturedOutput takeOutput(int32_t index = -1);
    const SharedRecord& record() const { return shared; }
    void kill();
    // Waits for the child to end (killing it after graceMilliseconds),
    // capturing the rest of its output.
    ChildEnd finish(int graceMilliseconds);

private:
    bool pump(int milliseconds);  // reads what is there; false when the channel is closed
    void endIfInterrupted();
    // A frame came or a call began: the child runs mphost's code.
    bool isUp() const;
    void drainOutput();

    void captured(const char* data, size_t size);
    void chooseMarker();

    ChildFolder folder;  // first made and last removed: the child has ended by then
    SharedRecord shared;
    FrameReader reader;
    std::string marker;   // a boundary: the marker, then the index in 8 hex digits
    std::string carried;  // the start of what may be a boundary
    int32_t outputOf = -1;
    std::map<int32_t, CapturedOutput> outputs;
    bool channelOpen = true;
    std::atomic<bool> framed{false};  // a frame came
    int64_t interruptedAt = -1;       // when this child's supervisor saw mphost interrupted
    bool killed = false;
    bool ended = false;
    ChildEnd end;
#if defined(_WIN32)
    void* process = nullptr;
    void* channel = nullptr;
    void* capture = nullptr;
#else
    // Ends what a dead child left running that came to mphost as the reaper
    // of its orphans.
    void endOrphans();

    int pid = -1;
    int channel = -1;
    int capture = -1;
#endif
};

// The parent's deadlines for a child: a call that runs past its limit (and
// a grace for the child's own watchdog to name it), or a child that makes no
// call and sends nothing for much longer.
class ProgressWatch {
public:
    ProgressWatch(const SharedRecord& record, int callLimitMilliseconds);

    enum class Verdict { Fine, CallTooLong, Stalled };
    void progressed() { lastChange = nowMilliseconds(); }
    Verdict check();
    int stallSeconds() const { return (callLimit + stallGrace) / 1000; }

private:
    static constexpr int callGrace = 2000;
    static constexpr int stallGrace = 10000;
    const SharedRecord& record;
    int callLimit;
    uint32_t lastCount;
    int64_t lastChange;
};

// What ended a child, from its record and its end: "crashed: segmentation
// fault in deliverPinValue(pin 2, 6 bytes)", "exited with code 0 during
// release()". Whether it is a timeout is said apart.
struct Death {
    std::string message;
    bool timeout = false;
};
Death describeDeath(const RecordSnapshot& record, const ChildEnd& end);

// The failure without its timing ("did not return within 2 s from X" and
// "... within 10 s from X" are the same failure).
std::string failureKey(const std::string& message);

// How long a child may take to end once its work is done (its last result
// sent, its script played), and what it is when it takes longer: held by
// the library.
constexpr int endGraceMilliseconds = 3000;
std::string heldAtEndText();

}  // namespace mphost

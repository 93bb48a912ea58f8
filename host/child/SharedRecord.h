// Memory that a child process of mphost and its parent both map: the child
// keeps in it the host call in progress, the check it runs and the session
// lines of the calls so far; its crash handler and watchdog add what ended
// it. After any death (a signal, an exit inside a call, a kill) the parent
// reads there what was running, without the child writing a file.
//
// The library runs in the child and may scribble over this memory too: the
// parent treats all it reads as untrusted, bounded and made printable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../calls/CallObserver.h"

namespace mphost {

struct RecordLayout;

// What the parent reads after the child has ended.
struct RecordSnapshot {
    bool inCall = false;
    std::string call;                // the last call begun
    std::string where;               // its script place, when it came from one
    std::string death;               // "crashed: segmentation fault", "did not return within 2 s", or ""
    std::string joiner;              // " in " or " during " before the call; "" when death says all
    std::vector<std::string> lines;  // the session lines recorded so far
    bool linesComplete = true;       // false when they outgrew the memory
    int64_t faultOffset = -1;        // where in the library's file the crash was, or -1
};

class SharedRecord final : public CallRecorder {
public:
    // In the parent: a fresh mapping that a child inherits.
    static SharedRecord create();
    // In the child: the mapping the parent named in `handle`.
    static SharedRecord open(const std::string& handle);

    SharedRecord(SharedRecord&& other) noexcept;
    SharedRecord& operator=(SharedRecord&&) = delete;
    SharedRecord(const SharedRecord&) = delete;
    ~SharedRecord();

    // The handle as a child's argument, and the native handle to pass on.
    std::string handleArgument() const;
    intptr_t nativeHandle() const { return handle; }

    // The text that marks check boundaries in the child's captured output:
    // set by the parent, read by the child.
    void setToken(const std::string& token);
    std::string token() const;
    // What the child is to do (its task, as text): set by the parent
    // before the child starts, read by the child before anything of the
    // library's runs.
    void setTask(const std::string& task);
    std::string task() const;

    // ---- in the child ----
    void beginCall(const std::string& call) override;
    void endCall() override;
    void recordLine(const std::string& line) override;
    void clearRecord() override;
    void setPlace(const std::string& where) override;
    bool recordedLines(std::vector<std::string>& lines) const override;
    std::string lastCall() const override { return currentCall(); }
    // Watches one of the child's own handles (its channel), by identity: a
    // call into the library that closes or replaces it ends the child, the
    // call named. POSIX descriptors only; elsewhere nothing is watched.
    void watchHandle(intptr_t watched, const char* name);
    // Safe in a signal handler: what ended the child, joined to the call.
    void markDeath(const char* what, const char* joiner);
    // Safe in a signal handler: where in the library's file the crash was.
    void markFaultOffset(int64_t offset);
    bool inCall() const;
    // When the call in progress began, steady clock in milliseconds.
    int64_t callStarted() const;
    // The last call begun, as a person reads it.
    std::string currentCall() const;

    // ---- in the parent ----
    // Grows with every call begun: the child is making progress.
    uint32_t callCount() const;
    RecordSnapshot snapshot() const;

private:
    SharedRecord(intptr_t handle, RecordLayout* layout) : handle(handle), layout(layout) {}

    // Ends the child when the watched handle is not the file it was.
    void checkWatchedHandle();

    intptr_t handle = -1;
    RecordLayout* layout = nullptr;
    struct Watched {
        intptr_t handle = -1;
        const char* name = "";
        uint64_t device = 0;
        uint64_t inode = 0;
    } watched;
};

// Milliseconds of the steady clock.
int64_t nowMilliseconds();

}  // namespace mphost

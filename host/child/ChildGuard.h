// The child's side of the isolation: its link to the parent, the crash
// handlers and the watchdog that leave in the shared record what ended it,
// and the boundaries that tell the parent which check printed what.
#pragma once

#include <cstdint>
#include <string>

#include "Channel.h"
#include "SharedRecord.h"

namespace mphost {

// What a child of mphost gets from its parent.
struct ChildLink {
    SharedRecord record;
    ChannelWriter channel;
};

// The link named by a child's --child-channel and --child-record arguments.
// It lives as long as the process: the watchdog and the crash handlers use
// it to the end.
ChildLink& openChildLink(const std::string& channel, const std::string& record);

// Installs the crash handlers and, for a positive timeout, a watchdog that
// ends the child when a host call has not returned within it; both leave
// what happened in the record.
void armChild(SharedRecord& record, int timeoutMilliseconds);

// Whether the benchmark of mphost's own costs turned `watch` off
// ("allocations", "process-state", "host-threads"), in the comma-separated
// list of MPHOST_BENCH_UNWATCHED, so that it can measure what the watch
// costs. Nothing else sets it: a run with a watch off misses what it sees.
bool unwatchedForBenchmark(const char* watch);

// A crash at the start or the end of a thread of mphost's, or in code
// where the library lay once it was unloaded, in words with its likely
// cause ("crashed: a thread-local destructor of the library ran after it
// was unloaded ..."), `fault` saying what the processor met; null for any
// other crash. `instruction` is where it happened. Safe in a crash handler.
const char* threadFaultName(uintptr_t instruction, const char* fault);
// Leaves a crash of the calling thread in the record, named as the crash
// handlers name it (the thread it was on, the call it was in).
void markCrashHere(const char* name);

// Pushes out what the C runtime still buffers, before a frame is sent.
void flushStandardStreams();

// Marks in the child's standard output where check `index` begins, so that
// the parent knows which check printed what: the library writes into the
// same pipe, so the order is exact.
void markOutputBoundary(const SharedRecord& record, int32_t index);

}  // namespace mphost

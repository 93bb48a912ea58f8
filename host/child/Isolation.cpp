/*
 * Sorts a child's output by check, judges its progress and puts its end into words. Both
 * constructors call chooseMarker() before the child starts; captured() then looks for that marker
 * and files the bytes between boundaries under a check index, until takeOutput() hands them over.
 * wait() drives this by alternating between the frame reader and pump(), which feeds the reader
 * and drains the capture. ProgressWatch and describeDeath() work from the shared record instead,
 * so they need no frame from the child.
 */
#include "Isolation.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "../process/Interruption.h"
#include "ExceptionNames.h"

namespace mphost {

// The totals add up in full while the head stops at keptBytes, so bytes can exceed head.size().
// Absorb in output order, since the head keeps what comes first.
void CapturedOutput::absorb(const CapturedOutput& other)
{
    if (head.size() < keptBytes) {
        head.append(other.head, 0, keptBytes - head.size());
    }
    bytes += other.bytes;
    lines += other.lines;
}

void CapturedOutput::append(const char* data, size_t size)
{
    if (head.size() < keptBytes) {
        head.append(data, std::min(size, keptBytes - head.size()));
    }
    for (size_t i = 0; i < size; ++i) {
        // A line counts at its first byte, so an unfinished one counts too: "a\nb" is 2 lines,
        // "a\n" is 1. lineOpen outlives the call, so a line split over two reads counts once.
        if (!lineOpen) {
            ++lines;
            lineOpen = true;
        }
        lineOpen = data[i] != '\n';
    }
    bytes += size;
}

std::string CapturedOutput::quoted(size_t shown) const
{
    std::string text = "the library printed " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " (" +
                       std::to_string(bytes) + " bytes) on its standard output or error";
    size_t start = 0;
    size_t quotedLines = 0;
    while (start < head.size() && quotedLines < shown) {
        // With no newline left, find() gives npos and the minimum is the end of the head; start
        // then lands past it and the loop ends.
        const size_t end = std::min(head.find('\n', start), head.size());
        std::string line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // a Windows line end
        }
        text += "\n| ";
        for (const char c : line.substr(0, 100)) {
            const auto byte = static_cast<unsigned char>(c);
            // The backslash is escaped as well, so a printed "\x41" becomes "\x5Cx41" and cannot
            // pass for an escaped byte.
            if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
                text.push_back(c);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\x%02X", byte);
                text += escape;
            }
        }
        text += line.size() > 100 ? " ..." : "";
        ++quotedLines;
        start = end + 1;
    }
    if (lines > quotedLines) {
        text += "\n| ... (" + std::to_string(lines - quotedLines) + " more)";
    }
    return text;
}

// "did not return within 2 s from X" becomes "did not return from X": the 3 skips " s ". A message
// without both parts in that order is its own key.
std::string failureKey(const std::string& message)
{
    const size_t within = message.find("within ");
    const size_t from = message.find(" s from ");
    if (within == std::string::npos || from == std::string::npos || from < within) {
        return message;
    }
    return message.substr(0, within) + message.substr(from + 3);
}

std::string heldAtEndText()
{
    return "did not end within " + std::to_string(endGraceMilliseconds / 1000) +
           " s of its work's end: something of the library's held the process (a thread it left, an exit handler, "
           "its unloading)";
}

void ChildProcess::chooseMarker()
{
    std::random_device device;
    char token[24];
    std::snprintf(token, sizeof(token), "%08X%08X", static_cast<unsigned>(device()),
                  static_cast<unsigned>(nowMilliseconds()) ^ static_cast<unsigned>(device()));
    shared.setToken(token);
    marker = "\x1E" + std::string(token);
}

ProgressWatch::ProgressWatch(const SharedRecord& record, int callLimitMilliseconds)
    : record(record), callLimit(callLimitMilliseconds), lastCount(record.callCount()), lastChange(nowMilliseconds())
{}

// Time runs from the last check that saw a new call count, or from progressed(). With a limit of
// 2000 ms the verdict falls after more than 4000 ms inside a call and 12000 ms outside one.
ProgressWatch::Verdict ProgressWatch::check()
{
    const int64_t now = nowMilliseconds();
    const uint32_t count = record.callCount();
    if (count != lastCount) {
        lastCount = count;
        lastChange = now;
    }
    if (record.inCall()) {
        return now - lastChange > callLimit + callGrace ? Verdict::CallTooLong : Verdict::Fine;
    }
    return now - lastChange > callLimit + stallGrace ? Verdict::Stalled : Verdict::Fine;
}

// The death noted in the record wins over the exit status, because it says more than a code can.
// Only without one do the signal and then the exit code decide.
Death describeDeath(const RecordSnapshot& record, const ChildEnd& end)
{
    const std::string call = record.call.empty() ? "a host call" : record.call;
    const std::string between = record.call.empty() ? " before any host call" : " between host calls, after " + call;
    Death death;
    if (!record.death.empty()) {
        death.timeout = record.death.rfind("did not return", 0) == 0;
        if (record.joiner.empty()) {
            death.message = record.death;
            return death;
        }
        const bool ownThread = record.joiner == " during ";  // a thread of the library's own
        death.message = record.death + (record.inCall ? record.joiner + call : ownThread ? ", after " + call : between);
        return death;
    }
    if (end.signalled) {
#if defined(_WIN32)
        // A fail-fast ends the process with its code and no handler.
        const std::string code = crashText(static_cast<uint32_t>(end.exitCode));
#else
        // finish() stored 128 + signal, so 139 reads as signal 11.
        const std::string code = "crashed: signal " + std::to_string(end.exitCode - 128);
#endif
        death.message = code + (record.inCall ? " in " + call : between);
        return death;
    }
    death.message = "exited with code " + std::to_string(end.exitCode) + (record.inCall ? " during " + call : between);
    return death;
}

// Frames already read are handed out before Closed is reported, so a child's last results survive
// its end. pump() may return early with no whole frame, hence the loop with the time left.
ChildProcess::Event ChildProcess::wait(Frame& frame, int milliseconds, std::string& why)
{
    const int64_t deadline = nowMilliseconds() + milliseconds;
    while (true) {
        endIfInterrupted();
        switch (reader.next(frame, why)) {
        case FrameReader::Status::Ready:
            framed = true;
            return Event::Frame;
        case FrameReader::Status::Garbage:
            channelOpen = false;
            return Event::Garbage;
        case FrameReader::Status::NeedMore:
            break;
        }
        if (!channelOpen) {
            return Event::Closed;
        }
        const int64_t left = deadline - nowMilliseconds();
        if (left <= 0) {
            return Event::Quiet;
        }
        channelOpen = pump(static_cast<int>(left));
    }
}

void ChildProcess::endIfInterrupted()
{
    if (killed || !interruption::requested()) {
        return;
    }
    // Once it is up, or after a while (Interruption.h).
    interruptedAt = interruptedAt < 0 ? nowMilliseconds() : interruptedAt;
    if (isUp() || nowMilliseconds() - interruptedAt >= interruption::childStartsWithin) {
        kill();
    }
}

bool ChildProcess::isUp() const
{
    return framed.load() || shared.callCount() > 0;
}

// A boundary is the marker's 17 bytes and 8 hex digits, and may be split over reads. Up to 16
// trailing bytes are therefore held back, or everything from a marker whose digits are incomplete;
// "0000000A" switches to index 10.
void ChildProcess::captured(const char* data, size_t size)
{
    carried.append(data, size);
    const size_t boundarySize = marker.size() + 8;
    size_t done = 0;
    while (true) {
        const size_t at = carried.find(marker, done);
        if (at == std::string::npos) {
            // The last bytes may be the start of a boundary still coming.
            const size_t keep = std::min(carried.size() - done, marker.size() - 1);
            outputs[outputOf].append(carried.data() + done, carried.size() - done - keep);
            carried.erase(0, carried.size() - keep);
            return;
        }
        outputs[outputOf].append(carried.data() + done, at - done);
        if (carried.size() < at + boundarySize) {
            carried.erase(0, at);
            return;
        }
        outputOf = static_cast<int32_t>(std::strtoul(carried.substr(at + marker.size(), 8).c_str(), nullptr, 16));
        done = at + boundarySize;
    }
}

CapturedOutput ChildProcess::takeOutput(int32_t index)
{
    drainOutput();
    if (index < 0 || ended) {
        // What is left over belongs to whoever asks last.
        outputs[outputOf].append(carried.data(), carried.size());
        carried.clear();
    }
    CapturedOutput taken;
    for (auto entry = outputs.begin(); entry != outputs.end();) {
        // Index 0 takes entries -1 and 0 and leaves 1 for later. The map's ascending order keeps
        // the earliest output in the head.
        if (index < 0 || entry->first <= index) {
            taken.absorb(entry->second);
            entry = outputs.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

}  // namespace mphost

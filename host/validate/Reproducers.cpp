#include "Reproducers.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "../child/ChildFolders.h"
#include "../process/Interruption.h"
#include "../session/CallEngine.h"
#include "../session/Play.h"

namespace mphost {

namespace {

// "module.storm[My OLK TxMemory]" -> "module.storm-my-olk-txmemory"
std::string slug(const std::string& identity)
{
    std::string result;
    for (char c : identity) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        if (c >= 'A' && c <= 'Z') {
            result.push_back(static_cast<char>(c + 32));
        } else if (kept) {
            result.push_back(c);
        } else if (!result.empty() && result.back() != '-') {
            result.push_back('-');
        }
    }
    while (!result.empty() && result.back() == '-') {
        result.pop_back();
    }
    // Bounds the length of the name; the extension is added by the caller and comes on top.
    return result.substr(0, 100);
}

// The failure goes behind a single '#' in the header; a line break inside it would put the rest of
// the message on a line without one, among the calls.
std::string oneLine(std::string text)
{
    for (char& c : text) {
        c = (c == '\n' || c == '\r') ? ' ' : c;
    }
    return text;
}

// Replaces whatever the file held, which lets each trial reuse the scratch path. Binary mode keeps
// "\n" as the line end on Windows too.
void writeLines(const std::string& path, const std::string& header, const std::vector<std::string>& lines)
{
    std::ofstream file(filePath(path), std::ios::binary | std::ios::trunc);
    file << header;
    for (const std::string& line : lines) {
        file << line << "\n";
    }
    // Closing flushes the buffer, so a write that fails only then still shows in the stream's
    // state tested below. A file that could not be opened ends up there as well, since the writes
    // to it do nothing.
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

// The words of a session line: verb, object, pin.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (words.size() < 3 && start < line.size()) {
        const size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? line.size() : end + 1;
    }
    return words;
}

// The file the trials of a shrink are played from, in the temporary
// folder, removed with it.
struct ScratchScript {
    ScratchScript() : path(scratchFilePath(".mps")) {}
    ~ScratchScript()
    {
        std::error_code error;
        std::filesystem::remove(filePath(path), error);
    }
    ScratchScript(const ScratchScript&) = delete;
    ScratchScript& operator=(const ScratchScript&) = delete;
    std::string path;
};

// Plays lines in a child with a short watchdog; answers how it died, or ""
// when it did not.
std::string playDeath(const ValidateOptions& options, const LibraryUnderTest& library, const std::string& path,
                      const std::vector<std::string>& lines)
{
    writeLines(path, "", lines);
    constexpr int watchdog = 300;  // a call that hangs is known to hang
    PlayOptions trialOptions;
    trialOptions.scriptPath = path;
    trialOptions.libraryPath = library.libraryPath;
    trialOptions.descriptionPath = library.descriptionPath;
    trialOptions.timeoutSeconds = options.timeoutSeconds;
    trialOptions.watchdogMilliseconds = watchdog;
    const auto interrupted = [] {
        if (interruption::requested()) {
            throw std::runtime_error("mphost was interrupted while it shrank the reproducer");
        }
    };
    interrupted();
    ChildProcess trial(playTask(trialOptions));
    ProgressWatch watch(trial.record(), watchdog);
    bool ended = false;
    bool stopped = false;
    while (true) {
        Frame frame;
        std::string why;
        const ChildProcess::Event event = trial.wait(frame, 50, why);
        if (event == ChildProcess::Event::Frame) {
            watch.progressed();
            ended = ended || frame.type == Frame::Type::End;
            if (ended) {
                break;  // the rest is the child's end, which the grace below waits for
            }
            continue;
        }
        if (event != ChildProcess::Event::Quiet || watch.check() != ProgressWatch::Verdict::Fine) {
            stopped = event == ChildProcess::Event::Quiet;
            break;
        }
    }
    if (stopped) {
        trial.kill();
    }
    // A death after the script's end counts as validate counts it.
    const ChildEnd end = trial.finish(endGraceMilliseconds);
    interrupted();  // what ended the trial may have been the interruption
    const RecordSnapshot record = trial.record().snapshot();
    if (ended && !stopped && !end.signalled && !end.killed && record.death.empty()) {
        return "";
    }
    if (ended && !stopped && end.killed && record.death.empty()) {
        return heldAtEndText();
    }
    if (stopped && record.death.empty()) {
        return "did not return within 1 s" + (record.inCall ? " from " + record.call : std::string());
    }
    return describeDeath(record, end).message;
}

}  // namespace

// The path depends on the folder and the identity alone, so a later failure of the same check
// replaces the earlier script. With no lines the file is just the header, which is still a script
// that loads and unloads the library.
std::string writeReproducer(const ValidateOptions& options, const LibraryUnderTest& library,
                            const std::string& identity, const std::string& failure,
                            const std::vector<std::string>& lines)
{
    std::error_code error;
    // A folder that already exists is no error here; other trouble comes back in error and is
    // thrown with the folder's name.
    std::filesystem::create_directories(filePath(library.reproducerFolder), error);
    if (error) {
        throw std::runtime_error("cannot make the folder " + library.reproducerFolder + ": " + error.message());
    }
    std::string path = library.reproducerFolder + "/" + slug(identity) + ".mps";
    const std::string header = "# Written by mphost validate (seed " + std::to_string(options.seed) +
                               ") for the failed check\n#   " + identity + "\n# which failed with\n#   " +
                               oneLine(failure) + "\n# Replay it with\n#   mphost play " + path + " --library " +
                               library.libraryPath + " --description " + library.descriptionPath + "\n";
    writeLines(path, header, lines);
    return path;
}

std::vector<std::string> shrinkDeath(const ValidateOptions& options, const LibraryUnderTest& library,
                                     const std::string& failure, const std::vector<std::string>& recorded)
{
    const ScratchScript scratch;
    const std::string& scratchPath = scratch.path;
    const std::string key = failureKey(failure);
    const int64_t deadline = nowMilliseconds() + 15000;
    const auto diesAlike = [&](const std::vector<std::string>& lines) {
        if (lines.empty() || nowMilliseconds() > deadline) {
            return false;  // out of time: keep what is known to fail
        }
        return failureKey(playDeath(options, library, scratchPath, lines)) == key;
    };
    // The failing call's object alone; first its creation, the failing call
    // and the calls on the same pin.
    std::vector<std::string> lines;
    for (const std::string& line : recorded) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    // A death that the check's own calls do not bring again came of what
    // earlier calls in the same process left: a script of them would not
    // reproduce it.
    if (!diesAlike(lines)) {
        throw std::runtime_error("the check's calls, played alone, do not crash again: the crash came of what "
                                 "calls before them in the same process left (memory the library kept from an "
                                 "earlier call, or its state)");
    }
    std::vector<std::string> focused;
    if (!lines.empty()) {
        const std::vector<std::string> last = wordsOf(lines.back());
        std::vector<std::string> sameObject;
        for (const std::string& line : lines) {
            const std::vector<std::string> words = wordsOf(line);
            if (words.size() >= 2 && last.size() >= 2 && words[1] == last[1]) {
                sameObject.push_back(line);
                if (words[0] == "create" || (words.size() >= 3 && last.size() >= 3 && words[2] == last[2])) {
                    focused.push_back(line);
                }
            }
        }
        if (diesAlike(focused)) {
            lines = focused;
        } else if (diesAlike(sameObject)) {
            lines = sameObject;
        }
    }
    size_t creations = 0;  // a script without them does not parse
    while (creations < lines.size() && wordsOf(lines[creations])[0] == "create") {
        ++creations;
    }
    return shrink(lines, creations, diesAlike, 400);
}

}  // namespace mphost

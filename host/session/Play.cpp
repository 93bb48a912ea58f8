#include "Play.h"

#include <fstream>
#include <sstream>
#include <streambuf>

#include "../base/Paths.h"
#include "../calls/MpTestHost.h"
#include "../child/AfterUnload.h"
#include "../child/HostThread.h"
#include "../child/Isolation.h"
#include "../process/Interruption.h"
#include "Session.h"

namespace mphost {

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream file(filePath(path), std::ios::binary);
    if (!file) {
        throw std::runtime_error(path + ": cannot open the file");
    }
    std::ostringstream text;
    // An empty file gives an empty string: the insertion then sets only the failbit of `text`,
    // which str() does not look at.
    text << file.rdbuf();
    return text.str();
}

// An output stream whose lines go out as transcript frames.
class TranscriptBuffer final : public std::streambuf {
public:
    explicit TranscriptBuffer(const ChannelWriter& channel) : channel(channel) {}

protected:
    // No put area is set up, so the stream hands its characters over here one by one; `line`
    // collects them until a line break sends them as one frame.
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            line.push_back(static_cast<char>(c));
            if (c == '\n') {
                send();
            }
        }
        return c;
    }
    // A flush sends an unfinished line too. The player flushes before a host call, so the parent
    // has already shown "<- announce pin 3" if that call never returns.
    int sync() override
    {
        send();
        return 0;
    }

private:
    void send()
    {
        if (!line.empty()) {
            flushStandardStreams();
            channel.send({Frame::Type::Transcript, 0, line});
            line.clear();
        }
    }

    const ChannelWriter& channel;
    std::string line;
};

}  // namespace

ChildTask playTask(const PlayOptions& options)
{
    return {"play",
            {{"script_path", options.scriptPath},
             {"script_file", absolutePath(options.scriptFile.empty() ? options.scriptPath : options.scriptFile)},
             {"library", absolutePath(options.libraryPath)},
             {"description", absolutePath(options.descriptionPath)},
             {"timeout_seconds", options.timeoutSeconds},
             {"watchdog_ms", options.watchdogMilliseconds},
             {"headings", options.headings}}};
}

int playAsChild(const nlohmann::json& task, ChildLink& link)
{
    PlayOptions options;
    options.scriptPath = task.at("script_path").get<std::string>();
    options.scriptFile = task.at("script_file").get<std::string>();
    options.libraryPath = task.at("library").get<std::string>();
    options.descriptionPath = task.at("description").get<std::string>();
    options.timeoutSeconds = task.at("timeout_seconds").get<int>();
    options.watchdogMilliseconds = task.at("watchdog_ms").get<int>();
    options.headings = task.at("headings").get<bool>();
    int code = 1;
    // On the thread a host calls its modules on, with the stack it has.
    runOnHostThread([&] {
        armChild(link.record,
                 options.watchdogMilliseconds > 0 ? options.watchdogMilliseconds : options.timeoutSeconds * 1000);
        const LibraryDescription description = loadDescription(options.descriptionPath);
        const Script script =
            parseScript(options.scriptPath,
                        readFile(options.scriptFile.empty() ? options.scriptPath : options.scriptFile), description);
        TranscriptBuffer buffer(link.channel);
        std::ostream transcript(&buffer);
        try {
            code = playScript(script, options.libraryPath, transcript, &link.record, options.headings);
        } catch (const std::exception& error) {
            // An exception out of the library, or one that cannot be loaded.
            const std::string where = link.record.snapshot().where;
            transcript << "\n" << (where.empty() ? options.scriptPath : where) << ": " << error.what() << "\n";
        }
        transcript.flush();
        flushStandardStreams();
        link.channel.send({Frame::Type::End, code, ""});
    });
    if (!libraryIsLoaded(options.libraryPath)) {
        liveOnAfterTheUnload(link.record);
    }
    return code;
}

int playInChild(const PlayOptions& options, std::ostream& out)
{
    // The script is read here first, so that one that does not parse is
    // refused before anything runs.
    const LibraryDescription description = loadDescription(options.descriptionPath);
    parseScript(options.scriptPath, readFile(options.scriptPath), description);
    out.flush();
    ChildProcess child(playTask(options));
    ProgressWatch watch(child.record(), options.timeoutSeconds * 1000);
    int code = -1;
    std::string trouble;
    while (true) {
        Frame frame;
        std::string why;
        const ChildProcess::Event event = child.wait(frame, 100, why);
        if (event == ChildProcess::Event::Frame && frame.type == Frame::Type::Transcript) {
            watch.progressed();
            out << frame.text;
            out.flush();
        } else if (event == ChildProcess::Event::Frame && frame.type == Frame::Type::End && frame.index >= 0 &&
                   frame.index <= 1) {
            code = frame.index;
        } else if (event == ChildProcess::Event::Frame || event == ChildProcess::Event::Garbage) {
            trouble = "the channel from the child carried " + (why.empty() ? "a frame play never sends" : why);
            break;
        } else if (event == ChildProcess::Event::Closed) {
            break;
        } else if (watch.check() != ProgressWatch::Verdict::Fine) {
            trouble = "did not return within " + std::to_string(options.timeoutSeconds) + " s";
            break;
        }
    }
    if (!trouble.empty()) {
        child.kill();
    }
    // The script's end is not the child's: it may still die at a thread's
    // end, at the unload or at exit, or not end at all.
    const ChildEnd end = child.finish(endGraceMilliseconds);
    const CapturedOutput output = child.takeOutput();
    const RecordSnapshot record = child.record().snapshot();
    if (interruption::requested()) {
        out << "\n"
            << options.scriptPath << ": interrupted by " << interruption::cause()
            << (record.call.empty() ? std::string() : (record.inCall ? " during " : " after ") + record.call) << "\n";
        return interruption::exitCode();
    }
    // The child exits with the script's own code.
    const bool endedWell = !end.signalled && !end.killed && end.exitCode == code && record.death.empty();
    if (code >= 0 && trouble.empty() && endedWell) {
        if (!output.empty()) {
            out << "\n" << output.quoted(40) << "\n";
        }
        return code;
    }
    std::string message = describeDeath(record, end).message;
    if (code >= 0 && end.killed && record.death.empty()) {
        message = heldAtEndText();
    } else if (!trouble.empty() && record.death.empty()) {
        message = trouble + (record.inCall ? " from " + record.call : ", after " + record.call);
    }
    if (code >= 0 && trouble.empty()) {
        message = "after the script: " + message;
    }
    out << "\n" << (record.where.empty() ? options.scriptPath : record.where) << ": " << message << "\n";
    if (!output.empty()) {
        out << "\n" << output.quoted(40) << "\n";
    }
    return 1;
}

}  // namespace mphost

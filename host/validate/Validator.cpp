/*
 * Runs the validate command from the options to the exit code, and prints the lists of checks and
 * plans. Libraries are first examined one by one: those that can be checked get a description, a
 * plan and a reproducer folder, the others leave a message. Results then come either from children
 * supervised in parallel or from this process, and pass through one handler that completes, counts
 * and reports them, library by library in the order given. Plans point into the descriptions held
 * by the library list, so that list must stay unchanged while they are used.
 */
#include "Validator.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "../binary/LibraryFile.h"
#include "../child/SharedRecord.h"
#include "../process/Interruption.h"
#include "../process/ProcessCounts.h"
#include "CheckPlan.h"
#include "CheckRunner.h"
#include "Reporters.h"

namespace mphost {

namespace {

// A failed check with no reproducer whose row says why it has none, and
// that has not said why itself, says the row's reason.
void sayWhyNoReproducer(CheckResult& result)
{
    // Null when the row has no reason to give; the failure then gets no warning from here.
    const char* none = result.check->row->noReproducer;
    // rfind with position 0 only matches at the start, so this asks whether a warning begins with
    // the prefix. It must stay the same text as the one added below.
    const bool said = std::any_of(result.warnings.begin(), result.warnings.end(),
                                  [](const std::string& w) { return w.rfind("no reproducer: ", 0) == 0; });
    if (countsAsFailed(result.status) && result.reproducer.empty() && none != nullptr && !said) {
        result.warnings.push_back(std::string("no reproducer: ") + none);
    }
}

// The library's description read, or why it cannot be, in words that send
// the user to the fix.
std::string readDescription(const ValidateOptions& options, LibraryUnderTest& library)
{
    std::string missing =
        missingDescriptionMistake(library.descriptionPath, library.libraryPath, !options.descriptionPath.empty());
    if (!missing.empty()) {
        return missing;
    }
    // Only a faulty description becomes a message for this library; any other exception leaves and
    // ends the command.
    try {
        library.description = loadDescription(library.descriptionPath);
    } catch (const DescriptionError& failure) {
        return failure.what();
    }
    return "";
}

// Each library of the run that can be checked, its description read, its
// reproducers in a folder of its own when there are several; each one that
// cannot be, with why, in `mistakes`.
std::vector<LibraryUnderTest> librariesOf(const ValidateOptions& options, std::vector<std::string>& mistakes)
{
    if (options.libraries.size() > 1 && !options.descriptionPath.empty()) {
        throw UsageError("--description goes with one library only; with several, each library's "
                         "NAME.pins.json beside it is read");
    }
    std::vector<LibraryUnderTest> libraries;
    std::map<std::string, int> stems;  // each stem's libraries so far
    for (const std::string& path : options.libraries) {
        LibraryUnderTest library;
        library.libraryPath = path;
        library.descriptionPath = options.descriptionPath.empty() ? descriptionBeside(path) : options.descriptionPath;
        // The library file is examined before its description, so a mistyped path is reported as a
        // missing library and not as a missing description beside it.
        std::string mistake = libraryFileMistake(path);
        if (mistake.empty()) {
            mistake = readDescription(options, library);
        }
        if (!mistake.empty()) {
            mistakes.push_back(mistake);
            continue;
        }
        std::string stem = fileNameOf(path);
        // Cuts at the first dot: "Filter.v2.dll" gives "Filter", and a name without a dot stays
        // whole, as find() then returns npos.
        stem = stem.substr(0, stem.find('.'));
        // Libraries of one name in different folders keep their reproducers
        // apart: the second's go to NAME-2.
        const int same = ++stems[stem];
        if (same > 1) {
            stem += "-" + std::to_string(same);
        }
        // Asks how many libraries were named, not how many passed: with two named and one refused,
        // the other still gets its own subfolder.
        library.reproducerFolder =
            options.libraries.size() > 1 ? options.reproducerFolder + "/" + stem : options.reproducerFolder;
        libraries.push_back(std::move(library));
    }
    return libraries;
}

// The libraries of a command that takes them all or none.
std::vector<LibraryUnderTest> everyLibraryOf(const ValidateOptions& options)
{
    std::vector<std::string> mistakes;
    std::vector<LibraryUnderTest> libraries = librariesOf(options, mistakes);
    // Only the first mistake is told, since it ends the command; validateLibraries() prints them
    // all and goes on with the rest.
    if (!mistakes.empty()) {
        throw UsageError(mistakes.front());
    }
    return libraries;
}

}  // namespace

// Answers an empty string when the file can be checked. The tests go from the coarse to the fine,
// so that a folder is called a folder before anything tries to read it as a library.
std::string libraryFileMistake(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(filePath(path), error);
    if (!std::filesystem::exists(status)) {
        return "there is no file " + path + ": name the library to check by its path";
    }
    if (std::filesystem::is_directory(status)) {
        return path + " is a folder: name the library file in it";
    }
    const LibraryFile file = readLibraryFile(path);
    if (file.kind == LibraryFile::Kind::Unreadable) {
        return "cannot read " + path + ": " + file.error;
    }
    const std::string why = whyNotLoadable(file);
    return why.empty() ? "" : path + " is not a library this mphost can check: " + why;
}

// `named` only changes the words: a path the user gave is called missing, while one derived from
// the library's name comes with advice on how to supply it.
std::string missingDescriptionMistake(const std::string& descriptionPath, const std::string& libraryPath, bool named)
{
    std::error_code error;
    if (std::filesystem::exists(filePath(descriptionPath), error)) {
        return "";
    }
    if (named) {
        return "--description " + descriptionPath + ": there is no such file";
    }
    return "there is no pin description " + descriptionPath + " for " + fileNameOf(libraryPath) +
           ": write one beside the library (the manual's section \"The pin description\"), or name it with "
           "--description FILE";
}

void listChecks(std::ostream& out, bool json, bool markdown)
{
    // Markdown wins when both flags are set. It is also the only form that includes the topics;
    // the other two list the checks alone.
    if (markdown) {
        const auto section = [&out](const std::string& id, const std::string& heading, const ExplanationParts& parts) {
            out << "### `" << id << "`\n\n" << heading << "\n";
            for (const auto& [name, text] : parts) {
                out << "\n**" << name << ".** " << text << "\n";
            }
            out << "\n";
        };
        for (const CheckRow& row : checkTable()) {
            section(row.id, std::string("*") + scopeName(row.scope) + "*: " + row.description, explanationParts(row));
        }
        for (const Topic& topic : topicTable()) {
            section(topic.id, topic.description, explanationParts(topic));
        }
        return;
    }
    if (json) {
        nlohmann::json rows = nlohmann::json::array();
        for (const CheckRow& row : checkTable()) {
            rows.push_back({{"id", row.id}, {"scope", scopeName(row.scope)}, {"description", row.description}});
        }
        out << rows.dump(2) << "\n";
        return;
    }
    size_t width = 0;
    for (const CheckRow& row : checkTable()) {
        width = std::max(width, std::string(row.id).size());
    }
    for (const CheckRow& row : checkTable()) {
        // The longest id is followed by two spaces: if it has 20 characters, the column is 22
        // wide. setw holds for one output only and is therefore given for each column.
        out << std::left << std::setw(static_cast<int>(width + 2)) << row.id << std::setw(9) << scopeName(row.scope)
            << row.description << "\n";
    }
}

void listPlan(const ValidateOptions& options, std::ostream& out)
{
    for (const LibraryUnderTest& library : everyLibraryOf(options)) {
        out << library.libraryPath << ":\n";
        for (const PlannedCheck& check : planChecks(library.description, options.only, options.skip)) {
            out << check.identity << "\n";
        }
    }
}

int validateLibraries(const ValidateOptions& options, std::ostream& out, std::ostream& errors)
{
    const int64_t runStarted = nowMilliseconds();
    std::vector<std::string> mistakes;
    const std::vector<LibraryUnderTest> libraries = librariesOf(options, mistakes);
    for (const std::string& mistake : mistakes) {
        errors << "mphost: " << mistake << "\n";
    }
    // Flushed so that these messages are out before the reporters begin to write.
    errors.flush();
    if (libraries.empty()) {
        return 2;
    }
    // plans[i] belongs to libraries[i]; the supervisors and the loop below rely on the shared
    // index.
    std::vector<std::vector<PlannedCheck>> plans;
    plans.reserve(libraries.size());
    for (const LibraryUnderTest& library : libraries) {
        plans.push_back(planChecks(library.description, options.only, options.skip));
    }
    const std::vector<std::unique_ptr<Reporter>> reporters = reportersFor(options, out);
    // Declared after the libraries and plans, and so destroyed before them: if an exception ends
    // the run, its destructor joins the supervisor threads while what they read still exists.
    std::optional<SupervisedLibraries> supervised;
    if (!options.inProcess) {
        supervised.emplace(options, libraries, plans);
    }
    RunEnd end;
    // Every library must be taken, in this order, since takeResults(i) also starts a later one:
    // with a pool of 4, finishing library 0 starts library 4.
    for (size_t i = 0; i < libraries.size(); ++i) {
        for (const auto& reporter : reporters) {
            reporter->beginLibrary(libraries[i]);
        }
        ResultTally tally;
        // The missing-reproducer warning is added first, so that the tally and all reporters see
        // the finished result. takeResults() calls this on the present thread with its lock
        // released, so the tally and reporters need no lock.
        const ResultHandler take = [&](CheckResult& result) {
            sayWhyNoReproducer(result);
            tally.count(result);
            for (const auto& reporter : reporters) {
                reporter->result(result);
            }
        };
        if (options.inProcess) {
            // What the system starts for the session is mphost's own here.
            startSessionProcesses();
            runChecksInProcess(options, libraries[i], plans[i], take);
        } else {
            supervised->takeResults(i, take);
        }
        for (const auto& reporter : reporters) {
            reporter->endLibrary(tally);
        }
        end.total.add(tally);
    }
    end.milliseconds = nowMilliseconds() - runStarted;
    end.interrupted = interruption::cause();
    for (const auto& reporter : reporters) {
        reporter->endRun(end);
    }
    // An interruption outranks everything, then a library that could not be checked, then failed
    // checks. One missing library and three failures in another give 2, not 1.
    return interruption::requested() ? interruption::exitCode() : !mistakes.empty() ? 2 : end.total.failed > 0 ? 1 : 0;
}

}  // namespace mphost

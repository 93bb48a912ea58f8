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
#include "../process/ProcessCounts.h"
#include "CheckPlan.h"
#include "CheckRunner.h"
#include "JUnitReport.h"

namespace mphost {

namespace {

// How a status opens its line: failures in capitals, to stand out.
std::string statusWord(Status status)
{
    std::string word = statusName(status);
    if (countsAsFailed(status)) {
        for (char& c : word) {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return word;
}

nlohmann::json countsJson(const ResultTally& tally)
{
    return {{"passed", tally.passed}, {"failed", tally.failed}, {"skipped", tally.skipped}, {"warned", tally.warned}};
}

// A check that runs longer says how long on its line.
constexpr int64_t longCheckMilliseconds = 10000;

// Result lines fold at this width; the status and the id stay on the first.
constexpr size_t resultColumns = 100;

void printResult(const CheckResult& result, const std::string& programName, std::ostream& out)
{
    const std::string indent(9, ' ');
    std::ostringstream head;
    head << std::left << std::setw(9) << statusWord(result.status) << result.check->identity << "  ";
    std::string text = result.check->row->description;
    if (result.status != Status::Pass) {
        text += ": " + result.message;
    }
    if (result.milliseconds > longCheckMilliseconds) {
        text += " (took " + secondsText(static_cast<double>(result.milliseconds) / 1000) + ")";
    }
    out << folded(head.str(), text, resultColumns, indent);
    if (!result.reproducer.empty()) {
        out << indent << "reproducer: " << result.reproducer << "\n";
    }
    // What the library printed stays as it came, each line quoted.
    for (const std::string& warning : result.warnings) {
        size_t start = 0;
        bool first = true;
        while (start <= warning.size()) {
            const size_t end = std::min(warning.find('\n', start), warning.size());
            const std::string line = warning.substr(start, end - start);
            if (line.rfind("| ", 0) == 0) {
                out << indent << line << "\n";
            } else {
                out << folded(indent + (first ? "warning: " : ""), line, resultColumns, indent);
            }
            first = false;
            start = end + 1;
        }
    }
    if (countsAsFailed(result.status)) {
        out << indent << "explained by: " << programName << " validate --explain " << result.check->row->id << "\n";
    }
    out.flush();
}

// The timing of each kind of call, where the check measured it.
nlohmann::json callsJson(const CheckResult& result)
{
    nlohmann::json calls = nlohmann::json::array();
    for (const timing::KindFigures& figures : result.figures) {
        calls.push_back({{"kind", timing::kindName(figures.kind)},
                         {"calls", figures.calls},
                         {"median_ms", figures.medianSeconds * 1000},
                         {"slowest_ms", figures.slowestSeconds * 1000},
                         {"slowest_call", figures.slowestCall}});
    }
    return calls;
}

// What a failed result found, in fields; null for the others.
nlohmann::json findingJson(const CheckResult& result)
{
    if (!countsAsFailed(result.status)) {
        return nullptr;
    }
    const Finding& finding = result.finding;
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [name, count] : finding.counts) {
        counts[name] = count;
    }
    return {{"kind", finding.kind},
            {"call", finding.call.empty() ? nlohmann::json() : nlohmann::json(finding.call)},
            {"module", finding.module.empty() ? nlohmann::json() : nlohmann::json(finding.module)},
            {"counts", counts},
            {"offset", finding.offset < 0 ? nlohmann::json() : nlohmann::json(finding.offset)}};
}

nlohmann::json resultJson(const ValidateOptions& options, const CheckResult& result)
{
    const PlannedCheck& check = *result.check;
    return {{"name", check.identity},
            {"id", check.row->id},
            {"module", check.module != nullptr ? nlohmann::json(check.module->id) : nlohmann::json()},
            {"description", check.row->description},
            {"status", statusName(result.status)},
            {"after", result.after},
            {"message", result.message},
            {"finding", findingJson(result)},
            {"warnings", result.warnings},
            {"held", result.held.empty() ? nlohmann::json() : nlohmann::json(result.held)},
            {"seed", options.seed},
            {"duration_ms", result.milliseconds},
            {"reproducer", result.reproducer.empty() ? nlohmann::json() : nlohmann::json(result.reproducer)},
            {"calls", callsJson(result)}};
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
        std::string mistake = libraryFileMistake(path);
        if (mistake.empty()) {
            mistake = readDescription(options, library);
        }
        if (!mistake.empty()) {
            mistakes.push_back(mistake);
            continue;
        }
        std::string stem = fileNameOf(path);
        stem = stem.substr(0, stem.find('.'));
        // Libraries of one name in different folders keep their reproducers
        // apart: the second's go to NAME-2.
        const int same = ++stems[stem];
        if (same > 1) {
            stem += "-" + std::to_string(same);
        }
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
    if (!mistakes.empty()) {
        throw UsageError(mistakes.front());
    }
    return libraries;
}

}  // namespace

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
    errors.flush();
    if (libraries.empty()) {
        return 2;
    }
    std::vector<std::vector<PlannedCheck>> plans;
    plans.reserve(libraries.size());
    for (const LibraryUnderTest& library : libraries) {
        plans.push_back(planChecks(library.description, options.only, options.skip));
    }
    ResultTally total;
    std::vector<ResultTally> tallies;
    nlohmann::json sections = nlohmann::json::array();
    std::vector<LibraryResults> results;
    std::optional<SupervisedLibraries> supervised;
    if (!options.inProcess) {
        supervised.emplace(options, libraries, plans);
    }
    for (size_t i = 0; i < libraries.size(); ++i) {
        const LibraryUnderTest& library = libraries[i];
        out << "validating " << library.libraryPath << " (seed " << options.seed << ", " << options.rounds
            << " storm calls per module" << (options.inProcess ? ", in mphost's own process" : "") << ")\n";
        out.flush();
        ResultTally tally;
        // The checks a library that cannot be used leaves: one line here,
        // each under its name in the reports.
        int unusable = 0;
        std::string unusableReason;
        nlohmann::json checks = nlohmann::json::array();
        results.push_back({&library, {}});
        const ResultHandler take = [&](CheckResult& result) {
            const char* none = result.check->row->noReproducer;
            const bool said = std::any_of(result.warnings.begin(), result.warnings.end(),
                                          [](const std::string& w) { return w.rfind("no reproducer: ", 0) == 0; });
            if (countsAsFailed(result.status) && result.reproducer.empty() && none != nullptr && !said) {
                result.warnings.push_back(std::string("no reproducer: ") + none);
            }
            if (skippedAsUnusable(result)) {
                ++unusable;
                unusableReason = result.message;
            } else {
                printResult(result, options.programName, out);
            }
            tally.count(result);
            checks.push_back(resultJson(options, result));
            results.back().results.push_back(result);
        };
        if (options.inProcess) {
            // What the system starts for the session is mphost's own here.
            startSessionProcesses();
            runChecksInProcess(options, library, plans[i], take);
        } else {
            supervised->takeResults(i, take);
        }
        if (unusable > 0) {
            out << std::left << std::setw(9) << statusWord(Status::Skip) << unusable
                << (unusable == 1 ? " more check: " : " more checks: ") << unusableReason << "\n";
        }
        nlohmann::json section = {{"library", library.libraryPath}, {"description", library.descriptionPath}};
        section.update(countsJson(tally));
        section["checks"] = checks;
        sections.push_back(section);
        tallies.push_back(tally);
        total.add(tally);
    }
    if (libraries.size() > 1) {
        for (size_t i = 0; i < libraries.size(); ++i) {
            out << (tallies[i].failed == 0 ? "passed  " : "FAILED  ") << libraries[i].libraryPath << ": "
                << tallies[i].passed << " passed, " << tallies[i].failed << " failed\n";
        }
    }
    out << "seed " << options.seed << " (rerun with --seed " << options.seed << ")\n";
    out << total.skipped << " skipped, " << total.warned << " with warnings\n";
    const int64_t runMilliseconds = nowMilliseconds() - runStarted;
    char took[32];
    std::snprintf(took, sizeof(took), "%.1f s", static_cast<double>(runMilliseconds) / 1000);
    out << total.passed << " passed, " << total.failed << " failed in " << took << "\n";
    out.flush();
    if (!options.junitPath.empty()) {
        std::ofstream file(filePath(options.junitPath), std::ios::binary);
        file << junitReport(results, options.seed);
        if (!file) {
            throw std::runtime_error(options.junitPath + ": cannot write the JUnit report");
        }
    }
    if (!options.reportPath.empty()) {
        nlohmann::json report = {{"schema", 7},
                                 {"seed", options.seed},
                                 {"jobs", jobsOf(options)},
                                 {"call_times", timing::waitsKnown() ? "own" : "wall"}};
        report.update(countsJson(total));
        report["duration_ms"] = runMilliseconds;
        report["libraries"] = sections;
        // Each id's explanation once, however many results it has.
        nlohmann::json explanations = nlohmann::json::object();
        for (const LibraryResults& library : results) {
            for (const CheckResult& result : library.results) {
                nlohmann::json parts = nlohmann::json::object();
                for (const auto& [heading, text] : explanationParts(*result.check->row)) {
                    parts[heading] = text;
                }
                explanations[result.check->row->id] = parts;
            }
        }
        report["explanations"] = explanations;
        std::ofstream file(filePath(options.reportPath), std::ios::binary);
        file << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!file) {
            throw std::runtime_error(options.reportPath + ": cannot write the report");
        }
    }
    return !mistakes.empty() ? 2 : total.failed > 0 ? 1 : 0;
}

}  // namespace mphost

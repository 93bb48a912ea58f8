/*
 * Turns one stream of run events into terminal text, a JSON file and a JUnit file, with one
 * reporter class for each. The calls must come in order: beginLibrary, its results, endLibrary,
 * and endRun once after the last library, because the later calls fill in or read what the earlier
 * ones stored. The reporters share no state with each other, but each keeps a reference to the
 * same options, which must outlive them, as must the terminal's stream.
 */
#include "Reporters.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../base/Paths.h"
#include "Explanations.h"
#include "JUnitReport.h"

namespace mphost {

namespace {

// How a status opens its line: failures in capitals, to stand out.
std::string statusWord(Status status)
{
    std::string word = statusName(status);
    if (countsAsFailed(status)) {
        for (char& c : word) {
            // Shifts a lowercase letter to its capital, 'f' to 'F'. This holds for a to z only, so
            // the name of a status that counts as failed must have no hyphen or digit: a hyphen
            // would become a control character.
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return word;
}

// A check that runs longer says how long on its line.
constexpr int64_t longCheckMilliseconds = 10000;

// Result lines fold at this width; the status and the id stay on the first.
constexpr size_t resultColumns = 100;

void printWarnings(const CheckResult& result, const std::string& indent, std::ostream& out)
{
    // What the library printed stays as it came, each line quoted.
    for (const std::string& warning : result.warnings) {
        size_t start = 0;
        bool first = true;
        // The bound is inclusive so that an empty warning still prints its label. For "a\nb", of
        // size 3, the starts are 0 and 2, and the next, 4, ends the loop.
        while (start <= warning.size()) {
            // The min turns npos, for a last line without a line break, into the end of the text.
            const size_t end = std::min(warning.find('\n', start), warning.size());
            const std::string line = warning.substr(start, end - start);
            // Quoted lines skip the folding and keep their width.
            if (line.rfind("| ", 0) == 0) {
                out << indent << line << "\n";
            } else {
                // Only the first line of a warning can carry the label; the following ones get the
                // indent alone.
                out << folded(indent + (first ? "warning: " : ""), line, resultColumns, indent);
            }
            first = false;
            start = end + 1;
        }
    }
}

void printResult(const CheckResult& result, const std::string& programName, std::ostream& out)
{
    // As wide as the status column set below, so folded lines and the extra lines start under the
    // check's identity. The two nines have to change together.
    const std::string indent(9, ' ');
    std::ostringstream head;
    head << std::left << std::setw(9) << statusWord(result.status) << result.check->identity << "  ";
    std::string text = result.check->row->description;
    // A passing check shows its description alone; for the others the message says what happened.
    if (result.status != Status::Pass) {
        text += ": " + result.message;
    }
    // Strictly more than the limit: a check of exactly 10000 ms gets no note, one of 12500 ms
    // passes 12.5 to secondsText.
    if (result.milliseconds > longCheckMilliseconds) {
        text += " (took " + secondsText(static_cast<double>(result.milliseconds) / 1000) + ")";
    }
    out << folded(head.str(), text, resultColumns, indent);
    if (!result.reproducer.empty()) {
        out << indent << "reproducer: " << result.reproducer << "\n";
    }
    printWarnings(result, indent, out);
    if (countsAsFailed(result.status)) {
        out << indent << "explained by: " << programName << " validate --explain " << result.check->row->id << "\n";
    }
    // Flushed per result, so the line is visible while the next check is still running, even when
    // the output is buffered.
    out.flush();
}

// Each result as it comes, the checks a library that cannot be used leaves
// in one line, a verdict per library when there are several, and the
// closing lines.
class TerminalReporter final : public Reporter {
public:
    TerminalReporter(const ValidateOptions& options, std::ostream& out) : options(options), out(out) {}

    void beginLibrary(const LibraryUnderTest& library) override
    {
        // Enters the library with an empty tally, which endLibrary replaces; the entry at the back
        // is the one in progress.
        libraries.push_back({library.libraryPath, {}});
        notRun = 0;
        out << "validating " << library.libraryPath << " (seed " << options.seed << ", " << options.rounds
            << " storm calls per module" << (options.inProcess ? ", in mphost's own process" : "") << ")\n";
        out.flush();
        // Both counters start again for each library. The reason may stay, since it is printed
        // only when the count is above zero, and then a result of this library has set it.
        unusable = 0;
    }

    void result(const CheckResult& result) override
    {
        // These results are only counted here and printed as one line by endLibrary. The reason
        // kept is that of the last one, so it stands for all of them.
        if (skippedAsUnusable(result)) {
            ++unusable;
            unusableReason = result.message;
        } else if (result.status == Status::NotRun) {
            ++notRun;
        } else {
            printResult(result, options.programName, out);
        }
    }

    void endLibrary(const ResultTally& tally) override
    {
        if (unusable > 0) {
            // The width applies to the status word alone, as setw lasts for one output; the number
            // follows unpadded, as in "3 more checks: " and the reason.
            out << std::left << std::setw(9) << statusWord(Status::Skip) << unusable
                << (unusable == 1 ? " more check: " : " more checks: ") << unusableReason << "\n";
        }
        if (notRun > 0) {
            out << std::left << std::setw(9) << statusWord(Status::NotRun) << notRun
                << (notRun == 1 ? " more check: " : " more checks: ") << "mphost was interrupted first\n";
        }
        libraries.back().second = tally;
    }

    void endRun(const RunEnd& end) override
    {
        // With a single library the closing totals already say the same, so the verdicts are left
        // out.
        if (libraries.size() > 1) {
            for (const auto& [path, tally] : libraries) {
                out << (tally.failed == 0 ? "passed  " : "FAILED  ") << path << ": " << tally.passed << " passed, "
                    << tally.failed << " failed\n";
            }
        }
        out << "seed " << options.seed << " (rerun with --seed " << options.seed << ")\n";
        out << end.total.skipped << " skipped, " << end.total.warned << " with warnings\n";
        char took[32];
        // One decimal is enough here: 12345 ms prints as "12.3 s".
        std::snprintf(took, sizeof(took), "%.1f s", static_cast<double>(end.milliseconds) / 1000);
        // Only an interrupted run names the checks not run in its last line.
        if (end.interrupted.empty()) {
            out << end.total.passed << " passed, " << end.total.failed << " failed in " << took << "\n";
        } else {
            out << "interrupted by " << end.interrupted << " after " << took << ": " << end.total.passed << " passed, "
                << end.total.failed << " failed, " << end.total.notRun << " not run\n";
        }
        out.flush();
    }

private:
    const ValidateOptions& options;
    std::ostream& out;
    // Path and final tally of each library, in run order, kept for the verdicts in endRun.
    std::vector<std::pair<std::string, ResultTally>> libraries;
    int unusable = 0;
    std::string unusableReason;
    int notRun = 0;
};

// Answers an object that callers merge with update, so these keys sit directly beside the others
// of a library's section or of the report, not in a nested object.
nlohmann::json countsJson(const ResultTally& tally)
{
    return {{"passed", tally.passed},
            {"failed", tally.failed},
            {"skipped", tally.skipped},
            {"not_run", tally.notRun},
            {"warned", tally.warned}};
}

// The timing of each kind of call, where the check measured it.
nlohmann::json callsJson(const CheckResult& result)
{
    // Starts as an array so that a check without timings gives [] and not null.
    nlohmann::json calls = nlohmann::json::array();
    for (const timing::KindFigures& figures : result.figures) {
        // The figures are in seconds and the report in milliseconds: a median of 0.0025 becomes
        // 2.5.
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
    // Starts as an object so that a finding without counts gives {} and not null.
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [name, count] : finding.counts) {
        counts[name] = count;
    }
    // A default-made json value is null, which marks a field that does not apply. An offset of 0
    // is a real one and is kept; only a negative one becomes null.
    return {{"kind", finding.kind},
            {"call", finding.call.empty() ? nlohmann::json() : nlohmann::json(finding.call)},
            {"module", finding.module.empty() ? nlohmann::json() : nlohmann::json(finding.module)},
            {"counts", counts},
            {"offset", finding.offset < 0 ? nlohmann::json() : nlohmann::json(finding.offset)}};
}

nlohmann::json resultJson(const ValidateOptions& options, const CheckResult& result)
{
    const PlannedCheck& check = *result.check;
    // The module is null for a check that belongs to none, so the pointer is tested before its id
    // is read. The explanation is not repeated here: a reader finds it under "id" in the report's
    // "explanations".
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

void writeFile(const std::string& path, const std::string& text, const char* what)
{
    // Binary mode keeps the line breaks as they are on Windows too.
    std::ofstream file(filePath(path), std::ios::binary);
    file << text;
    // A stream that failed to open ignores the insertion and stays failed, so this test after the
    // write also catches a bad path. The exception leaves through the reporter's endRun.
    if (!file) {
        throw std::runtime_error(path + ": cannot write the " + what);
    }
}

// The JSON report: a section per library, each id's explanation once.
class JsonReporter final : public Reporter {
public:
    explicit JsonReporter(const ValidateOptions& options) : options(options) {}

    void beginLibrary(const LibraryUnderTest& library) override
    {
        // Assigned as a new object, so no count or check of the library before is carried over.
        section = {{"library", library.libraryPath}, {"description", library.descriptionPath}};
        checks = nlohmann::json::array();
    }

    void result(const CheckResult& result) override
    {
        checks.push_back(resultJson(options, result));
        nlohmann::json parts = nlohmann::json::object();
        for (const auto& [heading, text] : explanationParts(*result.check->row)) {
            parts[heading] = text;
        }
        // Keyed by the row's id: checks that share a row, such as the same check on several
        // modules, overwrite the entry with the same text.
        explanations[result.check->row->id] = parts;
    }

    void endLibrary(const ResultTally& tally) override
    {
        // The counts are merged and the checks attached only now, when the library's results are
        // complete; the section is then copied into the list.
        section.update(countsJson(tally));
        section["checks"] = checks;
        sections.push_back(section);
    }

    void endRun(const RunEnd& end) override
    {
        // The order here is not the order in the file, as nlohmann::json sorts an object's keys by
        // name.
        nlohmann::json report = {{"schema", 8},
                                 {"seed", options.seed},
                                 {"jobs", jobsOf(options)},
                                 {"call_times", timing::waitsKnown() ? "own" : "wall"}};
        report.update(countsJson(end.total));
        report["duration_ms"] = end.milliseconds;
        report["interrupted"] = end.interrupted.empty() ? nlohmann::json() : nlohmann::json(end.interrupted);
        report["libraries"] = sections;
        report["explanations"] = explanations;
        // Indents by 2 and leaves UTF-8 unescaped. With replace, bytes that are not valid UTF-8
        // become U+FFFD; the default handler would throw, and one bad byte in a message or warning
        // would cost the whole report.
        writeFile(options.reportPath, report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                  "report");
    }

private:
    const ValidateOptions& options;
    nlohmann::json sections = nlohmann::json::array();
    nlohmann::json section;
    nlohmann::json checks;
    nlohmann::json explanations = nlohmann::json::object();
};

// Collects the run for junitReport. Results are copied, but the library is held by address and
// each result points to its check, so both must stay alive and in place until endRun has written
// the file.
class JUnitReporter final : public Reporter {
public:
    explicit JUnitReporter(const ValidateOptions& options) : options(options) {}

    void beginLibrary(const LibraryUnderTest& library) override { libraries.push_back({&library, {}}); }
    void result(const CheckResult& result) override { libraries.back().results.push_back(result); }
    // Nothing to keep: junitReport counts the results itself.
    void endLibrary(const ResultTally&) override {}
    void endRun(const RunEnd& end) override
    {
        writeFile(options.junitPath, junitReport(libraries, options.seed, end.interrupted), "JUnit report");
    }

private:
    const ValidateOptions& options;
    std::vector<LibraryResults> libraries;
};

}  // namespace

std::vector<std::unique_ptr<Reporter>> reportersFor(const ValidateOptions& options, std::ostream& out)
{
    std::vector<std::unique_ptr<Reporter>> reporters;
    // The terminal comes first, so a caller that goes through the list in order gets its closing
    // lines out before a report file is written, which can throw.
    reporters.push_back(std::make_unique<TerminalReporter>(options, out));
    if (!options.junitPath.empty()) {
        reporters.push_back(std::make_unique<JUnitReporter>(options));
    }
    if (!options.reportPath.empty()) {
        reporters.push_back(std::make_unique<JsonReporter>(options));
    }
    return reporters;
}

}  // namespace mphost

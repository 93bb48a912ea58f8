/*
 * Turns the context a check leaves into a result, writes it as JSON text in the child and reads it
 * back in the parent. The reader bounds the lists of warnings, figures and counts, flattens most
 * texts to one line, and takes the module from its own plan instead of the text. The writer and
 * the reader must agree on every key and on the order of values within a row of figures.
 */
#include "CheckResult.h"

#include <nlohmann/json.hpp>

#include "CheckRunner.h"

namespace mphost {

namespace {

// What a child may send at most: the parent keeps no more.
constexpr size_t mostWarnings = 100;
constexpr size_t mostFigures = 8;
constexpr size_t mostCounts = 16;

bool kindNamed(const std::string& name, timing::CallKind& kind)
{
    // Other has to stay the last kind: one declared after it would not be found here, and a result
    // with its figures would be refused.
    for (int k = 0; k <= static_cast<int>(timing::CallKind::Other); ++k) {
        if (name == timing::kindName(static_cast<timing::CallKind>(k))) {
            kind = static_cast<timing::CallKind>(k);
            return true;
        }
    }
    return false;
}

// The lines of a text, each on its own.
void appendLines(const std::string& text, std::vector<std::string>& lines)
{
    // Inner empty lines are kept, but a closing line break adds none: "a\n\nb\n" gives "a", "" and
    // "b", and an empty text gives nothing.
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
}

}  // namespace

CheckResult resultOf(const PlannedCheck& check, const CheckContext& context)
{
    CheckResult result(&check, context.status, context.message);
    result.warnings = context.warnings;
    result.figures = context.figures;
    result.held = context.held;
    result.closedModule = context.closedModule;
    result.scriptFailure = context.scriptFailure;
    result.script = context.script;
    if (countsAsFailed(context.status)) {
        result.finding = context.finding;
        // A check that named no kind of its own still gets one: "status.crash" for a crash, which
        // can come out of any row, and the row's id for other failures. A result that did not fail
        // keeps its finding empty.
        if (result.finding.kind.empty()) {
            result.finding.kind = context.status == Status::Crash ? "status.crash" : check.row->id;
        }
        result.finding.module = check.module != nullptr ? check.module->id : "";
    }
    return result;
}

std::string encodeResult(const CheckResult& result)
{
    nlohmann::json figures = nlohmann::json::array();
    for (const timing::KindFigures& kind : result.figures) {
        // Read back by position, so a value added or moved here must move in decodeResult too.
        figures.push_back(
            {timing::kindName(kind.kind), kind.calls, kind.medianSeconds, kind.slowestSeconds, kind.slowestCall});
    }
    const Finding& finding = result.finding;
    const nlohmann::json value = {
        {"status", statusName(result.status)},
        {"message", result.message},
        {"closes", result.closedModule},
        {"warnings", result.warnings},
        {"figures", figures},
        {"held", result.held},
        {"script_failure", result.scriptFailure},
        {"script", result.script},
        {"finding",
         {{"kind", finding.kind}, {"call", finding.call}, {"counts", finding.counts}, {"offset", finding.offset}}}};
    // A library's bytes that are not UTF-8 arrive as replacement characters.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The caller sets result.check first, as the closing rule and the finding's module are read from
// it. Warnings, figures and script lines are appended, so the result should start out empty; after
// a refusal it may be partly filled.
std::string decodeResult(const std::string& text, CheckResult& result)
{
    try {
        const nlohmann::json value = nlohmann::json::parse(text);
        Status status = Status::Pass;
        // A timeout or a check not run is no verdict a child may send, so either is refused like
        // an unknown name. The result keeps its status until the new one is accepted.
        if (!parseStatus(value.at("status").get<std::string>(), status) || status == Status::Timeout ||
            status == Status::NotRun) {
            return "a result of no status";
        }
        result.status = status;
        result.message = oneLine(value.at("message").get<std::string>());
        // The child's word is not enough: the flag holds only where this status can close this
        // check's module. A crash sent with "closes" true comes back as false.
        result.closedModule = value.at("closes").get<bool>() && closesModule(*result.check, status);
        const auto warnings = value.at("warnings").get<std::vector<std::string>>();
        if (warnings.size() > mostWarnings) {
            return "more warnings than a check makes";
        }
        for (const std::string& warning : warnings) {
            result.warnings.push_back(oneLine(warning));
        }
        const nlohmann::json& figures = value.at("figures");
        if (figures.size() > mostFigures) {
            return "figures out of place";
        }
        for (const nlohmann::json& row : figures) {
            timing::KindFigures kind;
            if (!kindNamed(row.at(0).get<std::string>(), kind.kind)) {
                return "figures of no kind of call";
            }
            kind.calls = row.at(1).get<size_t>();
            kind.medianSeconds = row.at(2).get<double>();
            kind.slowestSeconds = row.at(3).get<double>();
            kind.slowestCall = oneLine(row.at(4).get<std::string>());
            result.figures.push_back(kind);
        }
        result.held = oneLine(value.at("held").get<std::string>());
        result.scriptFailure = oneLine(value.at("script_failure").get<std::string>());
        // An entry of a script may hold several lines; the reproducer has
        // each on its own.
        const auto entries = value.at("script").get<std::vector<std::string>>();
        // Joined with line breaks and then cut again, the entries "a\nb" and "c" become the three
        // lines "a", "b" and "c".
        std::string lines;
        for (size_t e = 0; e < entries.size(); ++e) {
            lines += (e == 0 ? "" : "\n") + entries[e];
        }
        appendLines(lines, result.script);
        const nlohmann::json& finding = value.at("finding");
        result.finding.kind = oneLine(finding.at("kind").get<std::string>(), 100);
        result.finding.call = oneLine(finding.at("call").get<std::string>());
        result.finding.offset = finding.at("offset").get<int64_t>();
        result.finding.counts = finding.at("counts").get<std::vector<std::pair<std::string, int64_t>>>();
        if (result.finding.counts.size() > mostCounts) {
            return "a finding of more counts than a check makes";
        }
        for (auto& [name, count] : result.finding.counts) {
            name = oneLine(name, 100);
        }
        result.finding.module = result.check->module != nullptr ? result.check->module->id : "";
        return "";
    } catch (const nlohmann::json::exception&) {
        // Broken JSON, a missing key and a value of the wrong type all end here, since the
        // library's exceptions share one base; the reads above need no checks of their own for
        // these.
        return "a result that is not one";
    }
}

}  // namespace mphost

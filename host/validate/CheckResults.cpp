// What a run's results are and add up to: the tally, the seed of each
// check, which results close their module or tell of a library that cannot
// be used, and the texts and reproducers results carry.
#include <algorithm>
#include <iterator>

#include "CheckRunner.h"
#include "Reproducers.h"

namespace mphost {

namespace {

struct UnusableReason {
    LoadError::Stage stage;
    const char* reason;
};
// The texts do double duty: skippedAsUnusable knows such a skip by its exact message, so any other
// wording given to the skip would go unrecognised. The first entry is also the answer for a stage
// not listed.
constexpr UnusableReason unusableReasons[] = {
    {LoadError::Stage::Load, "the library did not load: nothing to check"},
    {LoadError::Stage::Entry, "the library exports no MP_GetFactory: nothing to check"},
    {LoadError::Stage::Factory, "the library's MP_GetFactory hands out no factory: nothing to check"},
};

}  // namespace

const char* unusableLibraryReason(LoadError::Stage stage)
{
    for (const UnusableReason& entry : unusableReasons) {
        if (entry.stage == stage) {
            return entry.reason;
        }
    }
    return unusableReasons[0].reason;
}

bool skippedAsUnusable(const CheckResult& result)
{
    return result.status == Status::Skip &&
           std::any_of(std::begin(unusableReasons), std::end(unusableReasons),
                       [&](const UnusableReason& entry) { return result.message == entry.reason; });
}

bool closesModule(const PlannedCheck& check, Status status)
{
    // A crash closes nothing, nor does a failing check without a module. The row's closesModule is
    // also the reason runChecks gives for skipping the module's later checks.
    return status == Status::Fail && check.module != nullptr && check.row->closesModule != nullptr;
}

CheckResult notRun(const PlannedCheck& check)
{
    return CheckResult(&check, Status::NotRun, "not run: mphost was interrupted");
}

void ResultTally::count(const CheckResult& result)
{
    ++checks;
    passed += result.status == Status::Pass ? 1 : 0;
    failed += countsAsFailed(result.status) ? 1 : 0;
    skipped += result.status == Status::Skip ? 1 : 0;
    notRun += result.status == Status::NotRun ? 1 : 0;
    // Counted apart from the status, and once however many warnings there are: a passed check with
    // three adds one to passed and one to warned.
    warned += result.warnings.empty() ? 0 : 1;
    milliseconds += result.milliseconds;
}

void ResultTally::add(const ResultTally& other)
{
    checks += other.checks;
    passed += other.passed;
    failed += other.failed;
    skipped += other.skipped;
    notRun += other.notRun;
    warned += other.warned;
    milliseconds += other.milliseconds;
}

uint32_t checkSeed(uint32_t seed, const std::string& identity)
{
    // The 32-bit FNV-1a hash of the identity, mixed with the run's seed. A check's seed thus
    // depends on no other check, and leaving some out changes nothing for the rest. The cast keeps
    // a byte above 0x7F from being sign-extended where char is signed.
    uint32_t hash = 2166136261u;
    for (char c : identity) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return seed ^ hash;
}

std::string oneLine(const std::string& text, size_t limit)
{
    std::string line;
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged; compared as signed chars they would fall below 0x20
        // and turn into "?".
        line.push_back(byte == '\n' || byte == '\r' || byte == '\t' ? ' ' : byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    // The mark comes on top of the limit: at 100, a text of 120 bytes gives 104, while one of
    // exactly 100 stays whole.
    return text.size() > limit ? line + " ..." : line;
}

void keepScript(const ValidateOptions& options, const LibraryUnderTest& library, CheckResult& result)
{
    if (result.script.empty()) {
        return;
    }
    try {
        result.reproducer =
            writeReproducer(options, library, result.check->identity, result.scriptFailure, result.script);
    } catch (const std::exception& error) {
        // A reproducer that cannot be written costs the check only a warning; its status stands.
        result.warnings.push_back(std::string("no reproducer: ") + error.what());
    }
    result.script.clear();
}

}  // namespace mphost

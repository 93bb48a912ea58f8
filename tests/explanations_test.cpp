// Every check and topic of mphost validate --explain: each part present,
// and the whole in printable ASCII lines of at most 79 columns, so that it
// reads the same in any console of either target.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "host/validate/Explanations.h"

namespace {

void expectPrintable(const std::string& id)
{
    std::ostringstream out;
    ASSERT_TRUE(mphost::explain(id, out)) << id;
    std::istringstream lines(out.str());
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 79u) << id << ": " << line;
        for (const char c : line) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << id << ": " << line;
        }
    }
}

void expectWhole(const std::string& id, const mphost::ExplanationParts& parts)
{
    const std::vector<std::string> headings = {"Checks",     "Why it matters",   "How",
                                               "Cannot see", "Causes and fixes", "Reproducer"};
    ASSERT_EQ(parts.size(), headings.size()) << id;
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].first, headings[i]) << id;
        EXPECT_GT(parts[i].second.size(), 20u) << id << ": " << headings[i];
    }
}

TEST(Explanations, EveryCheckHasEveryPartInPrintableLines)
{
    std::set<std::string> ids;
    for (const mphost::CheckRow& row : mphost::checkTable()) {
        EXPECT_TRUE(ids.insert(row.id).second) << row.id;
        expectWhole(row.id, mphost::explanationParts(row));
        expectPrintable(row.id);
    }
    for (const mphost::Topic& topic : mphost::topicTable()) {
        EXPECT_TRUE(ids.insert(topic.id).second) << topic.id;
        expectWhole(topic.id, mphost::explanationParts(topic));
        expectPrintable(topic.id);
    }
}

TEST(Explanations, ResultNamesAndUnknownIds)
{
    std::ostringstream named;
    std::ostringstream bare;
    ASSERT_TRUE(mphost::explain("module.no-leaks[My OLK TxMemory]", named));
    ASSERT_TRUE(mphost::explain("module.no-leaks", bare));
    EXPECT_EQ(named.str(), bare.str());
    std::ostringstream unknown;
    EXPECT_FALSE(mphost::explain("module.no-leak", unknown));
    EXPECT_TRUE(unknown.str().empty());
    const std::vector<std::string> nearest = mphost::nearestIds("module.no-leak");
    ASSERT_EQ(nearest.size(), 3u);
    EXPECT_EQ(nearest[0], "module.no-leaks");
}

// What a user types for an id comes first among the nearest: a misspelling,
// a part of the id, the last part alone, a pattern's id without its module.
TEST(Explanations, NearestIdsPutWhatWasMeantFirst)
{
    const std::pair<const char*, const char*> cases[] = {
        {"modules-known", "description.modules-known"},
        {"modul.storm", "module.storm"},
        {"load-cycle", "library.load-cycles"},
        {"module.conformance[My Thing]", "module.conformance"},
        {"status.crsh", "status.crash"},
        {"nt-counted", "factory.not-counted"},
    };
    for (const auto& [typed, meant] : cases) {
        EXPECT_EQ(mphost::nearestIds(typed).at(0), meant) << typed;
    }
    EXPECT_EQ(mphost::nearestIdsText("status.crsh", false).find("status."), std::string::npos);
}

// A result's head stays on its first line; the rest folds under the indent.
TEST(Explanations, FoldsAfterAHeadAtTheWidth)
{
    EXPECT_EQ(mphost::folded("FAIL  id  ", "aaa bbb ccc", 16, "  "), "FAIL  id  aaa\n  bbb ccc\n");
    EXPECT_EQ(mphost::folded("a-head-longer-than-the-width  ", "x y", 10, " "),
              "a-head-longer-than-the-width  x\n y\n");
}

TEST(Explanations, WrapsAtWordsAndKeepsLongWordsWhole)
{
    EXPECT_EQ(mphost::wrapped("aaa bbb ccc", 8, "  "), "  aaa\n  bbb\n  ccc\n");
    EXPECT_EQ(mphost::wrapped("aaa bb", 8, ""), "aaa bb\n");
    EXPECT_EQ(mphost::wrapped("abcdefghij x", 5, ""), "abcdefghij\nx\n");
}

}  // namespace

/*
 * Turns the explanations held in the check table and the topic table into printed text, and finds
 * known ids close to a mistyped one. explain strips a "[module]" suffix, looks for an exact match
 * among the checks and then the topics, and hands the match to explanationParts, which pairs the
 * texts with their headings; print then folds them to the column limit. nearestIds runs over the
 * same tables but ranks the ids by edit distance instead of demanding a match. Nothing here keeps
 * state between calls; the tables are read and their texts copied into the results.
 */
#include "Explanations.h"

#include <algorithm>

namespace mphost {

namespace {

constexpr size_t explanationColumns = 79;

const char* const headings[] = {"Checks", "Why it matters", "How", "Cannot see", "Causes and fixes", "Reproducer"};

// Headings and texts are paired by position, so both arrays must keep the same order and the same
// length. The loop is bounded by headings alone: a heading added without a text would read past
// the end of texts. The texts are copied into the parts, so a caller may pass a temporary or a
// local as reproducer.
ExplanationParts partsOf(const Explanation& explanation, const std::string& reproducer)
{
    const std::string* texts[] = {&explanation.checks,    &explanation.matters, &explanation.how,
                                  &explanation.cannotSee, &explanation.causes,  &reproducer};
    ExplanationParts parts;
    for (size_t i = 0; i < std::size(headings); ++i) {
        parts.emplace_back(headings[i], *texts[i]);
    }
    return parts;
}

// The id a result is named by, without its module.
std::string bareId(const std::string& id)
{
    const size_t bracket = id.find('[');
    // Both a '[' and a closing ']' are needed: "a.b[m]" becomes "a.b", while "a.b[m" stays whole
    // and so matches no id that lacks the bracket. A found bracket also means that id is not
    // empty, which back() needs.
    return bracket != std::string::npos && id.back() == ']' ? id.substr(0, bracket) : id;
}

// The Levenshtein distance (insertions, deletions and substitutions, each costing 1), kept in one
// row instead of a full table. After pass i, row[j] is the distance between the first i characters
// of a and the first j of b. For "ab" and "b" the row goes from {0, 1} to {1, 1} and then {2, 1},
// so the answer is 1.
size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    // Row zero: reaching the first j characters of b from nothing takes j insertions. With an
    // empty a this is already the answer, the length of b.
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous pass's value at j - 1, which the row itself has already lost
        // by the time column j is worked out.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten, because it is the diagonal of the next column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The opening line goes out without an indent; each part follows after a blank line, its heading
// alone on a line and its text indented by two spaces. Headings are not folded, so they must fit
// the columns by themselves.
void print(const std::string& id, const char* scope, const char* description, const ExplanationParts& parts,
           std::ostream& out)
{
    out << wrapped(id + " (" + scope + "): " + description, explanationColumns, "");
    for (const auto& [heading, text] : parts) {
        out << "\n" << heading << "\n" << wrapped(text, explanationColumns, "  ");
    }
}

}  // namespace

// The reproducer's part is put together from the row's fields: either the reason why no script is
// left or how to replay one, then what a failure closes, then the note on the child process.
// noReproducer and closesModule may be null, which means that the case does not apply. The
// sentence around noReproducer supplies the full stop, so the row's text should carry none.
ExplanationParts explanationParts(const CheckRow& row)
{
    std::string reproducer =
        row.noReproducer != nullptr
            ? std::string("A failure leaves no script: ") + row.noReproducer + "."
            : std::string("A failure leaves a session script in the reproducers folder (--reproducers, "
                          "mphost-reproducers by default), its first lines saying how it failed; mphost play "
                          "SCRIPT --library LIBRARY replays it to the same failure. A crash or a hang leaves the "
                          "calls the child recorded, shrunk when they replay.");
    if (row.closesModule != nullptr) {
        reproducer +=
            std::string(" A failure skips the module's later checks, with the reason \"") + row.closesModule + "\".";
    }
    if (row.ownProcess) {
        reproducer += " It runs in a child process of its own, and so does the check after it.";
    }
    return partsOf(row.explanation, reproducer);
}

ExplanationParts explanationParts(const Topic& topic)
{
    return partsOf(topic.explanation, topic.reproducer);
}

// Greedy folding: a word joins the current line if the line, a space and the word fit in width,
// otherwise it starts a new line. With head and indent of two spaces, "aa bb cc" at width 7 gives
// "  aa bb" (exactly 7) and "  cc"; at width 6 each word gets its own line. The head counts
// towards the width and must bring its own spacing, since no space is put before the first word.
// Empty text still gives the head and a line end.
std::string folded(const std::string& head, const std::string& text, size_t width, const std::string& indent)
{
    std::string lines;
    std::string line = head;
    size_t bare = head.size();  // the length of the line before its first word
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        // Without a further space the last word runs to the end of the text; start then becomes
        // size + 1, which ends the loop.
        end = end == std::string::npos ? text.size() : end;
        const std::string word = text.substr(start, end - start);
        // The first test keeps a line that holds no word yet from being pushed out, so a word
        // longer than width is placed where it stands instead of leaving an empty line before it.
        if (line.size() > bare && line.size() + 1 + word.size() > width) {
            lines += line + "\n";
            line = indent;
            // bare has to follow the switch from head to indent, as their lengths may differ; a
            // stale value would misjudge whether the line already holds a word, and so whether a
            // space belongs before the next one.
            bare = indent.size();
        }
        line += (line.size() > bare ? " " : "") + word;
        start = end + 1;
    }
    return lines + line + "\n";
}

std::string wrapped(const std::string& text, size_t width, const std::string& indent)
{
    return folded(indent, text, width, indent);
}

// The tables are searched in order and the first match wins, so a topic with the same id as a
// check would not be reached. The heading line shows the table's id, not the one asked for, so a
// module in brackets does not appear in it.
bool explain(const std::string& id, std::ostream& out)
{
    const std::string bare = bareId(id);
    for (const CheckRow& row : checkTable()) {
        if (bare == row.id) {
            print(row.id, scopeName(row.scope), row.description, explanationParts(row), out);
            return true;
        }
    }
    for (const Topic& topic : topicTable()) {
        if (bare == topic.id) {
            print(topic.id, "topic", topic.description, explanationParts(topic), out);
            return true;
        }
    }
    return false;
}

namespace {

// How far an id is from a known one: nothing when it is part of it
// ("modules-known" of "description.modules-known"), else the edits to the
// whole id or to its last part, whichever is fewer.
size_t distanceTo(const std::string& id, const std::string& known)
{
    // An empty id is part of every string and would be at distance 0 from all of them, so it goes
    // on to the edit distance instead.
    if (!id.empty() && known.find(id) != std::string::npos) {
        return 0;
    }
    const size_t dot = known.rfind('.');
    const size_t whole = editDistance(id, known);
    // Comparing with the last part as well lets a short id with a typo find its full name: "storn"
    // is 8 edits from "module.storm" but 1 from "storm", so the distance is 1.
    return dot == std::string::npos ? whole : std::min(whole, editDistance(id, known.substr(dot + 1)));
}

}  // namespace

// There is no upper limit on the distance: an id that resembles nothing still gets the three least
// distant ones, and fewer come back only when the tables hold fewer than three.
std::vector<std::string> nearestIds(const std::string& id, bool topics)
{
    std::vector<std::pair<size_t, std::string>> known;
    for (const CheckRow& row : checkTable()) {
        known.emplace_back(distanceTo(bareId(id), row.id), row.id);
    }
    // Without topics the loop runs over an empty vector. Both branches of the conditional give a
    // temporary, so the topics are walked as a copy that lives until the loop ends; the ids are
    // copied into known as strings.
    for (const Topic& topic : topics ? topicTable() : std::vector<Topic>()) {
        known.emplace_back(distanceTo(bareId(id), topic.id), topic.id);
    }
    // The sort is stable and compares distances alone, so equally distant ids keep the tables'
    // order, checks before topics, and the suggestions come out the same on every run.
    std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> nearest;
    for (size_t i = 0; i < known.size() && i < 3; ++i) {
        nearest.push_back(known[i].second);
    }
    return nearest;
}

// Joins the ids in the order nearestIds ranks them; the text is empty when there are none.
std::string nearestIdsText(const std::string& id, bool topics)
{
    std::string text;
    for (const std::string& nearest : nearestIds(id, topics)) {
        text += (text.empty() ? "" : ", ") + nearest;
    }
    return text;
}

}  // namespace mphost

// Reading session scripts, and writing their pins, values and answers.
#include "Session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "../calls/MpTestHost.h"
#include "CallEngine.h"

namespace mphost {

namespace {

// Turns the text of a script into a list of statements, and writes pins and values back in the
// script's own form. Each line is split into tokens, its first word picks a parse function from a
// table, and that function takes further tokens and fills the statement. Names are resolved as the
// lines go by: the parser remembers which objects exist at each point, so an object must be
// created before a line can use it. The object gives the module, the module gives the pin, and the
// pin gives the default kind of the value. Any mismatch throws a ScriptError with file, line and
// column, and no partial script is returned.
struct Token {
    std::string text;
    // Counted from 1, so the character at index 0 of the line is column 1. For a quoted token this
    // is the column of its opening quote.
    int column = 0;
    // Keeps a text apart from a bare word with the same letters: "bytes" in quotes is a value,
    // while bytes without them is a kind word.
    bool quoted = false;
};

// The whole line is split in the constructor and the token list does not change afterwards.
// References handed out by take and peek therefore stay valid as long as the reader lives, which
// lets a parse function hold one token while it takes the next.
class LineReader {
public:
    LineReader(const std::string& file, int line, const std::string& text) : file(file), line(line)
    {
        size_t i = 0;
        // A quote opens a text only where a token starts; inside a word it is an ordinary
        // character. A closing quote ends its token without needing a space, so "ab"*3 gives the
        // text ab and the single word *3, whereas "ab" * 3 gives three tokens. A # ends a word
        // even with no space before it.
        while (i < text.size()) {
            if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r') {
                ++i;
            } else if (text[i] == '#') {
                break;
            } else if (text[i] == '"') {
                tokens.push_back(readQuoted(text, i));
            } else {
                Token token;
                token.column = static_cast<int>(i) + 1;
                while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '#') {
                    token.text.push_back(text[i++]);
                }
                tokens.push_back(token);
            }
        }
        // Where a missing token is reported: one past the last character, so a line of 10
        // characters gives column 11. Trailing blanks and a comment count towards the length.
        endColumn = static_cast<int>(text.size()) + 1;
    }

    // True when the line held no token at all, however far the reader has moved; atEnd asks
    // whether tokens are left to take.
    bool empty() const { return tokens.empty(); }
    bool atEnd() const { return next >= tokens.size(); }
    // Requires that atEnd() is false, as the index is not checked here.
    const Token& peek() const { return tokens[next]; }

    const Token& take(const std::string& expected)
    {
        if (atEnd()) {
            fail(endColumn, "expected " + expected + ", found the end of the line");
        }
        return tokens[next++];
    }

    // Refuses a quoted token, so names, numbers and commands have to be written bare.
    const Token& takeWord(const std::string& expected)
    {
        const Token& token = take(expected);
        if (token.quoted) {
            fail(token.column, "expected " + expected + ", found a quoted text");
        }
        return token;
    }

    const Token& takeQuoted(const std::string& expected)
    {
        const Token& token = take(expected);
        if (!token.quoted) {
            fail(token.column, "expected " + expected + " in double quotes, found '" + token.text + "'");
        }
        return token;
    }

    // Called after a statement's own parse function, so that one place refuses surplus words for
    // all the commands.
    void finish()
    {
        if (!atEnd()) {
            fail(peek().column, "expected the end of the line, found '" + peek().text + "'");
        }
    }

    // Being noreturn, it lets callers go on after a failed check without a return of their own.
    // The constructor may already call it through readQuoted, because file and line are
    // initialised before its body runs.
    [[noreturn]] void fail(int column, const std::string& what) const
    {
        throw ScriptError(file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what);
    }

private:
    // Expects i at the opening quote and leaves it just after the closing one, where the
    // constructor's loop carries on. The token's text holds the characters after escapes are
    // replaced, so its length can differ from what the line shows.
    Token readQuoted(const std::string& text, size_t& i)
    {
        Token token;
        token.quoted = true;
        token.column = static_cast<int>(i) + 1;
        ++i;
        while (true) {
            // Reported at the opening quote rather than at the end of the line, since that is
            // where the unclosed text can be found.
            if (i >= text.size()) {
                fail(token.column, "expected a closing '\"' for the text that starts here");
            }
            const char c = text[i++];
            if (c == '"') {
                return token;
            }
            if (c != '\\') {
                token.text.push_back(c);
                continue;
            }
            if (i >= text.size()) {
                // The backslash was the last character, at index i - 1, so i is its column counted
                // from 1.
                fail(static_cast<int>(i), "expected an escape after '\\'");
            }
            const char escape = text[i++];
            switch (escape) {
            case '"':
            case '\\':
                token.text.push_back(escape);
                break;
            case 'n':
                token.text.push_back('\n');
                break;
            case 't':
                token.text.push_back('\t');
                break;
            case '0':
                token.text.push_back('\0');
                break;
            case 'u': {
                // i may equal text.size() here, which substr accepts and answers with an empty
                // string.
                const std::string hex = text.substr(i, 4);
                char* end = nullptr;
                const unsigned long unit = std::strtoul(hex.c_str(), &end, 16);
                if (hex.size() != 4 || end != hex.c_str() + 4) {
                    fail(static_cast<int>(i) + 1, "expected four hex digits after \\u");
                }
                i += 4;
                // Kept as UTF-8 of the unit; surrogates pass through one by one.
                token.text += utf16ToUtf8(std::u16string(1, static_cast<char16_t>(unit)));
                break;
            }
            default:
                // i is already past the escape character, so i - 1 is the column of the backslash
                // before it.
                fail(static_cast<int>(i) - 1,
                     std::string("expected one of \\\" \\\\ \\n \\t \\0 \\uXXXX, found \\") + escape);
            }
        }
    }

    std::string file;
    int line;
    std::vector<Token> tokens;
    size_t next = 0;
    int endColumn = 1;
};

bool isKindWord(const std::string& word)
{
    return word == "bytes" || kindByWord(word) != nullptr;
}

// "text, bool, float, int or bytes"
std::string kindWords()
{
    std::string words;
    for (const PinKindInfo& info : pinKinds()) {
        words += std::string(info.word) + ", ";
    }
    // Each word was added with ", " after it; the last two characters are cut before " or bytes"
    // is joined on.
    return words.substr(0, words.size() - 2) + " or bytes";
}

// VALUE := [KIND] LITERAL, or "bytes" HEX...; the kind defaults to the pin's.
void parseValue(LineReader& reader, Statement& statement)
{
    std::string kindWord;
    // The kind may be left out, so it is looked at before being taken. A quoted token is not
    // tested as a kind, which leaves it to be read as the value.
    if (!reader.atEnd() && !reader.peek().quoted && isKindWord(reader.peek().text)) {
        kindWord = reader.take("a kind").text;
    } else if (statement.pin != nullptr) {
        kindWord = kindName(statement.pin->kind);
    } else {
        const int column = reader.atEnd() ? 0 : reader.peek().column;
        reader.fail(column, "expected a kind (" + kindWords() + ") before the value of pin " +
                                std::to_string(statement.pinId) + ", which the description does not name");
    }
    // With bytes this is the kind that stays: the pin's own, or Int for an undescribed pin. A
    // literal replaces it below with the kind it was written in, which may differ from the pin's.
    statement.kind = statement.pin != nullptr ? statement.pin->kind : PinKind::Int;
    if (kindWord == "bytes") {
        // Takes the rest of the line. No bytes after the word is accepted and gives an empty
        // value.
        while (!reader.atEnd()) {
            const Token& token = reader.takeWord("a byte in hex");
            int64_t byte = 0;
            // The length is tested before 0x is put in front: F is read as 15 and FF as 255, while
            // 0FF is refused although its number would fit.
            if (token.text.size() > 2 || !parseInteger("0x" + token.text, 0, 255, byte)) {
                reader.fail(token.column, "expected a byte in hex (00 to FF), found '" + token.text + "'");
            }
            statement.value.push_back(static_cast<uint8_t>(byte));
        }
        return;
    }
    const PinKindInfo& info = *kindByWord(kindWord);
    statement.kind = info.kind;
    const Token& token =
        info.quoted ? reader.takeQuoted(info.literalExpected) : reader.takeWord("a " + kindWord + " value");
    if (!info.parse(token.text, statement.value)) {
        reader.fail(token.column, std::string("expected ") + info.literalExpected + ", found '" + token.text + "'");
    }
    // A long text as a short one repeated: "ab" * 65536.
    if (info.quoted && !reader.atEnd() && !reader.peek().quoted && reader.peek().text == "*") {
        reader.take("*");
        const Token& count = reader.takeWord("how many times the text repeats");
        int64_t times = 0;
        // Zero is refused, and the upper limit bounds how much one short line can make the parser
        // allocate.
        if (!parseInteger(count.text, 1, maxTextRepeats, times)) {
            reader.fail(count.column, "expected how many times the text repeats, from 1 to " +
                                          std::to_string(maxTextRepeats) + ", found '" + count.text + "'");
        }
        // A copy is needed because the value is cleared and then rebuilt from it. A value of 4
        // bytes repeated 3 times ends up with 12.
        const Bytes once = statement.value;
        statement.value.clear();
        statement.value.reserve(once.size() * static_cast<size_t>(times));
        for (int64_t i = 0; i < times; ++i) {
            statement.value.insert(statement.value.end(), once.begin(), once.end());
        }
    }
}

// Needs statement.module, so takeObject or create has to have run first. A number is tried before
// a name, so a pin name that reads as a number would be taken as the number.
void parsePin(LineReader& reader, Statement& statement)
{
    const Token& token = reader.takeWord("a pin name or number");
    int64_t number = 0;
    if (parseInteger(token.text, INT32_MIN, INT32_MAX, number)) {
        statement.pinId = static_cast<int32_t>(number);
        // Null when the module describes no such pin. That is allowed, so that a script can use
        // undescribed pins, but parseValue then demands a written kind.
        statement.pin = statement.module->findPin(statement.pinId);
        return;
    }
    statement.pin = statement.module->findPin(token.text);
    if (statement.pin == nullptr) {
        std::string names;
        for (const PinInfo& pin : statement.module->pins) {
            names += (names.empty() ? "" : ", ") + pin.name;
        }
        reader.fail(token.column, "expected a pin of \"" + statement.module->id + "\" (" + names +
                                      ") or a number, found '" + token.text + "'");
    }
    statement.pinId = statement.pin->number;
}

}  // namespace

// Gives a form that parsePin reads back: the name when there is one, else the decimal number,
// which needs no description.
std::string scriptPin(const ModuleInfo& module, int32_t pinId)
{
    const PinInfo* pin = module.findPin(pinId);
    return pin != nullptr ? pin->name : std::to_string(pinId);
}

// No kind word is written before a literal, because on reading parseValue falls back to the same
// pin's kind. An empty literal means the bytes cannot be written in that kind, and the value is
// then given in hex.
std::string scriptValue(const ModuleInfo& module, int32_t pinId, const std::vector<uint8_t>& raw)
{
    const PinInfo* pin = module.findPin(pinId);
    if (pin != nullptr) {
        const PinKindInfo& kind = kindInfo(pin->kind);
        std::string literal = kind.literal(raw);
        if (!literal.empty()) {
            return literal;
        }
    }
    return "bytes" + hexList(raw, raw.size());
}

namespace {

// One script's parse: the objects live so far and the references it holds
// of each, and a function for each command word.
class ScriptParser {
public:
    // Both arguments are kept by reference, so they must outlive the parser. The statements'
    // module and pin pointers also lead into the description, which must therefore outlive the
    // parsed Script.
    ScriptParser(const std::string& file, const LibraryDescription& description) : file(file), description(description)
    {}

    Script parse(const std::string& text);

private:
    using Parse = void (ScriptParser::*)(LineReader& reader, const Token& verb, Statement& statement);
    // Pairs a command word with its member function. Two words may share a function, which then
    // tells them apart by the verb token passed to it.
    struct VerbParse {
        const char* word;
        Parse parse;
    };
    static const VerbParse verbParses[];

    void create(LineReader& reader, const Token& verb, Statement& statement);
    void deliver(LineReader& reader, const Token& verb, Statement& statement);
    void announce(LineReader& reader, const Token& verb, Statement& statement);
    void expect(LineReader& reader, const Token& verb, Statement& statement);
    void references(LineReader& reader, const Token& verb, Statement& statement);
    void query(LineReader& reader, const Token& verb, Statement& statement);
    void buildInformation(LineReader& reader, const Token& verb, Statement& statement);
    void createRefused(LineReader& reader, const Token& verb, Statement& statement);
    void getFactory(LineReader& reader, const Token& verb, Statement& statement);
    void failAllocation(LineReader& reader, const Token& verb, Statement& statement);
    void pageHeap(LineReader& reader, const Token& verb, Statement& statement);

    void takeObject(LineReader& reader, Statement& statement);
    // The word comes next (not quoted), and is taken.
    static bool takes(LineReader& reader, const char* word);

    const std::string& file;
    const LibraryDescription& description;
    // The names usable at the current line, each with the module it was created from. A name
    // leaves when its last reference is released and may then be created again.
    std::map<std::string, const ModuleInfo*> live;
    std::map<std::string, int> held;  // the references the script holds of each live object
};

// In the order the message of an unknown command names them.
const ScriptParser::VerbParse ScriptParser::verbParses[] = {
    {"create", &ScriptParser::create},
    {"deliver", &ScriptParser::deliver},
    {"announce", &ScriptParser::announce},
    {"set", &ScriptParser::deliver},
    {"expect", &ScriptParser::expect},
    {"release", &ScriptParser::references},
    {"addref", &ScriptParser::references},
    {"query", &ScriptParser::query},
    {"build-information", &ScriptParser::buildInformation},
    {"create-refused", &ScriptParser::createRefused},
    {"get-factory", &ScriptParser::getFactory},
    {"fail-allocation", &ScriptParser::failAllocation},
    {"page-heap", &ScriptParser::pageHeap},
};

// Moves on only when the word matches; otherwise the reader stays where it was, so optional words
// can be tried one after another.
bool ScriptParser::takes(LineReader& reader, const char* word)
{
    if (!reader.atEnd() && reader.peek().text == word && !reader.peek().quoted) {
        reader.take(word);
        return true;
    }
    return false;
}

// Sets both the object and its module, on which parsePin relies. The word factory fails here,
// since create does not let it into live; commands that accept the factory test for it beforehand.
void ScriptParser::takeObject(LineReader& reader, Statement& statement)
{
    const Token& name = reader.takeWord("an object name");
    const auto found = live.find(name.text);
    if (found == live.end()) {
        reader.fail(name.column, "expected the name of a created object, found '" + name.text + "'");
    }
    statement.object = name.text;
    statement.module = found->second;
}

void ScriptParser::create(LineReader& reader, const Token&, Statement& statement)
{
    statement.verb = Statement::Verb::Create;
    const Token& name = reader.takeWord("a name for the new object");
    if (name.text == "factory") {
        reader.fail(name.column, "expected a name for the new object, found 'factory', which names the factory");
    }
    // Checked against live objects, not against all the names used so far, so a fully released
    // name passes.
    if (live.count(name.text) != 0) {
        reader.fail(name.column, "expected a new object name, found '" + name.text + "', which is in use");
    }
    const Token& id = reader.takeQuoted("a module id");
    statement.module = description.findModule(id.text);
    if (statement.module == nullptr) {
        std::string ids;
        for (const ModuleInfo& module : description.modules) {
            ids += (ids.empty() ? "\"" : ", \"") + module.id + "\"";
        }
        reader.fail(id.column, "expected a module id of the description (" + ids + "), found \"" + id.text + "\"");
    }
    statement.object = name.text;
    statement.moduleId = id.text;
    live[name.text] = statement.module;
    // Creation counts as the first reference. This assignment also resets the 0 left behind when
    // an earlier object of the same name was released.
    held[name.text] = 1;
}

// Serves both deliver and set, which differ only in the verb. The order of the three steps
// matters: the pin is looked up in the object's module, and the value's default kind comes from
// the pin.
void ScriptParser::deliver(LineReader& reader, const Token& verb, Statement& statement)
{
    statement.verb = verb.text == "set" ? Statement::Verb::Set : Statement::Verb::Deliver;
    takeObject(reader, statement);
    parsePin(reader, statement);
    parseValue(reader, statement);
}

// Takes no value, so an undescribed pin number needs no kind here.
void ScriptParser::announce(LineReader& reader, const Token&, Statement& statement)
{
    statement.verb = Statement::Verb::Announce;
    takeObject(reader, statement);
    parsePin(reader, statement);
}

void ScriptParser::expect(LineReader& reader, const Token&, Statement& statement)
{
    // nothing and answer are tried before object names, so after expect these two words have their
    // special meaning even if an object bears the same name.
    if (takes(reader, "nothing")) {
        statement.verb = Statement::Verb::ExpectNothing;
        return;
    }
    if (!takes(reader, "answer")) {
        statement.verb = Statement::Verb::Expect;
        takeObject(reader, statement);
        parsePin(reader, statement);
        parseValue(reader, statement);
        return;
    }
    statement.verb = Statement::Verb::ExpectAnswer;
    const Token& word = reader.takeWord("an answer (OK, FAIL, UNSUPPORTED or a number)");
    int64_t number = 0;
    // The names must be in capitals. Any other code can be given as a number within 32 bits,
    // negative ones included.
    if (word.text == "OK" || word.text == "FAIL" || word.text == "UNSUPPORTED") {
        statement.answer = word.text == "OK"     ? mp::MP_RESULT_OK
                           : word.text == "FAIL" ? mp::MP_RESULT_FAIL
                                                 : mp::MP_RESULT_UNSUPPORTED;
    } else if (parseInteger(word.text, INT32_MIN, INT32_MAX, number)) {
        statement.answer = static_cast<int32_t>(number);
    } else {
        reader.fail(word.column, "expected an answer (OK, FAIL, UNSUPPORTED or a number), found '" + word.text + "'");
    }
}

// Follows the count as the script goes, so that use after the last release is caught while
// reading, before any call is made.
void ScriptParser::references(LineReader& reader, const Token& verb, Statement& statement)
{
    statement.verb = verb.text == "addref" ? Statement::Verb::AddRef : Statement::Verb::Release;
    // The factory does not count: it stays whatever the script does.
    if (!reader.atEnd() && reader.peek().text == "factory" && !reader.peek().quoted) {
        statement.object = reader.take("factory").text;
        return;
    }
    takeObject(reader, statement);
    // After create the count is 1; addref makes it 2, one release brings it to 1 and the next to
    // 0. The name then leaves live, so a third release fails in takeObject and the count cannot go
    // below 0.
    const int count = held[statement.object] += statement.verb == Statement::Verb::AddRef ? 1 : -1;
    // The name stays usable while the script holds a reference.
    if (count == 0) {
        live.erase(statement.object);
    }
}

// Accepts the factory as well as a live object. The counts in held are not changed by a query.
void ScriptParser::query(LineReader& reader, const Token&, Statement& statement)
{
    statement.verb = Statement::Verb::Query;
    if (!reader.atEnd() && reader.peek().text == "factory" && !reader.peek().quoted) {
        statement.object = reader.take("factory").text;
    } else {
        takeObject(reader, statement);
    }
    const Token& iid = reader.takeWord("an interface identifier");
    if (!parseGuid(iid.text, statement.iid)) {
        reader.fail(iid.column,
                    "expected an interface identifier like {00000000-0000-C000-0000-000000000046}, found '" + iid.text +
                        "'");
    }
}

void ScriptParser::buildInformation(LineReader& reader, const Token&, Statement& statement)
{
    statement.verb = Statement::Verb::BuildInformation;
    statement.object = "factory";
    const Token& capacity = reader.takeWord("a capacity in units");
    int64_t number = 0;
    // Zero and -1 are let through, so a script can also ask with no room or with a negative
    // capacity.
    if (!parseInteger(capacity.text, -1, 4096, number)) {
        reader.fail(capacity.column, "expected a capacity from -1 to 4096, found '" + capacity.text + "'");
    }
    statement.capacity = static_cast<int32_t>(number);
}

// The id is not looked up in the description, so a script can name a module that does not exist.
// No object name is taken and nothing enters live. The id is stored in value as the bytes of its
// UTF-16 text.
void ScriptParser::createRefused(LineReader& reader, const Token&, Statement& statement)
{
    statement.verb = Statement::Verb::CreateRefused;
    statement.object = "factory";
    statement.value = textBytes(utf8ToUtf16(reader.takeQuoted("a module id").text));
    // Both options may be left out, which keeps the statement's defaults of kind 1 and a pin host.
    // They are read in this order; with without-pin-host first, a following kind is refused as
    // surplus.
    if (takes(reader, "kind")) {
        const Token& kind = reader.takeWord("a kind");
        int64_t number = 0;
        if (!parseInteger(kind.text, INT32_MIN, INT32_MAX, number)) {
            reader.fail(kind.column, "expected a kind (a whole number; 1 is GUI), found '" + kind.text + "'");
        }
        statement.objectKind = static_cast<int32_t>(number);
    }
    if (takes(reader, "without-pin-host")) {
        statement.pinHost = false;
    }
}

// Takes no words of its own; anything after the command is refused by finish in parse.
void ScriptParser::getFactory(LineReader&, const Token&, Statement& statement)
{
    statement.verb = Statement::Verb::GetFactory;
    statement.object = "factory";
}

void ScriptParser::failAllocation(LineReader& reader, const Token&, Statement& statement)
{
    statement.verb = Statement::Verb::FailAllocation;
    const Token& nth = reader.takeWord("which allocation of the next call fails (1 for its first)");
    int64_t number = 0;
    if (!parseInteger(nth.text, 1, 1000000, number)) {
        reader.fail(nth.column,
                    "expected which allocation of the next call fails, from 1 to 1000000, found '" + nth.text + "'");
    }
    // The capacity field carries the ordinal of the allocation here, not a size. The limit of
    // 1000000 keeps the cast to 32 bits exact.
    statement.capacity = static_cast<int32_t>(number);
}

void ScriptParser::pageHeap(LineReader&, const Token&, Statement& statement)
{
    statement.verb = Statement::Verb::PageHeap;
}

Script ScriptParser::parse(const std::string& text)
{
    Script script;
    script.file = file;
    size_t start = 0;
    int lineNumber = 0;
    std::vector<std::string> comments;
    // With <= a last line without a line end is read too, and so is the empty line after a final
    // one. For "a\n" the starts are 0 and 2, then 3 ends the loop; the extra empty line yields no
    // statement.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++lineNumber;
        const std::string line = text.substr(start, end - start);
        // Splitting comes before the command is known, so an unclosed text is reported ahead of an
        // unknown command on the same line.
        LineReader reader(file, lineNumber, line);
        start = end + 1;
        if (reader.empty()) {
            const size_t first = line.find_first_not_of(" \t");
            if (first != std::string::npos && line[first] == '#') {
                // Also cuts the carriage return of a CRLF line, which the split at '\n' leaves in
                // place.
                const size_t last = line.find_last_not_of(" \t\r");
                comments.push_back(line.substr(first, last + 1 - first));
            }
            // Blank lines pass through here without clearing the comments, so a comment separated
            // from its statement by a blank line still belongs to that statement.
            continue;
        }
        Statement statement;
        statement.line = lineNumber;
        // The new statement's heading is empty, so the swap hands over the gathered comments and
        // leaves an empty list for the next statement.
        statement.heading.swap(comments);
        const Token& verb = reader.takeWord("a command");
        const auto known = std::find_if(std::begin(verbParses), std::end(verbParses),
                                        [&](const VerbParse& entry) { return verb.text == entry.word; });
        if (known == std::end(verbParses)) {
            std::string words;
            for (const VerbParse& entry : verbParses) {
                words += (words.empty() ? "" : ", ") + std::string(entry.word);
            }
            reader.fail(verb.column, "expected a command (" + words + "), found '" + verb.text + "'");
        }
        (this->*known->parse)(reader, verb, statement);
        reader.finish();
        script.statements.push_back(std::move(statement));
    }
    // What is left was not followed by a statement, so it closes the script.
    script.closingComments = std::move(comments);
    return script;
}

}  // namespace

// A new parser for each call means that no object names or counts carry over between scripts.
// Objects still live at the end of the text are not an error here.
Script parseScript(const std::string& file, const std::string& text, const LibraryDescription& description)
{
    return ScriptParser(file, description).parse(text);
}

}  // namespace mphost

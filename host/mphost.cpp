// mphost: a command-line host for module libraries of this format.
//   mphost play SESSION [--library PATH] [--description FILE]
//   mphost validate LIBRARY [--description FILE] [--seed N] [--rounds N]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "Isolation.h"
#include "MpTestHost.h"
#include "PinDescription.h"
#include "Session.h"
#include "Validator.h"

namespace {

// Goes to standard output when help is asked for and to standard error after a usage mistake. The
// defaults quoted in it (10, 2000, 50, mphost-reproducers) repeat the initial values in Arguments,
// so change both together.
const char usage[] = "usage:\n"
                     "  mphost play SESSION [--library PATH] [--description FILE] [--timeout SECONDS]\n"
                     "      Runs a session script against a module library, printing every host\n"
                     "      call and every value the modules send back. Exits 1 at the first\n"
                     "      unmet expectation, a value that does not fit the description, or a\n"
                     "      call that crashes or does not return within --timeout (10).\n"
                     "  mphost validate LIBRARY [--description FILE] [--seed N] [--rounds N]\n"
                     "                          [--cycles N] [--timeout SECONDS] [--report FILE]\n"
                     "                          [--reproducers FOLDER]\n"
                     "      Checks a module library as a host relies on it and reports every\n"
                     "      check by name. --rounds sets the random calls per module (2000),\n"
                     "      --cycles the load and unload cycles (50). A check that crashes or\n"
                     "      hangs fails and the run goes on. Each failed check that drove a\n"
                     "      sequence of calls leaves a session script in --reproducers\n"
                     "      (mphost-reproducers) that play replays to the same failure;\n"
                     "      --report writes every check as JSON. Exits 1 when any check fails.\n"
                     "\n"
                     "The library defaults to the OlkModules library beside mphost; the\n"
                     "description to NAME.pins.json beside the library.\n"
                     "\n"
                     "Session scripts, one command a line ('#' starts a comment):\n"
                     "  create NAME \"MODULE ID\"      create an object under a local name\n"
                     "  deliver NAME PIN VALUE       hand a pin a value\n"
                     "  announce NAME PIN            announce a pin\n"
                     "  set NAME PIN VALUE           deliver, then announce\n"
                     "  expect NAME PIN VALUE        the next value the last call sent\n"
                     "  expect nothing               the last call sent nothing more\n"
                     "  expect answer RESULT         the last call answered OK, FAIL, UNSUPPORTED\n"
                     "  release NAME                 give the object's reference back\n"
                     "PIN is a pin name from the description or a number. VALUE is written in\n"
                     "the pin's kind (\"text\", 12, true, 1.5) or with a kind first: text \"..\",\n"
                     "int N, bool true, float X, bytes 01 02 FF.\n";

// Holds the options of both commands. The parser does not tie an option to a command, so play
// accepts --rounds and simply does not read it. An empty library or description means that the
// default path is worked out later.
struct Arguments {
    std::vector<std::string> positional;
    std::string library;
    std::string description;
    uint32_t seed = 1;
    int rounds = 2000;
    int cycles = 50;
    int timeout = 10;
    std::string report;
    std::string reproducers = "mphost-reproducers";
    // Set only in the child processes mphost starts itself.
    std::string childNote;
    // Read only when validate runs as a child; it is handed on to validateInChild.
    size_t firstCheck = 0;
    // 0 means not given; play then falls back to the timeout in seconds.
    int childTimeoutMilliseconds = 0;
};

// Ends the process with status 2, which keeps a mistake on the command line apart from the 1 of a
// failed run. As it never returns, callers need no code after it for the bad case.
[[noreturn]] void badUsage(const std::string& what)
{
    std::cerr << "mphost: " << what << "\n\n" << usage;
    std::exit(2);
}

// Does not return on bad input: it leaves through badUsage, naming the option and its range. Both
// limits are included.
long numberArgument(const std::string& option, const std::string& text, long low, long high)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The end pointer must reach the end of the text, so "12x" is refused because reading stops at
    // the x. Empty text needs its own test, since there the end pointer already equals the end and
    // the value would pass as 0.
    if (text.empty() || end != text.c_str() + text.size() || value < low || value > high) {
        badUsage(option + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                 ", not '" + text + "'");
    }
    return value;
}

// Starts at index 2, after the program name and the command. Options and positional words may come
// in any order, and a repeated option keeps its last value. Mistakes end the process here, so the
// caller gets only a complete set.
Arguments parseArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        // Takes the word after the option and moves the loop's own index onto it, so the loop does
        // not read it again as an option or positional word. It must therefore be called once per
        // option. The word is taken even when it begins with a dash: "--report --seed" names a
        // report file "--seed".
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                badUsage(word + " needs a value");
            }
            return argv[++i];
        };
        if (word == "--library") {
            arguments.library = value();
        } else if (word == "--description") {
            arguments.description = value();
        } else if (word == "--seed") {
            arguments.seed = static_cast<uint32_t>(numberArgument(word, value(), 0, 2147483647L));
        } else if (word == "--rounds") {
            arguments.rounds = static_cast<int>(numberArgument(word, value(), 0, 10000000L));
        } else if (word == "--cycles") {
            arguments.cycles = static_cast<int>(numberArgument(word, value(), 0, 100000L));
        } else if (word == "--timeout") {
            arguments.timeout = static_cast<int>(numberArgument(word, value(), 1, 86400L));
        } else if (word == "--report") {
            arguments.report = value();
        } else if (word == "--reproducers") {
            arguments.reproducers = value();
        } else if (word == "--child-note") {
            arguments.childNote = value();
        } else if (word == "--child-timeout-ms") {
            arguments.childTimeoutMilliseconds = static_cast<int>(numberArgument(word, value(), 1, 86400000L));
        } else if (word == "--first-check") {
            // A single "-" has size 1 and so falls through to the positional words.
            arguments.firstCheck = static_cast<size_t>(numberArgument(word, value(), 0, 1000000L));
        } else if (word.size() > 1 && word[0] == '-') {
            badUsage("unknown option " + word);
        } else {
            arguments.positional.push_back(word);
        }
    }
    return arguments;
}

// Reads the bytes unchanged, line ends included. A file that cannot be opened throws, which main
// turns into a message and status 1; an empty file gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error(path + ": cannot open the file");
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs in two roles. Without a child note it starts a child process for the script and reports how
// that ended; with one it is that child and plays the script itself. Both roles load the
// description and parse the script first, so a mistake in either is reported before a child is
// started.
int play(const Arguments& arguments)
{
    if (arguments.positional.size() != 1) {
        badUsage("play takes one session script");
    }
    const std::string library =
        arguments.library.empty() ? mphost::besideExecutable(MPHOST_DEFAULT_LIBRARY) : arguments.library;
    const std::string descriptionPath =
        arguments.description.empty() ? mphost::descriptionBeside(library) : arguments.description;
    const mphost::LibraryDescription description = mphost::loadDescription(descriptionPath);
    const std::string& scriptPath = arguments.positional[0];
    const mphost::Script script = mphost::parseScript(scriptPath, readFile(scriptPath), description);
    if (!arguments.childNote.empty()) {
        // Armed before playScript, so that the limit is in place when the script starts. The limit
        // in milliseconds wins when given; otherwise a timeout of 10 becomes 10000.
        mphost::armChild(arguments.childNote, arguments.childTimeoutMilliseconds > 0
                                                  ? arguments.childTimeoutMilliseconds
                                                  : arguments.timeout * 1000);
        return mphost::playScript(script, library, std::cout);
    }
    // The script plays in a child process, so that a library that crashes or
    // hangs is reported like any other failure.
    std::cout.flush();
    // The same note path goes into the child's arguments and to the ChildProcess object, so both
    // sides name one file.
    const std::string note = mphost::temporaryNotePath();
    mphost::ChildProcess child(
        mphost::playChildArguments(scriptPath, library, descriptionPath, arguments.timeout, note), note, false);
    const mphost::ChildOutcome outcome = child.finish();
    if (outcome.died) {
        // The message starts on a fresh line, as earlier output may have stopped in the middle of
        // one. When the outcome names no place, the script's path stands in for it.
        std::cout << "\n" << (outcome.where.empty() ? scriptPath : outcome.where) << ": " << outcome.message << "\n";
        return 1;
    }
    // A child that ended by itself has its exit code passed on unchanged, so the caller sees the
    // result of the script.
    return outcome.exitCode;
}

// Fills one set of options for both roles: the parent hands it to validateLibrary, the child to
// validateInChild. A description that cannot be loaded throws before either is called.
int validate(const Arguments& arguments)
{
    if (arguments.positional.size() != 1) {
        badUsage("validate takes one library");
    }
    mphost::ValidateOptions options;
    options.libraryPath = arguments.positional[0];
    options.description = mphost::loadDescription(
        arguments.description.empty() ? mphost::descriptionBeside(options.libraryPath) : arguments.description);
    // Chosen by the same rule as the path loaded just above; the two must stay alike, or the
    // options would carry one description and name another.
    options.descriptionPath =
        arguments.description.empty() ? mphost::descriptionBeside(options.libraryPath) : arguments.description;
    options.seed = arguments.seed;
    options.rounds = arguments.rounds;
    options.loadCycles = arguments.cycles;
    options.timeoutSeconds = arguments.timeout;
    options.reportPath = arguments.report;
    options.reproducerFolder = arguments.reproducers;
    if (!arguments.childNote.empty()) {
        mphost::validateInChild(options, arguments.firstCheck, arguments.childNote, std::cout);
        // The status is 0 whatever the checks found, so it does not tell whether one failed.
        return 0;
    }
    // Any result other than 0 becomes 1. Returned as it is, a value such as 256 would read as
    // success on systems that keep only the low eight bits of an exit status.
    return mphost::validateLibrary(options, std::cout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
#if defined(_WIN32)
    // The same bytes on both targets: no carriage returns added.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // The count is tested first because argv[1] is a null pointer when no argument was given, and
    // a string cannot be built from it. A bare call prints the same text as --help but exits 2
    // instead of 0.
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
        std::string(argv[1]) == "help") {
        std::cout << usage;
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    // The options are read before the command is looked at, so a bad option is reported even when
    // the command is unknown too.
    const Arguments arguments = parseArguments(argc, argv);
    try {
        if (command == "play") {
            return play(arguments);
        }
        if (command == "validate") {
            return validate(arguments);
        }
    } catch (const std::exception& error) {
        // Output written so far goes out before the error, which keeps the two in order when both
        // streams share a terminal.
        std::cout.flush();
        std::cerr << "mphost: " << error.what() << "\n";
        return 1;
    }
    // Reached only when neither command matched. It does not return, so main needs no return after
    // it.
    badUsage("unknown command '" + command + "'");
}

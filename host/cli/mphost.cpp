// mphost: a command-line host for module libraries of this format.
//   mphost play SESSION [--library PATH] [--description FILE] [--timeout SECONDS]
//   mphost validate [LIBRARY...] [--description FILE] [--seed N] [--rounds N] ...
//   mphost FILE          the same as mphost validate FILE (a library dropped on it)
// Exit codes: 0 passed, 1 a check or expectation failed, 2 the command line
// was wrong, 130, 143 or 129 interrupted (SIGINT or Ctrl+C, SIGTERM, SIGHUP).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "../calls/MpTestHost.h"
#include "../child/ChildFolders.h"
#include "../child/ChildTask.h"
#include "../format/PinDescription.h"
#include "../process/Interruption.h"
#include "../session/Play.h"
#include "../validate/CheckRunner.h"
#include "../validate/Validator.h"

namespace {

// Help text only, shown under play's options. The parser does not read it, so a change to the
// commands has to be repeated here.
const char sessionGrammar[] =
    "Session scripts, one command a line ('#' starts a comment):\n"
    "  create NAME \"MODULE ID\"      create an object under a local name\n"
    "  deliver NAME PIN VALUE       hand a pin a value\n"
    "  announce NAME PIN            announce a pin\n"
    "  set NAME PIN VALUE           deliver, then announce\n"
    "  expect NAME PIN VALUE        the next value the last call sent\n"
    "  expect nothing               the last call sent nothing more\n"
    "  expect answer RESULT         the last call answered OK, FAIL or UNSUPPORTED\n"
    "  release NAME                 give a reference back; it answers the count left\n"
    "  addref NAME                  take one more reference; it answers the count\n"
    "  query NAME|factory IID       queryInterface, e.g. {00000000-0000-C000-0000-000000000046}\n"
    "  build-information CAPACITY   the factory's build information into CAPACITY units\n"
    "  create-refused \"ID\" [kind N] [without-pin-host]\n"
    "                               a creation the factory must refuse\n"
    "  get-factory                  call MP_GetFactory, which hands out one factory\n"
    "PIN is a pin name from the description or a number. VALUE is written in\n"
    "the pin's kind (\"text\", 12, true, 1.5) or with a kind first: text \"..\",\n"
    "int N, bool true, float X, bytes 01 02 FF.\n";

const char defaults[] = "The library defaults to the OlkModules library beside mphost; the\n"
                        "description to NAME.pins.json beside the library.\n";

const char shortUsage[] = "Usage: mphost COMMAND [OPTIONS] [ARGUMENTS]\n"
                          "  mphost validate [LIBRARY...]   check module libraries (the OlkModules one beside mphost)\n"
                          "  mphost play SESSION            play a session script against a library\n"
                          "  mphost LIBRARY                 the same as mphost validate LIBRARY\n"
                          "Run 'mphost --help' for more, 'mphost COMMAND --help' for a command's options.\n";

// The command line: each command's options hold their own defaults.
struct Arguments {
    // The values in the option structs double as the defaults the help prints, so they must be in
    // place before the commands are added.
    mphost::PlayOptions play;
    mphost::ValidateOptions validate;
    // Both commands bind their option to this one text. Exactly one command runs, and it copies
    // the text into its own options.
    std::string description;  // either command's --description
    std::string library;      // play's --library
    bool list = false;
    bool markdown = false;
    std::string explain;
    bool plan = false;
    bool json = false;
};

// The library a command takes when none is named: the one beside mphost.
std::string defaultLibrary()
{
    // MPHOST_DEFAULT_LIBRARY comes from the build; the lookup is relative to the executable, not
    // to the current folder.
    return mphost::besideExecutable(MPHOST_DEFAULT_LIBRARY);
}

// Before the first child: interruptions taken from here on, and what
// earlier runs that did not end cleanly left removed.
void prepareChildren()
{
    mphost::interruption::arm();
    // The text is empty when there was nothing to report. Otherwise it goes to stderr, which keeps
    // stdout for the transcript.
    const std::string removed = mphost::removeLeftsOfGoneRuns();
    if (!removed.empty()) {
        std::cerr << "mphost: " << removed << "\n";
    }
}

// Fills in the paths, refuses what is wrong with them, and only then prepares for and starts the
// child. The child's result becomes the exit code.
int play(Arguments& arguments)
{
    mphost::PlayOptions& options = arguments.play;
    // The file named is the file loaded, wherever the children start.
    options.libraryPath = arguments.library.empty() ? defaultLibrary() : mphost::absolutePath(arguments.library);
    // Needs libraryPath to be final, since the default description is looked for beside the
    // library.
    options.descriptionPath =
        arguments.description.empty() ? mphost::descriptionBeside(options.libraryPath) : arguments.description;
    // The command line's own mistakes, before anything is played.
    std::error_code error;
    // The overload with an error code does not throw. A missing path and a folder both give false
    // and end as a usage error, exit code 2.
    if (!std::filesystem::is_regular_file(mphost::filePath(options.scriptPath), error)) {
        throw mphost::UsageError("there is no session script " + options.scriptPath + ": name it by its path");
    }
    // Both texts are made before the loop starts, and the library's mistake is reported first when
    // there are two. The last argument tells whether the user named the description or it was
    // derived.
    for (const std::string& mistake : {mphost::libraryFileMistake(options.libraryPath),
                                       mphost::missingDescriptionMistake(options.descriptionPath, options.libraryPath,
                                                                         !arguments.description.empty())}) {
        if (!mistake.empty()) {
            throw mphost::UsageError(mistake);
        }
    }
    // Comes after the checks, so a mistyped path neither arms the interruption handling nor
    // removes anything.
    prepareChildren();
    return mphost::playInChild(options, std::cout);
}

// Tries --explain, --list and --plan in that order. Each returns without starting a validation, so
// when several are given the earlier one decides.
int validate(Arguments& arguments, const std::string& programName)
{
    mphost::ValidateOptions& options = arguments.validate;
    if (!arguments.explain.empty()) {
        // For example, --explain ID together with a library is refused instead of silently
        // ignoring the library.
        if (arguments.list || !options.libraries.empty()) {
            throw mphost::UsageError("--explain takes an id and nothing else: no library, no --list");
        }
        // A true result means the explanation was printed; false means the id is unknown, and the
        // error below offers the nearest ones.
        if (mphost::explain(arguments.explain, std::cout)) {
            return 0;
        }
        throw mphost::UsageError("no check or topic has the id '" + arguments.explain +
                                 "'; the nearest: " + mphost::nearestIdsText(arguments.explain) + " (" + programName +
                                 " validate --list shows the checks)");
    }
    // Handled before the default library is filled in, because the list of checks depends on no
    // library.
    if (arguments.list) {
        mphost::listChecks(std::cout, arguments.json, arguments.markdown);
        return 0;
    }
    if (options.libraries.empty()) {
        options.libraries.push_back(defaultLibrary());
    }
    // The file named is the file loaded, wherever the children start.
    for (std::string& library : options.libraries) {
        library = mphost::absolutePath(library);
    }
    // Left empty when not given, unlike in play: there may be several libraries, and each has its
    // own description beside it.
    options.descriptionPath = arguments.description;
    options.programName = programName;
    // Needs the finished list of libraries, so it comes after the paths are made absolute, but it
    // returns before prepareChildren.
    if (arguments.plan) {
        mphost::listPlan(options, std::cout);
        return 0;
    }
    prepareChildren();
    return mphost::validateLibraries(options, std::cout, std::cerr);
}

// A whole number option from low to high: its help names the range and the
// default (the value it holds now), its check refuses anything else with an
// error that says so.
template <typename Number>
CLI::Option* addWholeNumber(CLI::App& command, const std::string& name, Number& value, const std::string& what,
                            long long low, long long high, const char* typeName)
{
    // One text serves both the help and the error. With low 1, high 86400 and a value that holds
    // 10, the help ends in ", 1 to 86400 (10)".
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    // The option keeps a reference to value and writes to it during the parse, so value must live
    // at least that long. The default is read here, once.
    return command.add_option(name, value, what + ", " + range + " (" + std::to_string(value) + ")")
        ->check(CLI::Validator(
            [low, high, range](std::string& text) -> std::string {
                // Runs later, during the parse, which is why the lambda holds copies of the bounds
                // and the range text instead of references.
                char* end = nullptr;
                const long long parsed = std::strtoll(text.c_str(), &end, 10);
                // "5x" fails because parsing stops before the end of the text. A number too big
                // for long long is clamped to its maximum, which is above every high bound passed
                // in this program.
                if (text.empty() || end != text.c_str() + text.size() || parsed < low || parsed > high) {
                    return "expected a whole number from " + range + ", found '" + text + "'";
                }
                // To CLI11 an empty text means the value is accepted; any other text is the error.
                return "";
            },
            ""))
        ->type_name(typeName);
}

// CLI11's help, with never more than one blank line in a row.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
        // Erases one newline and searches again from the same place, so four in a row shrink to
        // three and then to two, which shows as one blank line.
        for (size_t at = text.find("\n\n\n"); at != std::string::npos; at = text.find("\n\n\n", at)) {
            text.erase(at, 1);
        }
        return text;
    }
};

bool isExistingFile(const char* path)
{
    // Tests by opening for reading, so a file that cannot be opened counts as not there. The
    // stream closes itself on return.
    std::ifstream file(path, std::ios::binary);
    return file.good();
}

// play's options, into `arguments`.
CLI::App* addPlayCommand(CLI::App& app, Arguments& arguments)
{
    // The app owns the command; the pointer returned stays valid as long as the app does. run uses
    // it to ask which command was parsed.
    CLI::App* playCommand = app.add_subcommand("play", "play a session script against a module library");
    playCommand->group("Commands");
    // Without a session script the parse itself fails, so play can count on scriptPath having been
    // given.
    playCommand->add_option("SESSION", arguments.play.scriptPath, "the session script")->required()->type_name("FILE");
    playCommand->add_option("--library", arguments.library, "the module library (the one beside mphost)")
        ->type_name("FILE");
    playCommand
        ->add_option("--description", arguments.description, "the pin description (NAME.pins.json beside the library)")
        ->type_name("FILE");
    playCommand->add_flag("--comments", arguments.play.headings,
                          "show the script's whole-line comments as headings before the\n"
                          "calls they describe");
    // The lower bound is 1, so a limit of zero seconds is refused here; 86400 seconds are one day.
    addWholeNumber(*playCommand, "--timeout", arguments.play.timeoutSeconds, "the longest a host call may take", 1,
                   86400, "SECONDS");
    playCommand->footer(std::string("Prints every host call and every value the modules send back. Exits 1 at the\n"
                                    "first unmet expectation, a value that does not fit the description, or a call\n"
                                    "that crashes or does not return within --timeout.\n\n") +
                        sessionGrammar);

    return playCommand;
}

// validate's options, into `arguments`.
CLI::App* addValidateCommand(CLI::App& app, Arguments& arguments)
{
    CLI::App* validateCommand =
        app.add_subcommand("validate", "check a module library as a host relies on it, check by check");
    validateCommand->group("Commands");
    // Bound to a list, so it takes any number of libraries; none at all leaves the list empty, and
    // validate then adds the default.
    validateCommand
        ->add_option("LIBRARY", arguments.validate.libraries,
                     "the module libraries, one or more (the one beside mphost)")
        ->type_name("FILE");
    validateCommand
        ->add_option("--description", arguments.description,
                     "the pin description, with one library only (NAME.pins.json\nbeside each library)")
        ->type_name("FILE");
    // The upper bound is the largest signed 32-bit number.
    addWholeNumber(*validateCommand, "--seed", arguments.validate.seed, "the seed of the random calls", 0, 2147483647,
                   "N");
    addWholeNumber(*validateCommand, "--rounds", arguments.validate.rounds, "random calls per module", 0, 10000000,
                   "N");
    addWholeNumber(*validateCommand, "--cycles", arguments.validate.loadCycles, "load and unload cycles", 0, 100000,
                   "N");
    addWholeNumber(*validateCommand, "--timeout", arguments.validate.timeoutSeconds, "the longest a host call may take",
                   1, 86400, "SECONDS");
    addWholeNumber(*validateCommand, "--jobs", arguments.validate.jobs,
                   "children side by side (0: the machine's default)", 0, 256, "N");
    validateCommand
        ->add_option("--report", arguments.validate.reportPath, "also write every check as JSON to this file")
        ->type_name("FILE");
    validateCommand
        ->add_option("--junit", arguments.validate.junitPath,
                     "also write every check as JUnit XML to this file, for CI servers")
        ->type_name("FILE");
    validateCommand
        ->add_option("--reproducers", arguments.validate.reproducerFolder,
                     "the folder for the scripts of failed checks (mphost-reproducers;\n"
                     "with several libraries, a folder each inside it)")
        ->type_name("FOLDER");
    // A list option would otherwise go on taking words: in "--only PATTERN my.dll" the library
    // would become a second pattern. With extra arguments off, each --only takes one word and is
    // repeated for more.
    validateCommand->add_option("--only", arguments.validate.only, "run only the checks whose id or id[module] matches")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    // Takes one word at a time for the same reason as --only.
    validateCommand
        ->add_option("--skip", arguments.validate.skip, "leave out the checks whose id or id[module] matches")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    validateCommand->add_flag("--list", arguments.list, "list the checks (id, scope, description) and exit");
    validateCommand->add_flag("--json", arguments.json, "with --list: as JSON");
    validateCommand->add_flag("--markdown", arguments.markdown,
                              "with --list: every check and topic explained, as the manual's\nMarkdown");
    validateCommand
        ->add_option("--explain", arguments.explain,
                     "what a check (or a topic: status.crash, ...) means, and the\n"
                     "usual causes and fixes of its failure")
        ->type_name("ID");
    validateCommand->add_flag("--plan", arguments.plan,
                              "list the checks this run would make on each library\n(id[module]) and exit");
    validateCommand->add_flag("--in-process", arguments.validate.inProcess,
                              "run the checks in mphost itself, watchdog off (for a debugger)");
    // States the exit codes and the pattern syntax that scripts rely on, so it has to follow any
    // change in either.
    validateCommand->footer(
        std::string("Reports every check by its id with pass, fail, crash, timeout or skip, then\n"
                    "'N passed, N failed in S s'. A check that crashes or hangs fails and the run goes on.\n"
                    "Each failed check that drove a sequence of calls leaves a session script that\n"
                    "play replays to the same failure. PATTERN is a glob ('module.*',\n"
                    "'*[My OLK TxMemory]'); --only and --skip repeat, one pattern each. Exits 1\n"
                    "when any check fails, 2 when the command line is wrong, 130 when Ctrl+C interrupts\n"
                    "it (143 for SIGTERM): the checks not finished are then not-run.\n\n") +
        defaults);

    return validateCommand;
}

// A child of mphost's own: its command line names its link, the rest is in
// its task.
int runChild(const mphost::ChildArguments& arguments)
{
    // Comes first because the task lies in the shared record that this link opens.
    mphost::ChildLink& link = mphost::openChildLink(arguments.channel, arguments.record);
    // Takes the task before any command starts, since a library loaded later could overwrite the
    // shared memory it came from.
    const mphost::ChildTask task = mphost::takeChildTask(link.record);
    mphost::interruption::leaveToParent();
    // An empty folder means that the child stays where it was started.
    if (!arguments.folder.empty()) {
        mphost::enterChildFolder(arguments.folder);
    }
    if (task.command == "play") {
        return mphost::playAsChild(task.value, link);
    }
    if (task.command != "validate") {
        // Parent and child must agree on these two words; a new command needs a branch here as
        // well.
        throw std::runtime_error("the parent handed this child the command '" + task.command + "', which is none");
    }
    mphost::validateAsChild(task.value, link);
    // Zero says only that the checks were gone through, not that they passed, whereas play hands
    // its own result back as the status.
    return 0;
}

// Sorts out three cases in turn: a child of mphost itself, a library given with no command, and a
// normal command line for CLI11. The first two are settled on the raw arguments.
int run(int argc, char** argv)
{
    mphost::ChildArguments link;
    // Asked before anything else, so a child's internal arguments never meet the command-line
    // parser or its error texts.
    if (mphost::childArguments(std::vector<std::string>(argv + 1, argv + argc), link)) {
        return runChild(link);
    }
    // Also guards the reads of argv[1] below.
    if (argc <= 1) {
        std::cerr << shortUsage;
        return 2;
    }
    // A single file and nothing else: a library dropped on mphost, or one
    // named by a path, which validate says is not there.
    std::vector<char*> words(argv, argv + argc);
    const std::string only = argv[1];
    // A dot or a slash of either kind is enough: "foo.dll" and "lib/foo" look like paths, "foo"
    // does not and counts only if such a file exists.
    const bool looksLikePath = only.find_first_of("./\\") != std::string::npos;
    // rfind from position 0 can match only at the start, so this asks whether the word begins with
    // a dash.
    const bool commandOrOption = only == "play" || only == "validate" || only.rfind('-', 0) == 0;
    // "mphost foo.dll" becomes a validate, even if the file is missing. "mphost foo.dll bar.dll"
    // is refused with a hint to use validate, and "mphost bogus" without one. A command or an
    // option takes neither branch.
    if (argc == 2 && !commandOrOption && (looksLikePath || isExistingFile(argv[1]))) {
        // An array of its own, because words holds pointers to non-const characters and a string
        // literal is const.
        static char validateWord[] = "validate";
        // Goes in after the program name: {mphost, foo.dll} becomes {mphost, validate, foo.dll}.
        words.insert(words.begin() + 1, validateWord);
    } else if (!commandOrOption) {
        std::cerr << "mphost: '" << only << "' is no command: the commands are play and validate"
                  << (looksLikePath ? " (mphost validate " + only + " ... checks a library)" : "")
                  << "; mphost --help says more\n";
        return 2;
    }

    // Declared before the app because its options refer to these fields; the app is then destroyed
    // first.
    Arguments arguments;
    CLI::App app("mphost " MPHOST_VERSION ": a host on the command line for module libraries of this format.",
                 "mphost");
    // Set before the commands are added: a CLI11 subcommand copies the formatter and the option
    // style from its parent when it is created, so later changes would not reach it.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", "mphost " MPHOST_VERSION);
    // Exactly one command must be given, which lets the code after the parse treat "not play" as
    // validate.
    app.require_subcommand(1);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
    // Paths under Wine start with a slash: they are never options here.
    app.allow_windows_style_options(false);
    app.footer(std::string(defaults) +
               "Run 'mphost COMMAND --help' for a command's options, 'mphost validate --explain ID' for what a\n"
               "check means. The manual: mphost.txt beside mphost.exe in the release, docs/mphost.md in the\n"
               "sources.");

    CLI::App* playCommand = addPlayCommand(app, arguments);
    CLI::App* validateCommand = addValidateCommand(app, arguments);

    try {
        app.parse(static_cast<int>(words.size()), words.data());
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version by exception too, with exit code 0; app.exit prints
        // the text asked for.
        if (error.get_exit_code() == 0) {
            return app.exit(error);  // --help or --version
        }
        // Shows the help of the command the parser had got to, or the general one if the error
        // came before any command.
        const CLI::App* shown = playCommand->parsed()       ? playCommand
                                : validateCommand->parsed() ? validateCommand
                                                            : &app;
        // The prefix makes a command's usage line read "mphost play" instead of just "play".
        std::cerr << "mphost: " << error.what() << "\n\n" << shown->help(shown == &app ? "" : "mphost");
        return 2;
    }
    try {
        return playCommand->parsed() ? play(arguments) : validate(arguments, mphost::commandOfThisProgram(argv[0]));
    } catch (const mphost::UsageError& error) {
        // Puts out what was printed so far, so that on a shared terminal the error appears after
        // it.
        std::cout.flush();
        std::cerr << "mphost: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "mphost: " << error.what() << "\n";
        // A failure while running ends with 1, which keeps 2 for a wrong command line.
        return 1;
    }
}

// No exception leaves mphost: it says what went wrong and exits 1.
int runCatching(int argc, char** argv)
{
    // Catches what run lets through: errors in a child and errors while the parser is being set
    // up.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "mphost: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "mphost: an unknown exception\n";
    }
    return 1;
}

}  // namespace

#if defined(_WIN32)
namespace {

// Started by a double click, or with a file dropped on it, mphost is alone
// on a console of its own, which closes with it. Anywhere else (a command
// prompt, a pipe, a test) it never waits.
bool aloneOnItsConsole()
{
    // Two slots are enough, since only "one process" and "more than one" need telling apart.
    DWORD processes[2];
    DWORD mode = 0;
    // A command prompt is itself on the console, so the count there is at least 2. GetConsoleMode
    // fails for a pipe or a file, so redirected input or output also gives false.
    return GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Transcripts are UTF-8: the console shows them so while mphost runs, and
// gets its own code page back afterwards.
class Utf8Console {
public:
    Utf8Console() : previous_(GetConsoleOutputCP())
    {
        // Zero means that there is no code page to read, as without a console; then nothing is set
        // here or restored later.
        if (previous_ != 0) {
            SetConsoleOutputCP(CP_UTF8);
        }
    }
    ~Utf8Console()
    {
        if (previous_ != 0) {
            SetConsoleOutputCP(previous_);
        }
    }
    // A copy would restore the code page a second time, possibly while the original is still in
    // use.
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    UINT previous_;
};

int runOnWindows(int argc, char** argv)
{
    // Asked before anything runs, so that no child process can be counted on the console.
    const bool waitsForEnter = aloneOnItsConsole();
    // Needs its name: an unnamed object would be destroyed at once and the code page put back
    // before any output.
    const Utf8Console console;
    // Lets no exception out, so the prompt below is reached after a failure too and its message
    // stays readable.
    const int status = runCatching(argc, argv);
    if (waitsForEnter) {
        std::cout << "\nPress Enter to close this window." << std::flush;
        std::cin.get();
    }
    return status;
}

}  // namespace

// The arguments as the system has them, in UTF-8 like every text inside.
int wmain(int argc, wchar_t** wideArguments)
{
    // The same bytes on both targets: no carriage returns added.
    _setmode(_fileno(stdout), _O_BINARY);
    // Owns the converted texts for the whole run; the pointers below refer into them.
    std::vector<std::string> texts;
    for (int i = 0; i < argc; ++i) {
        texts.push_back(mphost::utf8Text(wideArguments[i]));
    }
    // Filled only once texts is complete, because adding to texts can move its strings and leave
    // earlier pointers dangling.
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        // An empty argument works too: its first character is the terminator.
        pointers.push_back(&text[0]);
    }
    // Follows the convention that argv[argc] is null; argc does not count it.
    pointers.push_back(nullptr);
    return runOnWindows(argc, pointers.data());
}
#else
int main(int argc, char** argv)
{
    return runCatching(argc, argv);
}
#endif

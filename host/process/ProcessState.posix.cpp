// The POSIX half of the process-state watch: the thread's own locale, the
// current folder, the environment, the handlers of the signals a crash or
// mphost's reaper depends on, the thread's signal mask, and (deep) its
// scheduling.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <map>
#include <string>
#include <vector>

#include "ProcessStateProbes.h"

// The C library's own pointer to the environment. Reading it gives the live array, and assigning
// it, as restoreEnvironment() does, replaces the environment that getenv() searches.
extern char** environ;

namespace mphost::state {

namespace {

// A string of the library's, read without trusting it: a string it put in
// the environment dangles once it is unloaded. False where it is not
// readable.
bool readString(const char* text, std::string& into)
{
    // Emptied first because the loop counts its limit on this size. After a false return it can
    // still hold the chunks read before the unreadable one.
    into.clear();
    // Each read stays within one page, so that it is read whole or not at
    // all: a page that cannot be read ends the string there.
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char chunk[256];
    // A string with no terminator in its first 64 KiB ends the loop. The text read so far is then
    // returned as readable, so a stray pointer costs a bounded number of reads.
    for (const char* at = text; into.size() < (size_t{64} << 10);) {
        // With pages of 4096 bytes and an address 3968 bytes into its page, 128 bytes are left, so
        // this chunk is 128 long and the next starts on the page boundary with the full 256.
        const size_t size = std::min<size_t>(sizeof(chunk), page - reinterpret_cast<uintptr_t>(at) % page);
        iovec local{chunk, size};
        iovec remote{const_cast<char*>(at), size};
        // The kernel copies from mphost's own memory here, so a bad address comes back as an error
        // or a short count, where reading through the pointer would raise SIGSEGV. Either result
        // counts as unreadable.
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
            return false;
        }
        const void* end = std::memchr(chunk, '\0', size);
        if (end != nullptr) {
            into.append(chunk, static_cast<const char*>(end) - chunk);
            return true;
        }
        into.append(chunk, size);
        at += size;
    }
    return true;
}

// ---- the thread's locale ----

locale_t savedThreadLocale = nullptr;

// ---- the current folder ----

std::string currentFolder()
{
    // A folder that no longer exists, or whose path and terminator need more than 4096 bytes,
    // makes getcwd() fail and reads as an empty string.
    std::vector<char> buffer(4096);
    return getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
}
std::string savedFolder;

// ---- the environment ----

// The strings as they were, kept whole: every restore builds a new array
// of copies, since the C library changes the array it is given in place.
std::vector<std::string> savedEnvironment;

// A reading made of addresses alone: it is cheap enough to take after every call and never follows
// an entry to its string, which may be gone. With three variables and 8-byte pointers it is 8 + 3
// * 8 = 32 bytes.
std::string environmentPointers()
{
    // The address of the array goes first, so moving the same strings to another array is a change
    // as well.
    std::string bytes(reinterpret_cast<const char*>(&environ), sizeof(environ));
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        bytes.append(reinterpret_cast<const char*>(entry), sizeof(*entry));
    }
    return bytes;
}

// The new array has a new address, so environmentPointers() no longer gives the reading taken when
// armed. It works because compare() reads again after restoring and keeps that as the saved
// reading; otherwise the next call would be blamed for this restore.
void restoreEnvironment()
{
    // One slot more than there are strings, for the null pointer that ends the array and stops
    // every walk over environ.
    auto* entries = new char*[savedEnvironment.size() + 1];
    for (size_t i = 0; i < savedEnvironment.size(); ++i) {
        entries[i] = new char[savedEnvironment[i].size() + 1];
        std::memcpy(entries[i], savedEnvironment[i].c_str(), savedEnvironment[i].size() + 1);
    }
    entries[savedEnvironment.size()] = nullptr;
    // From here on the array and its strings belong to the environment: code in the process may
    // hold pointers that getenv() gave it into them.
    environ = entries;
}

// Splits each entry at its first '=', so "A=b=c" gives the name A and the value "b=c". An entry
// without '=' becomes a name with an empty value, and of two entries with one name the later
// stays.
std::map<std::string, std::string> variables(const std::vector<std::string>& entries)
{
    std::map<std::string, std::string> byName;
    for (const std::string& entry : entries) {
        const size_t equals = entry.find('=');
        byName[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
    }
    return byName;
}

// Both readings are ignored, since they hold only addresses. The words come from savedEnvironment
// and the live environ, so this has to run before restoreEnvironment(), as compare() does it.
std::string describeEnvironment(const std::string&, const std::string&)
{
    std::vector<std::string> now;
    bool unreadable = false;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text;
        if (readString(*entry, text)) {
            now.push_back(text);
        } else {
            unreadable = true;
        }
    }
    const auto before = variables(savedEnvironment);
    const auto after = variables(now);
    std::string changes;
    for (const auto& [name, value] : after) {
        const auto was = before.find(name);
        if (was == before.end()) {
            changes += (changes.empty() ? "" : ", ") + name + " set";
        } else if (was->second != value) {
            // Values are cut for the message: one of 75 bytes shows its first 60 and "...", one of
            // exactly 60 is shown whole.
            changes += (changes.empty() ? "" : ", ") + name + " changed (\"" + value.substr(0, 60) +
                       (value.size() > 60 ? "...\"" : "\"") + ")";
        }
    }
    for (const auto& entry : before) {
        // With an unreadable entry no variable is called removed: that entry may be the very one
        // missing from `after`, and its name cannot be known.
        if (after.count(entry.first) == 0 && !unreadable) {
            changes += (changes.empty() ? "" : ", ") + entry.first + " removed";
        }
    }
    if (unreadable) {
        changes += std::string(changes.empty() ? "" : ", ") +
                   "and it holds a string that is no longer readable (the library's, unloaded)";
    }
    // Reached when addresses differ but names and values do not, for example when a variable was
    // set and then set back to its old value, which leaves the text in a new string.
    if (changes.empty()) {
        changes = "the same variables, in a new array";
    }
    return changes + "; the host, and every process it starts, sees the library's environment";
}

// ---- signal handlers and mask ----

struct Watched {
    int number;
    const char* name;
    // Put in brackets after the change by describeHandlers(), so it must read as a consequence of
    // the handler being replaced.
    const char* why;
};
// SIGCHLD: an ignored one makes the children reap themselves, and the
// host's waits for them fail.
constexpr Watched watchedSignals[] = {
    {SIGSEGV, "SIGSEGV", "a crash of the host's is then the library's to handle"},
    {SIGBUS, "SIGBUS", "a crash of the host's is then the library's to handle"},
    {SIGFPE, "SIGFPE", "a crash of the host's is then the library's to handle"},
    {SIGILL, "SIGILL", "a crash of the host's is then the library's to handle"},
    {SIGABRT, "SIGABRT", "an abort of the host's is then the library's to handle"},
    {SIGPIPE, "SIGPIPE", "the host's writes to a closed pipe then end otherwise"},
    {SIGCHLD, "SIGCHLD", "the host's waits for the processes it starts then fail"},
};
// Runs parallel to watchedSignals, by index. The whole action is kept, so a restore also brings
// back the flags and the mask, which the reading does not contain in full.
struct sigaction savedActions[std::size(watchedSignals)];

// The two handler members may share storage, and SA_SIGINFO tells which one was set; only that one
// may be read.
const void* handlerOf(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<const void*>(action.sa_sigaction)
                                               : reinterpret_cast<const void*>(action.sa_handler);
}

// Writes one record per signal, in table order: the handler's address, then '1' or '0' for its
// form. describeHandlers() cuts the string by the same layout, so the two must change together.
std::string handlers()
{
    std::string bytes;
    for (const Watched& watched : watchedSignals) {
        struct sigaction action {};
        // A null new action makes this a pure query. If it failed, the zeroed action would read as
        // the default one.
        sigaction(watched.number, nullptr, &action);
        const void* handler = handlerOf(action);
        bytes.append(reinterpret_cast<const char*>(&handler), sizeof(handler));
        bytes.push_back((action.sa_flags & SA_SIGINFO) != 0 ? '1' : '0');
    }
    return bytes;
}

// SIG_DFL and SIG_IGN are marker values and not addresses of code, so they are sorted out before
// codeAt() looks for a file.
std::string handlerWords(const void* handler)
{
    if (handler == reinterpret_cast<const void*>(SIG_DFL)) {
        return "the default action";
    }
    if (handler == reinterpret_cast<const void*>(SIG_IGN)) {
        return "ignored";
    }
    return codeAt(handler);
}

std::string describeHandlers(const std::string& saved, const std::string& now)
{
    // With 8-byte pointers a record is 9 bytes, so SIGFPE, at index 2, starts at byte 18. Records
    // are therefore not aligned, and the addresses are copied out with memcpy below.
    const size_t each = sizeof(void*) + 1;
    std::string text;
    for (size_t i = 0; i < std::size(watchedSignals); ++i) {
        if (saved.compare(i * each, each, now, i * each, each) == 0) {
            continue;
        }
        const void* before = nullptr;
        const void* after = nullptr;
        std::memcpy(&before, saved.data() + i * each, sizeof(before));
        std::memcpy(&after, now.data() + i * each, sizeof(after));
        text += (text.empty() ? "" : "; ") + std::string(watchedSignals[i].name) + ": " + handlerWords(before) +
                " \u2192 " + handlerWords(after) + " (" + watchedSignals[i].why + ")";
    }
    return text;
}

sigset_t savedMask;

// One character per signal from 1 to 64, with signal n at position n - 1. A number that
// sigismember() rejects reads as '0'.
std::string blockedSignals()
{
    sigset_t mask;
    sigemptyset(&mask);
    // With a null set nothing is blocked and the first argument has no effect; the call only
    // fetches the mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int number = 1; number < 65; ++number) {
        blocked.push_back(sigismember(&mask, number) == 1 ? '1' : '0');
    }
    return blocked;
}

std::string describeMask(const std::string& saved, const std::string& now)
{
    std::string text;
    for (size_t i = 0; i < saved.size() && i < now.size(); ++i) {
        if (saved[i] != now[i]) {
            // Undoes the offset of blockedSignals(): a difference at position 12 is signal 13.
            const int number = static_cast<int>(i) + 1;
            const char* name = strsignal(number);
            text += (text.empty() ? "" : ", ") + std::string(now[i] == '1' ? "blocked " : "unblocked ") +
                    (name != nullptr ? name : std::to_string(number)) + " (" + std::to_string(number) + ")";
        }
    }
    return text + "; signals the host waits for, or that end it, then arrive otherwise";
}

// ---- scheduling ----

int savedPolicy = 0;
// Kept beside the policy because pthread_setschedparam() takes both, while scheduling() shows only
// the priority out of it.
sched_param savedParameters{};

std::string scheduling()
{
    int policy = 0;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
    return std::to_string(policy) + " " + std::to_string(parameters.sched_priority);
}

}  // namespace

// dladdr() finds the loaded file whose range holds the address, so the answer names a file and not
// the function. Only the part after the last slash is shown: "/usr/lib/libx.so" gives "a function
// of libx.so". The address itself is never read or called.
std::string codeAt(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
        const char* slash = std::strrchr(info.dli_fname, '/');
        return std::string("a function of ") + (slash != nullptr ? slash + 1 : info.dli_fname);
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%p, in no loaded file (its library was unloaded)", address);
    return text;
}

// Each entry pairs a save, which fills the variables above, with a read, whose text serves only
// for comparing and describing; restore works from the variables and never from the text. The
// order matters as well: when one call changes several items, compare() keeps the words of the
// first in the table.
std::vector<Probe> platformProbes()
{
    std::vector<Probe> probes = {
        {"the calling thread's own locale", Reading::EveryCall, [] { savedThreadLocale = uselocale(nullptr); },
         [] {
             // A null argument asks for the locale without setting one. The handle is compared as
             // a number, which would mean nothing in a message, so the description leaves it out.
             const auto now = reinterpret_cast<uintptr_t>(uselocale(nullptr));
             return std::to_string(now);
         },
         [] { uselocale(savedThreadLocale); },
         [](const std::string&, const std::string&) {
             return std::string("uselocale set a locale of the library's on the thread; the host's own code on it "
                                "then reads and prints by that locale");
         }},
        {"the current folder", Reading::WhenChanged, [] { savedFolder = currentFolder(); }, currentFolder,
         [] {
             // A failure is printed and the run goes on. compare() then takes the folder it is in
             // as the saved reading, so later calls are not blamed for it, while savedFolder still
             // names the folder to return to.
             if (chdir(savedFolder.c_str()) != 0) {
                 std::perror("mphost: cannot go back to the current folder");
             }
         },
         [](const std::string& saved, const std::string& now) {
             return "\"" + saved + "\" \u2192 \"" + now + "\"; the host's relative paths then name other files";
         }},
        {"the environment", Reading::EveryCall,
         [] {
             savedEnvironment.clear();
             for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
                 // Copies the text, since a pointer would not bring back a string that is later
                 // overwritten or freed.
                 savedEnvironment.emplace_back(*entry);
             }
         },
         environmentPointers, restoreEnvironment, describeEnvironment},
        {"the handlers of the signals a crash or a child raises", Reading::WhenChanged,
         [] {
             for (size_t i = 0; i < std::size(watchedSignals); ++i) {
                 sigaction(watchedSignals[i].number, nullptr, &savedActions[i]);
             }
         },
         handlers,
         [] {
             for (size_t i = 0; i < std::size(watchedSignals); ++i) {
                 sigaction(watchedSignals[i].number, &savedActions[i], nullptr);
             }
         },
         describeHandlers},
        {"the calling thread's signal mask", Reading::WhenChanged,
         [] { pthread_sigmask(SIG_BLOCK, nullptr, &savedMask); }, blockedSignals,
         [] { pthread_sigmask(SIG_SETMASK, &savedMask, nullptr); }, describeMask},
        {"the calling thread's scheduling", Reading::AtEnds,
         [] { pthread_getschedparam(pthread_self(), &savedPolicy, &savedParameters); }, scheduling,
         [] { pthread_setschedparam(pthread_self(), savedPolicy, &savedParameters); },
         [](const std::string& saved, const std::string& now) {
             return "policy and priority " + saved + " \u2192 " + now +
                    "; the host's thread then runs at the library's priority";
         }},
    };
    // Appended last, so a change to one of the items above is the one put into words when both
    // happen in a call.
    for (const Probe& probe : settingProbes()) {
        probes.push_back(probe);
    }
    return probes;
}

}  // namespace mphost::state

// The environment as a library can leave it. A variable it puts is gone
// after its call, and one it changes is as before, in the C runtime's copy
// and the system's alike. And
// natively: a variable whose string lies in the library's own memory, at the
// very end of what is readable there, is read whole, one that runs into
// memory that is not is called unreadable, and the environment is put back
// as it was, every variable; a signal handler it installs gives way to the
// host's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/process/ProcessState.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

extern char** environ;
#endif

namespace {

TEST(ProcessStateEnvironment, AVariableALibraryPutsIsGoneAfterItsCallAndOneItChangesIsAsBefore)
{
#if defined(_WIN32)
    _wputenv(L"MP_CHANGED_BY_A_LIBRARY=before");
    mphost::state::arm();
    _wputenv(L"MP_PUT_BY_A_LIBRARY=1");
    _wputenv(L"MP_CHANGED_BY_A_LIBRARY=after");
#else
    setenv("MP_CHANGED_BY_A_LIBRARY", "before", 1);
    mphost::state::arm();
    setenv("MP_PUT_BY_A_LIBRARY", "1", 1);
    setenv("MP_CHANGED_BY_A_LIBRARY", "after", 1);
#endif
    mphost::state::afterCall("a test's call");
    const std::string change = mphost::state::takeChange();
    EXPECT_NE(change.find("MP_PUT_BY_A_LIBRARY set"), std::string::npos) << change;
    EXPECT_EQ(std::getenv("MP_PUT_BY_A_LIBRARY"), nullptr);
    ASSERT_NE(std::getenv("MP_CHANGED_BY_A_LIBRARY"), nullptr);
    EXPECT_STREQ(std::getenv("MP_CHANGED_BY_A_LIBRARY"), "before");
#if defined(_WIN32)
    EXPECT_EQ(_wgetenv(L"MP_PUT_BY_A_LIBRARY"), nullptr);
    EXPECT_EQ(GetEnvironmentVariableW(L"MP_PUT_BY_A_LIBRARY", nullptr, 0), 0u);
    ASSERT_NE(_wgetenv(L"MP_CHANGED_BY_A_LIBRARY"), nullptr);
    EXPECT_EQ(std::wstring(_wgetenv(L"MP_CHANGED_BY_A_LIBRARY")), L"before");
    wchar_t system[16] = {};
    GetEnvironmentVariableW(L"MP_CHANGED_BY_A_LIBRARY", system, 16);
    EXPECT_EQ(std::wstring(system), L"before");
#endif
}

#if !defined(_WIN32)

std::vector<std::string> variables()
{
    std::vector<std::string> now;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        now.emplace_back(*entry);
    }
    return now;
}

TEST(ProcessStateEnvironment, ReadsAStringAtTheEndOfItsMappingAndPutsBackEveryVariable)
{
    setenv("MP_FIRST_OF_ALL", "kept", 1);
    const std::vector<std::string> before = variables();
    mphost::state::arm();

    // Two readable pages, each followed by one that is not: a string that
    // ends right at the first's end, and one that runs into the second's.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* pages = static_cast<char*>(mapped);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(pages + 3 * page, page, PROT_NONE), 0);
    const char ended[] = "MP_AT_PAGE_END=1";
    char* endedAt = pages + page - sizeof(ended);
    std::memcpy(endedAt, ended, sizeof(ended));
    const char unended[] = {'M', 'P', '_', 'U', 'N', 'E', 'N', 'D', 'E', 'D', '=', '1'};
    char* unendedAt = pages + 3 * page - sizeof(unended);
    std::memcpy(unendedAt, unended, sizeof(unended));

    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.push_back(*entry);
    }
    entries.push_back(endedAt);
    entries.push_back(unendedAt);
    entries.push_back(nullptr);
    environ = entries.data();
    mphost::state::afterCall("a test's call");

    const std::string change = mphost::state::takeChange();
    EXPECT_NE(change.find("the environment in a test's call: MP_AT_PAGE_END set, and it holds a string that is no "
                          "longer readable (the library's, unloaded);"),
              std::string::npos)
        << change;
    EXPECT_EQ(variables(), before);
    munmap(mapped, 4 * page);
}

void hostsPipeHandler(int)
{}

// A handler a library installs gives way to the host's own, not to the
// default.
TEST(ProcessStateSignals, AHandlerALibraryInstallsGivesWayToTheHostsOwn)
{
    struct sigaction own {};
    own.sa_handler = hostsPipeHandler;
    ASSERT_EQ(sigaction(SIGPIPE, &own, nullptr), 0);
    mphost::state::arm();
    signal(SIGPIPE, SIG_IGN);
    mphost::state::afterCall("a test's call");
    mphost::state::checkpoint("the calls of a test");
    const std::string change = mphost::state::takeChange();
    EXPECT_NE(change.find("SIGPIPE"), std::string::npos) << change;
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, hostsPipeHandler);
}
#endif

}  // namespace

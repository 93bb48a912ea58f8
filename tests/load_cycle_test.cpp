// The library loaded, used with every module, and unloaded again and again
// in one process: it must really unload, and memory must not grow.
#include <gtest/gtest.h>

#include "LibraryFixture.h"

#if defined(_WIN32)
constexpr int loadCycles = 100;
#else
constexpr int loadCycles = 1000;
#endif

namespace {

void useEveryModule(const mphost::MpLibrary& library)
{
    mp::IMpFactory* factory = library.factory();
    mphost::RecordingPinHost host;
    {
        mphost::ModuleObject memory(factory, u"My OLK TxMemory", &host);
        memory.deliverText(1, std::u16string(100, u'm'));
        memory.deliverBool(2, true);
        memory.announce(2);
        mphost::ModuleObject memory2(factory, u"My OLK TxMemory2", &host);
        memory2.deliverText(10, std::u16string(100, u'n'));
        memory2.deliverBool(5, true);
        memory2.announce(5);
        mphost::ModuleObject copy(factory, u"My OLK Modulator Copy", &host);
        copy.deliverText(2, std::u16string(100, u'c'));
        copy.setInt(3, 7);
        copy.setInt(7, 5);
        copy.setInt(7, 10);
    }
    ASSERT_EQ(host.transmissions.size(), 6u);
}

}  // namespace

TEST(LoadCycles, LibraryUnloadsAndMemoryDoesNotGrow)
{
    const std::string path = mphost::besideExecutable(MP_MODULES_LIBRARY);
    size_t residentAfterWarmUp = 0;
    const int warmUp = loadCycles / 10;
    for (int cycle = 0; cycle < loadCycles; ++cycle) {
        {
            mphost::MpLibrary library(path);
            ASSERT_TRUE(mphost::libraryIsLoaded(path));
            useEveryModule(library);
        }
        ASSERT_FALSE(mphost::libraryIsLoaded(path)) << "still mapped after unloading, cycle " << cycle;
        if (cycle + 1 == warmUp) {
            residentAfterWarmUp = mphost::residentBytes();
        }
    }
    const size_t residentAtEnd = mphost::residentBytes();
    ASSERT_GT(residentAfterWarmUp, 0u);
    [[maybe_unused]] const double growth =
        static_cast<double>(residentAtEnd) - static_cast<double>(residentAfterWarmUp);
    std::printf("%d load/unload cycles; resident memory after %d cycles %zu KiB, at the end %zu KiB\n", loadCycles,
                warmUp, residentAfterWarmUp / 1024, residentAtEnd / 1024);
    // Growth in whole pages per cycle shows here. Under AddressSanitizer freed
    // memory is held back on purpose, so there LeakSanitizer is what reports
    // every block left behind instead.
#if defined(__SANITIZE_ADDRESS__)
    std::printf("resident memory is not compared under AddressSanitizer\n");
#else
    EXPECT_LT(growth, 512.0 * 1024.0) << "resident memory grew by " << growth / 1024 << " KiB";
#endif
}

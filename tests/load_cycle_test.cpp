// The library loaded, used with every module, and unloaded again and again
// in one process: it must really unload, and memory must not grow.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "LibraryFixture.h"

#if defined(_WIN32)
constexpr int loadCycles = 100;
#else
constexpr int loadCycles = 1000;
#endif

namespace {

// Creates every module, gives each pin a value of its kind and announces
// every pin, then releases them all.
void useEveryModule(const mphost::MpLibrary& library)
{
    mp::IMpFactory* factory = library.factory();
    mphost::RecordingPinHost host;
    mphost::Random random(7);
    std::vector<std::unique_ptr<mphost::ModuleObject>> objects;
    for (const mphost::ModuleInfo& module : shippedDescription().modules) {
        objects.push_back(std::make_unique<mphost::ModuleObject>(factory, mphost::utf8ToUtf16(module.id), &host));
        for (const mphost::PinInfo& pin : module.pins) {
            const mphost::Bytes value = pin.kind == mphost::PinKind::Text ? mphost::textBytes(std::u16string(100, u'm'))
                                                                          : mphost::kindInfo(pin.kind).random(random);
            ASSERT_EQ(objects.back()->deliverBytes(pin.number, value), mp::MP_RESULT_OK);
        }
        for (const mphost::PinInfo& pin : module.pins) {
            ASSERT_EQ(objects.back()->announce(pin.number), mp::MP_RESULT_OK);
        }
    }
    objects.clear();
    ASSERT_EQ(host.addRefCalls + host.releaseCalls, 0);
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
    // every block left behind instead; ThreadSanitizer's shadow memory grows
    // with every mapping.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::printf("resident memory is not compared under a sanitizer\n");
#else
    EXPECT_LT(growth, 512.0 * 1024.0) << "resident memory grew by " << growth / 1024 << " KiB";
#endif
}

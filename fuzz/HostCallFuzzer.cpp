// Host calls of every kind against objects of all three modules: nothing may
// crash, leak, let an exception out or answer anything but a result code.
#include "HostCallDriver.h"

namespace {

struct ResultCodesOnly {
    void onCreate(int, const std::u16string&) {}
    void onDestroyed(int) {}
    void onDeliver(int, int32_t, int32_t, const void*, int32_t, const std::vector<mphost::Transmission>& sent)
    {
        if (!sent.empty()) {
            fuzzing::failure("a delivery transmitted");
        }
    }
    void onAnnounce(int, int32_t, int32_t, const std::vector<mphost::Transmission>&) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResultCodesOnly checker;
    fuzzing::runHostCalls(data, size, checker);
    return 0;
}

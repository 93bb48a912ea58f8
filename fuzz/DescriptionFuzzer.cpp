// mphost's description reader on any text: it answers a description or an
// error that names the file and the place, and nothing else.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/format/PinDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const mphost::LibraryDescription description = mphost::parseDescription("fuzz.json", text);
        for (const mphost::ModuleInfo& module : description.modules) {
            for (const mphost::PinInfo& pin : module.pins) {
                if (module.findPin(pin.number) != &pin || pin.name.empty()) {
                    std::abort();  // numbers and names are unique and present
                }
            }
        }
    } catch (const mphost::DescriptionError& error) {
        const std::string what = error.what();
        if (what.rfind("fuzz.json: ", 0) != 0) {
            std::fprintf(stderr, "an error without its place: %s\n", what.c_str());
            std::abort();
        }
    }
    return 0;
}

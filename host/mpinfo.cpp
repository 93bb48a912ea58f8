// mpinfo LIBRARY: loads a module library and prints what its factory reports.
#include <cstdio>
#include <string>

#include "MpTestHost.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mpinfo LIBRARY\n  Loads a module library and prints its build information.\n");
        return 2;
    }
    try {
        mphost::MpLibrary library(argv[1]);
        mp::IMpFactory* factory = library.factory();
        int32_t version = 0;
        // Zeroed beforehand, so a call that writes nothing leaves an empty text for the loop
        // below.
        mp::MpChar buffer[128] = {};
        const int32_t result = factory->getBuildInformation(&version, 128, buffer);
        std::string text;
        for (const mp::MpChar* c = buffer; *c != 0; ++c) {
            // Units from 80 hex up become '?', which keeps the printed text plain ASCII.
            text.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
        }
        std::printf("library  %s\nversion  %d\nbuild    %s\nresult   %d\n", argv[1], static_cast<int>(version),
                    text.c_str(), static_cast<int>(result));
        // The report is printed whatever the result was; only the exit status tells them apart,
        // with 2 left for wrong usage.
        return result == mp::MP_RESULT_OK ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mpinfo: %s\n", error.what());
        return 1;
    }
}

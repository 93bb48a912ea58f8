// mphost's session parser on any text: it answers a script or an error that
// names its place (FILE:LINE:COLUMN), and nothing else.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/format/PinDescription.h"
#include "host/session/Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const mphost::LibraryDescription description = mphost::loadDescription(MP_PIN_DESCRIPTION_FILE);
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const mphost::Script script = mphost::parseScript("fuzz.mps", text, description);
        for (const mphost::Statement& statement : script.statements) {
            if (statement.line < 1) {
                std::abort();
            }
        }
    } catch (const mphost::ScriptError& error) {
        const std::string what = error.what();
        // fuzz.mps:LINE:COLUMN: ...
        if (what.rfind("fuzz.mps:", 0) != 0 || what.find(": ", 9) == std::string::npos) {
            std::fprintf(stderr, "an error without its place: %s\n", what.c_str());
            std::abort();
        }
    }
    return 0;
}

// The pin description shipped beside the library against the modules' real
// pin tables, so that the two cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "frame/MpFactory.h"
#include "frame/MpGuiBase.h"
#include "frame/MpGuiPin.h"
#include "host/calls/MpTestHost.h"
#include "host/format/PinDescription.h"

namespace {

mphost::LibraryDescription shippedDescription()
{
    return mphost::loadDescription(mphost::besideExecutable(MP_PIN_DESCRIPTION));
}

}  // namespace

// Comparing the two sets fails in both directions: for a registered module without a description
// and for a described one that is not registered. Registered names are UTF-16 and are converted so
// that both sides compare as UTF-8.
TEST(PinDescription, NamesEveryRegisteredModuleAndNoOther)
{
    const mphost::LibraryDescription description = shippedDescription();
    std::set<std::string> described;
    for (const mphost::ModuleInfo& module : description.modules) {
        described.insert(module.id);
    }
    std::set<std::string> registered;
    for (const auto& entry : getFactory().registrationTable()) {
        registered.insert(mphost::utf16ToUtf8(entry.first));
    }
    EXPECT_EQ(described, registered);
}

TEST(PinDescription, MatchesEachModulesPinTable)
{
    const mphost::LibraryDescription description = shippedDescription();
    for (const mphost::ModuleInfo& module : description.modules) {
        SCOPED_TRACE(module.id);
        // A new host for each module, declared before the object is created, so it is still alive
        // when the object is released at the end of the pass.
        mphost::RecordingPinHost host;
        void* out = nullptr;
        ASSERT_EQ(
            getFactory().createModuleInstance(mphost::utf8ToUtf16(module.id).c_str(), mp::MP_KIND_GUI, &host, &out),
            mp::MP_RESULT_OK);
        // A void pointer has to be cast back to the interface type it was made from, here
        // IMpUnknown, before going down to the class. Casting straight to MpGuiBase would skip any
        // pointer adjustment between the base classes.
        auto* base = static_cast<MpGuiBase*>(static_cast<mp::IMpUserInterface*>(static_cast<mp::IMpUnknown*>(out)));
        const auto& entries = base->pinEntries();
        // With equal counts, and every real pin found by its number below, the description can
        // hold no extra pin, since the loader refuses a number described twice.
        ASSERT_EQ(entries.size(), module.pins.size());
        for (const auto& entry : entries) {
            const mphost::PinInfo* pin = module.findPin(entry.first);
            ASSERT_NE(pin, nullptr) << "pin " << entry.first << " is not described";
            EXPECT_EQ(mphost::kindInfo(pin->kind).datatype, entry.second->datatype()) << "pin " << entry.first;
        }
        base->release();
    }
}

TEST(PinDescription, BrokenFilesAreReportedWithTheirPlace)
{
    struct Case {
        const char* content;
        const char* reported;
    };
    // Each content is paired with a part of the message it must cause. The last one has two
    // mistakes, a number given as a string and the direction "up"; the report is expected to name
    // the number.
    const Case cases[] = {
        {"{\"modules\": [", "not valid JSON"},
        {"80000000000000000000000E00004239126992001171457", "not valid JSON"},  // too large for any number
        {"{\"modulez\": []}", "top level: missing \"modules\""},
        {R"({"modules": [{"id": "A", "pins": [{"number": 1, "name": "x", "kind": "string", "direction": "read"}]}]})",
         "modules[0].pins[0]: unknown kind \"string\""},
        {R"({"modules": [{"id": "A", "pins": [{"number": 1, "name": "x", "kind": "int", "direction": "read"},
                                               {"number": 1, "name": "y", "kind": "int", "direction": "read"}]}]})",
         "modules[0].pins[1]: pin 1 is described twice"},
        {R"({"modules": [{"id": "A", "pins": [{"number": "1", "name": "x", "kind": "int", "direction": "up"}]}]})",
         "modules[0].pins[0]: \"number\" has the wrong type"},
    };
    const std::string path = mphost::besideExecutable("broken-description.json");
    for (const Case& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before loadDescription opens it. Opening it again for the next case discards
        // the previous content.
        std::ofstream(path, std::ios::binary) << c.content;
        try {
            mphost::loadDescription(path);
            ADD_FAILURE() << "accepted " << c.content;
        } catch (const mphost::DescriptionError& error) {
            // The message must carry both the place inside the document and the name of the file,
            // so that a reader can find the mistake from the text alone.
            EXPECT_NE(std::string(error.what()).find(c.reported), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("broken-description.json"), std::string::npos);
        }
    }
    EXPECT_THROW(mphost::loadDescription(mphost::besideExecutable("no such file.json")), mphost::DescriptionError);
}

// The library against the executable models of its modules: every answer and
// every transmission (pin, bytes, order) must agree. Modules without a model
// are driven all the same and checked by the driver's own rules.
#include <map>
#include <memory>

#include "HostCallDriver.h"
#include "host/format/ModuleModels.h"

namespace {

using Sent = std::vector<mphost::Transmission>;

const mphost::LibraryDescription& description()
{
    // Loaded once, on first use, and never freed before exit, so the module entries handed to the
    // models stay valid from one input to the next.
    static const mphost::LibraryDescription described = mphost::loadDescription(MP_PIN_DESCRIPTION_FILE);
    return described;
}

struct ModelChecker {
    // Keyed by slot. A null entry stands for a module without a model; an entry exists from
    // onCreate to onDestroyed, so at() finds one for every call in between.
    std::map<int, std::unique_ptr<mphost::ModuleModel>> models;

    void onCreate(int slot, const std::u16string& id)
    {
        const mphost::ModuleInfo* module = description().findModule(mphost::utf16ToUtf8(id));
        models[slot] = module != nullptr ? mphost::ModuleModel::forModule(*module) : nullptr;
    }
    void onDestroyed(int slot) { models.erase(slot); }

    void onDeliver(int slot, int32_t pinId, int32_t size, const void* data, int32_t result, const Sent& sent)
    {
        mphost::ModuleModel* model = models.at(slot).get();
        if (model == nullptr) {
            return;
        }
        // The model gets the same calls in the same order as the library, refused ones included,
        // and has to give the same answer.
        const int32_t expected = model->deliver(pinId, size, data);
        if (result != expected) {
            fuzzing::failure("delivering " + std::to_string(size) + " bytes to pin " + std::to_string(pinId) +
                             " answered " + std::to_string(result) + ", the model " + std::to_string(expected));
        }
        // A delivery may transmit nothing, so the expected list is empty.
        compare(pinId, Sent{}, sent);
    }

    void onAnnounce(int slot, int32_t pinId, int32_t result, const Sent& sent)
    {
        mphost::ModuleModel* model = models.at(slot).get();
        if (model == nullptr) {
            return;
        }
        Sent expected;
        const int32_t expectedResult = model->announce(pinId, expected);
        if (result != expectedResult) {
            fuzzing::failure("announcing pin " + std::to_string(pinId) + " answered " + std::to_string(result));
        }
        compare(pinId, expected, sent);
    }

    // Runs to the longer of the two lists, so a missing or an extra transmission is found too:
    // with two expected and three sent, index 2 reports "nothing" against the third. The first
    // difference ends the run.
    static void compare(int32_t pinId, const Sent& expected, const Sent& sent)
    {
        for (size_t i = 0; i < std::max(expected.size(), sent.size()); ++i) {
            if (i < expected.size() && i < sent.size() && expected[i] == sent[i]) {
                continue;
            }
            const std::string want = i < expected.size() ? mphost::describe(expected[i]) : "nothing";
            const std::string came = i < sent.size() ? mphost::describe(sent[i]) : "nothing";
            fuzzing::failure("after a call on pin " + std::to_string(pinId) + ", transmission " + std::to_string(i) +
                             ": the model sent " + want + ", the library " + came);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A new checker for each input: no model carries state over from the one before.
    ModelChecker checker;
    fuzzing::runHostCalls(data, size, checker);
    return 0;
}

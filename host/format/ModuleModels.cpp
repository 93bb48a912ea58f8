/*
 * Simulates three modules, each as a map of pin values and one rule function. forModule looks up
 * the pins a rule needs by name, once, and builds the rule as a closure over their numbers. After
 * that valueFor proposes bytes, deliver stores them and announce runs the rule on what is stored.
 * A delivery alone transmits nothing, so a change has to be delivered first and announced second.
 * Rules change pins through assign, which records a transmission only when the new value differs
 * from the held one.
 */
#include "ModuleModels.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mphost {

namespace {

// The number the description gives the pin a rule needs, by its name.
int32_t pinNamed(const ModuleInfo& module, const char* name)
{
    const PinInfo* pin = module.findPin(std::string(name));
    if (pin == nullptr) {
        throw std::runtime_error("the description of \"" + module.id + "\" names no pin \"" + name + "\"");
    }
    return pin->number;
}

// The selector values of a text memory: one for each stored text.
const std::vector<int32_t> memorySlots = {0, 1, 2, 3};

// A text memory: a store trigger holding 1 copies the source into the stored
// text the selector picks (one of memorySlots); a recall trigger holding 1
// copies it back into the target.
ModuleModel::Rule textMemory(const ModuleInfo& module, const char* source, const char* target)
{
    const int32_t sourcePin = pinNamed(module, source);
    const int32_t targetPin = pinNamed(module, target);
    const int32_t storeTrigger = pinNamed(module, "storeTrigger");
    const int32_t recallTrigger = pinNamed(module, "recallTrigger");
    const int32_t selectorPin = pinNamed(module, "selector");
    std::vector<int32_t> stored;
    stored.reserve(memorySlots.size());
    for (int32_t slot : memorySlots) {
        stored.push_back(pinNamed(module, ("storedText" + std::to_string(slot)).c_str()));
    }
    return [=](ModuleModel& model, int32_t pinId, std::vector<Transmission>& sent) {
        const int32_t selector = model.integer(selectorPin);
        // The test looks at the two ends only and the index below is a plain difference, so
        // memorySlots has to stay ascending without gaps. A selector of 2 picks stored[2]; 4 or -1
        // ends the rule with nothing sent.
        if (selector < memorySlots.front() || selector > memorySlots.back()) {
            return;
        }
        const int32_t picked = stored[static_cast<size_t>(selector - memorySlots.front())];
        // The announced pin and its held value both count, so announcing the selector copies
        // nothing. The value must be the single byte 1: a Bool pin given the four bytes of 256
        // passes, as receiving turns them into 1, but a lone byte 2 does not. The trigger keeps
        // its 1, so announcing it again runs the copy again.
        if (pinId == storeTrigger && model.value(storeTrigger) == Bytes{1}) {
            model.assign(picked, model.value(sourcePin), sent);
        } else if (pinId == recallTrigger && model.value(recallTrigger) == Bytes{1}) {
            model.assign(targetPin, model.value(picked), sent);
        }
    };
}

// The copy module: on its command pin, 5 copies the live values into the
// held ones and clears the flag, 10 pastes them back and sets it, 0 clears it.
ModuleModel::Rule copyModule(const ModuleInfo& module)
{
    const int32_t command = pinNamed(module, "command");
    const int32_t copySource = pinNamed(module, "copySource");
    const int32_t pasteTarget = pinNamed(module, "pasteTarget");
    const int32_t heldText = pinNamed(module, "heldText");
    const int32_t flag = pinNamed(module, "pastedFlag");
    const int32_t live[] = {pinNamed(module, "liveValue0"), pinNamed(module, "liveValue1"),
                            pinNamed(module, "liveValue2"), pinNamed(module, "liveValue3")};
    const int32_t held[] = {pinNamed(module, "heldValue0"), pinNamed(module, "heldValue1"),
                            pinNamed(module, "heldValue2"), pinNamed(module, "heldValue3")};
    return [=](ModuleModel& model, int32_t pinId, std::vector<Transmission>& sent) {
        if (pinId != command) {
            return;
        }
        const int32_t value = model.integer(command);
        if (value == 5) {
            // The order of the assign calls is the order of the transmissions: the text, the four
            // values, then the flag. Equal values are left out, so a second 5 with nothing changed
            // in between sends nothing.
            model.assign(heldText, model.value(copySource), sent);
            for (int i = 0; i < 4; ++i) {
                model.assign(held[i], model.value(live[i]), sent);
            }
            model.assign(flag, {0}, sent);
        } else if (value == 10) {
            model.assign(pasteTarget, model.value(heldText), sent);
            for (int i = 0; i < 4; ++i) {
                model.assign(live[i], model.value(held[i]), sent);
            }
            model.assign(flag, {1}, sent);
        } else if (value == 0) {
            model.assign(flag, {0}, sent);
        }
    };
}

}  // namespace

// Both text memories share one rule; the first stores from and recalls into the same pin, the
// second uses two. The map of values passed last only steers valueFor and does not limit what a
// rule accepts.
std::unique_ptr<ModuleModel> ModuleModel::forModule(const ModuleInfo& module)
{
    // Written from the modules' rules, not from their code: pins by the
    // names of the description, values as the rules give them.
    if (module.id == "My OLK TxMemory") {
        return std::make_unique<ModuleModel>(module, textMemory(module, "liveText", "liveText"),
                                             std::map<std::string, std::vector<int32_t>>{{"selector", memorySlots}});
    }
    if (module.id == "My OLK TxMemory2") {
        return std::make_unique<ModuleModel>(module, textMemory(module, "storeSource", "recallTarget"),
                                             std::map<std::string, std::vector<int32_t>>{{"selector", memorySlots}});
    }
    if (module.id == "My OLK Modulator Copy") {
        return std::make_unique<ModuleModel>(module, copyModule(module),
                                             std::map<std::string, std::vector<int32_t>>{{"command", {0, 5, 10}}});
    }
    return nullptr;
}

// The ids are those forModule tests; one added there has to be added here as well, or the two
// disagree.
bool ModuleModel::knows(const std::string& id)
{
    return id == "My OLK TxMemory" || id == "My OLK TxMemory2" || id == "My OLK Modulator Copy";
}

ModuleModel::ModuleModel(const ModuleInfo& module, Rule rule,
                         const std::map<std::string, std::vector<int32_t>>& meaningfulByName)
    : rule(std::move(rule))
{
    for (const PinInfo& pin : module.pins) {
        // Both maps get the same keys here and no others later, which lets deliver check kinds and
        // then index values without creating an entry.
        kinds[pin.number] = pin.kind;
        values[pin.number] = kindInfo(pin.kind).startingValue();
    }
    for (const auto& [name, numbers] : meaningfulByName) {
        meaningful[pinNamed(module, name.c_str())] = numbers;
    }
}

Bytes ModuleModel::valueFor(int32_t pinId, Random& random) const
{
    const auto kind = kinds.find(pinId);
    const auto special = meaningful.find(pinId);
    // Random words would seldom hit a command such as 10, so the listed values get the first draw.
    // When it fails, the pin is treated like any other of its kind.
    if (special != meaningful.end() && random.chance(70)) {
        return intBytes(special->second[random.below(static_cast<uint32_t>(special->second.size()))]);
    }
    if (kind != kinds.end() && kind->second == PinKind::Bool && random.chance(60)) {
        return {static_cast<uint8_t>(random.below(2))};
    }
    return kindInfo(kind != kinds.end() ? kind->second : PinKind::Int).random(random);
}

int32_t ModuleModel::deliver(int32_t pinId, int32_t size, const void* data)
{
    const auto kind = kinds.find(pinId);
    // Null data is accepted with size 0, which empties a text. The result of receive is dropped: a
    // size without a meaning for the kind keeps the value and is still answered with OK.
    if (kind == kinds.end() || size < 0 || (size > 0 && data == nullptr)) {
        return mp::MP_RESULT_FAIL;
    }
    kindInfo(kind->second).receive(values[pinId], size, static_cast<const uint8_t*>(data));
    return mp::MP_RESULT_OK;
}

int32_t ModuleModel::announce(int32_t pinId, std::vector<Transmission>& sent)
{
    if (kinds.count(pinId) == 0) {
        return mp::MP_RESULT_FAIL;
    }
    rule(*this, pinId, sent);
    return mp::MP_RESULT_OK;
}

int32_t ModuleModel::integer(int32_t pinId) const
{
    // Starting from 0 lets a shorter value fill the low bytes on a little-endian machine, so a
    // Bool {1} reads as 1. Of a longer value the first four bytes count.
    int32_t number = 0;
    const Bytes& raw = values.at(pinId);
    std::memcpy(&number, raw.data(), raw.size() < 4 ? raw.size() : 4);
    return number;
}

void ModuleModel::assign(int32_t pinId, const Bytes& value, std::vector<Transmission>& sent)
{
    Bytes& held = values.at(pinId);
    if (held != value) {
        held = value;
        sent.push_back(Transmission{pinId, value, 0});
    }
}

}  // namespace mphost

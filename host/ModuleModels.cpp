/*
 * Models what a module should hold and transmit, so that each supported module is reduced to a
 * table of raw pin values and one rule. A delivery stores a value without any reaction; a later
 * announcement runs the rule, which reads the stored values and writes through assign. Because of
 * that split, a pin must be delivered before it is announced, or the rule sees the previous value.
 * The transmissions a rule causes are appended to the caller's list in the order of its
 * assignments.
 */
#include "ModuleModels.h"

#include <cstring>

#include "../modules/OlkCopyGui.h"
#include "../modules/OlkTxmemory2Gui.h"
#include "../modules/OlkTxmemoryGui.h"

namespace mphost {

namespace {

// A text memory: a store trigger holding 1 copies the source into the stored
// text the selector picks (0 to 3); a recall trigger holding 1 copies it back
// into the target.
template <class Module>
ModuleModel::Rule textMemory(int32_t source, int32_t target)
{
    using P = typename Module::PinNumber;
    return [source, target](ModuleModel& model, int32_t pinId, std::vector<Transmission>& sent) {
        // The selector is added to the number of the first stored text, so 2 picks storedText0 +
        // 2. A value outside 0 to 3 would address some other pin, hence the early return.
        const int32_t selector = model.integer(P::selector);
        if (selector < 0 || selector > 3) {
            return;
        }
        const int32_t stored = P::storedText0 + selector;
        // The whole raw value is compared, so a trigger holding 0, or 1 in a four-byte form, does
        // nothing.
        if (pinId == P::storeTrigger && model.value(P::storeTrigger) == Bytes{1}) {
            model.assign(stored, model.value(source), sent);
        } else if (pinId == P::recallTrigger && model.value(P::recallTrigger) == Bytes{1}) {
            model.assign(target, model.value(stored), sent);
        }
    };
}

// The copy module: on its command pin, 5 copies the live values into the
// held ones and clears the flag, 10 pastes them back and sets it, 0 clears it.
void copyModule(ModuleModel& model, int32_t pinId, std::vector<Transmission>& sent)
{
    using P = OlkCopyGui::PinNumber;
    using C = OlkCopyGui::Command;
    if (pinId != P::command) {
        return;
    }
    const int32_t command = model.integer(P::command);
    if (command == C::copy) {
        model.assign(P::heldText, model.value(P::copySource), sent);
        for (int32_t i = 0; i < 4; ++i) {
            model.assign(P::heldValue0 + i, model.value(P::liveValue0 + i), sent);
        }
        // The flag follows the values in both branches, which fixes its place as the last
        // transmission of a copy or paste.
        model.assign(P::pastedFlag, {0}, sent);
    } else if (command == C::paste) {
        model.assign(P::pasteTarget, model.value(P::heldText), sent);
        for (int32_t i = 0; i < 4; ++i) {
            model.assign(P::liveValue0 + i, model.value(P::heldValue0 + i), sent);
        }
        model.assign(P::pastedFlag, {1}, sent);
    } else if (command == C::flagReset) {
        model.assign(P::pastedFlag, {0}, sent);
    }
}

std::string utf8Of(const char16_t* id)
{
    return utf16ToUtf8(id);
}

}  // namespace

std::unique_ptr<ModuleModel> ModuleModel::forModule(const ModuleInfo& module)
{
    using M = OlkTxmemoryGui::PinNumber;
    using M2 = OlkTxmemory2Gui::PinNumber;
    if (module.id == utf8Of(OlkTxmemoryGui::uniqueId)) {
        return std::make_unique<ModuleModel>(module, textMemory<OlkTxmemoryGui>(M::liveText, M::liveText));
    }
    if (module.id == utf8Of(OlkTxmemory2Gui::uniqueId)) {
        return std::make_unique<ModuleModel>(module, textMemory<OlkTxmemory2Gui>(M2::storeSource, M2::recallTarget));
    }
    if (module.id == utf8Of(OlkCopyGui::uniqueId)) {
        return std::make_unique<ModuleModel>(module, copyModule);
    }
    return nullptr;
}

ModuleModel::ModuleModel(const ModuleInfo& module, Rule rule) : rule(std::move(rule))
{
    // Each described pin gets an entry here, because integer and assign look values up with at(),
    // which throws for an absent pin. A rule can therefore use just the pins its module's
    // description lists.
    for (const PinInfo& pin : module.pins) {
        kinds[pin.number] = pin.kind;
        values[pin.number] = kindInfo(pin.kind).startingValue();
    }
}

int32_t ModuleModel::deliver(int32_t pinId, int32_t size, const void* data)
{
    const auto kind = kinds.find(pinId);
    // Null data is accepted with size 0, which delivers an empty value.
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
    int32_t number = 0;
    const Bytes& raw = values.at(pinId);
    // Copies at most four bytes over a zeroed number, so an empty value reads as 0 and a longer
    // one is cut.
    std::memcpy(&number, raw.data(), raw.size() < 4 ? raw.size() : 4);
    return number;
}

void ModuleModel::assign(int32_t pinId, const Bytes& value, std::vector<Transmission>& sent)
{
    Bytes& held = values.at(pinId);
    // An unchanged value is not transmitted: a second paste of the same held values adds nothing
    // to sent.
    if (held != value) {
        held = value;
        sent.push_back(Transmission{pinId, value, 0});
    }
}

}  // namespace mphost

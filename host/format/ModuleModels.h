// Executable models of this library's own modules, written from their rules:
// what each holds, what a host call makes it transmit and in which order.
// The model fuzzer holds the library against them, and the validator holds
// any library that registers one of these ids against them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PinDescription.h"
#include "Values.h"

namespace mphost {

class ModuleModel {
public:
    // The model of the module with that id, its pins and kinds taken from
    // the description; null for a module this library does not define.
    // Throws when the description lacks a pin the module's rules name.
    static std::unique_ptr<ModuleModel> forModule(const ModuleInfo& module);
    // Whether there is a model for the id.
    static bool knows(const std::string& id);

    // The answer a delivery gets; the held value changes as the format says.
    // Deliveries whose meaning the format leaves open keep the value, as this
    // library does.
    int32_t deliver(int32_t pinId, int32_t size, const void* data);
    // The answer an announce gets; what the module transmits is appended.
    int32_t announce(int32_t pinId, std::vector<Transmission>& sent);

    using Rule = std::function<void(ModuleModel& model, int32_t pinId, std::vector<Transmission>& sent)>;

    // meaningfulByName: for pins named there, the values the rules act on.
    ModuleModel(const ModuleInfo& module, Rule rule,
                const std::map<std::string, std::vector<int32_t>>& meaningfulByName);

    // A value worth delivering to the pin: now and then one the rules act
    // on, or else one of the pin's kind.
    Bytes valueFor(int32_t pinId, Random& random) const;

    int32_t integer(int32_t pinId) const;
    const Bytes& value(int32_t pinId) const { return values.at(pinId); }
    // Stores and transmits a changed value, as a module's assign does.
    void assign(int32_t pinId, const Bytes& value, std::vector<Transmission>& sent);

private:
    std::map<int32_t, PinKind> kinds;
    std::map<int32_t, Bytes> values;
    std::map<int32_t, std::vector<int32_t>> meaningful;
    Rule rule;
};

}  // namespace mphost

// The library against a small executable model of each module, written from
// the pin tables and the handlers' rules: every answer and every transmission
// (pin, bytes, order) must agree.
#include <map>

#include "HostCallDriver.h"

namespace {

using fuzzing::Bytes;
using Sent = std::vector<mphost::Transmission>;

enum class Kind { Text, Bool, Float, Int };

// What one module object holds and does, in the model.
class ModelObject {
public:
    explicit ModelObject(int module) : module(module)
    {
        for (const auto& [pin, kind] : pinKinds()) {
            values[pin] = kind == Kind::Text ? Bytes{} : kind == Kind::Bool ? Bytes{0} : Bytes{0, 0, 0, 0};
        }
    }

    int32_t deliver(int32_t pinId, int32_t size, const void* data)
    {
        const auto kind = pinKinds().find(pinId);
        if (kind == pinKinds().end() || size < 0 || (size > 0 && data == nullptr)) {
            return mp::MP_RESULT_FAIL;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        Bytes& value = values[pinId];
        switch (kind->second) {
        case Kind::Text:
            value.assign(bytes, bytes + (size / 2) * 2);
            break;
        case Kind::Bool:
            if (size == 4) {
                value = {static_cast<uint8_t>((bytes[0] | bytes[1] | bytes[2] | bytes[3]) != 0 ? 1 : 0)};
            } else if (size > 0) {
                value = {bytes[0]};
            }
            break;
        case Kind::Int:
        case Kind::Float:
            if (size == 4) {
                value.assign(bytes, bytes + 4);
            }
            break;
        }
        return mp::MP_RESULT_OK;
    }

    int32_t announce(int32_t pinId, Sent& sent)
    {
        if (pinKinds().count(pinId) == 0) {
            return mp::MP_RESULT_FAIL;
        }
        if (module == 0 || module == 1) {
            // The text memories: (store trigger, source, recall trigger, target, selector).
            const int32_t storeTrigger = module == 0 ? 2 : 3;
            const int32_t source = module == 0 ? 1 : 2;
            const int32_t recallTrigger = module == 0 ? 4 : 5;
            const int32_t selectorPin = module == 0 ? 5 : 6;
            const int32_t selector = integer(selectorPin);
            const bool picks = selector >= 0 && selector <= 3;
            if (pinId == storeTrigger && values[storeTrigger] == Bytes{1} && picks) {
                assign(10 + selector, values[source], sent);
            } else if (pinId == recallTrigger && values[recallTrigger] == Bytes{1} && picks) {
                assign(1, values[10 + selector], sent);
            }
        } else if (pinId == 7) {
            const int32_t command = integer(7);
            if (command == 5) {
                assign(10, values[2], sent);
                for (int32_t i = 0; i < 4; ++i) {
                    assign(11 + i, values[3 + i], sent);
                }
                assign(8, {0}, sent);
            } else if (command == 10) {
                assign(1, values[10], sent);
                for (int32_t i = 0; i < 4; ++i) {
                    assign(3 + i, values[11 + i], sent);
                }
                assign(8, {1}, sent);
            } else if (command == 0) {
                assign(8, {0}, sent);
            }
        }
        return mp::MP_RESULT_OK;
    }

private:
    const std::map<int32_t, Kind>& pinKinds() const
    {
        using K = Kind;
        // clang-format off
        static const std::map<int32_t, Kind> tables[3] = {
            {{1, K::Text}, {2, K::Bool}, {3, K::Bool}, {4, K::Bool}, {5, K::Int},
             {10, K::Text}, {11, K::Text}, {12, K::Text}, {13, K::Text}},
            {{1, K::Text}, {2, K::Text}, {3, K::Bool}, {4, K::Bool}, {5, K::Bool}, {6, K::Int},
             {10, K::Text}, {11, K::Text}, {12, K::Text}, {13, K::Text}},
            {{1, K::Text}, {2, K::Text}, {3, K::Int}, {4, K::Int}, {5, K::Int}, {6, K::Int}, {7, K::Int},
             {8, K::Bool}, {9, K::Float}, {10, K::Text}, {11, K::Int}, {12, K::Int}, {13, K::Int}, {14, K::Int}},
        };
        // clang-format on
        return tables[module];
    }

    int32_t integer(int32_t pinId)
    {
        int32_t value = 0;
        std::memcpy(&value, values[pinId].data(), 4);
        return value;
    }

    void assign(int32_t pinId, const Bytes& value, Sent& sent)
    {
        if (values[pinId] != value) {
            values[pinId] = value;
            sent.push_back(mphost::Transmission{pinId, value, 0});
        }
    }

    int module;
    std::map<int32_t, Bytes> values;
};

struct ModelChecker {
    std::map<int, ModelObject> models;

    void onCreate(int slot, int module) { models.insert_or_assign(slot, ModelObject(module)); }
    void onDestroyed(int slot) { models.erase(slot); }

    void onDeliver(int slot, int32_t pinId, int32_t size, const void* data, int32_t result, const Sent& sent)
    {
        const int32_t expected = models.at(slot).deliver(pinId, size, data);
        if (result != expected) {
            fuzzing::failure("delivering " + std::to_string(size) + " bytes to pin " + std::to_string(pinId) +
                             " answered " + std::to_string(result) + ", the model " + std::to_string(expected));
        }
        compare(pinId, Sent{}, sent);
    }

    void onAnnounce(int slot, int32_t pinId, int32_t result, const Sent& sent)
    {
        Sent expected;
        const int32_t expectedResult = models.at(slot).announce(pinId, expected);
        if (result != expectedResult) {
            fuzzing::failure("announcing pin " + std::to_string(pinId) + " answered " + std::to_string(result));
        }
        compare(pinId, expected, sent);
    }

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
    ModelChecker checker;
    fuzzing::runHostCalls(data, size, checker);
    return 0;
}

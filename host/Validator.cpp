#include "Validator.h"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include "MpTestHost.h"

namespace mphost {

namespace {

using Bytes = std::vector<uint8_t>;

bool isResultCode(int32_t result)
{
    return result == mp::MP_RESULT_OK || result == mp::MP_RESULT_FAIL || result == mp::MP_RESULT_UNSUPPORTED;
}

// Records checks; a check fails with the first reason it is given.
class Report {
public:
    explicit Report(std::ostream& out) : out(out) {}

    // Runs body, which calls fail() on what it finds; an exception fails too.
    void check(const std::string& name, const std::function<void(Report&)>& body)
    {
        reason.clear();
        try {
            body(*this);
        } catch (const std::exception& error) {
            fail(std::string("stopped: ") + error.what());
        }
        if (reason.empty()) {
            ++passedCount;
            out << "pass  " << name << "\n";
        } else {
            ++failedCount;
            out << "FAIL  " << name << ": " << reason << "\n";
        }
        out.flush();
    }

    void fail(const std::string& why)
    {
        if (reason.empty()) {
            reason = why;
        }
    }

    // Fails unless condition holds; answers the condition.
    bool expect(bool condition, const std::string& why)
    {
        if (!condition) {
            fail(why);
        }
        return condition;
    }

    int passed() const { return passedCount; }
    int failed() const { return failedCount; }

private:
    std::ostream& out;
    std::string reason;
    int passedCount = 0;
    int failedCount = 0;
};

std::string hexGuid(const mp::MpGuid& guid)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.data1), guid.data2, guid.data3, guid.data4[0], guid.data4[1],
                  guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

mp::MpGuid randomGuid(Random& random)
{
    mp::MpGuid guid{};
    const Bytes bytes = random.bytes(16);
    std::memcpy(&guid, bytes.data(), 16);
    return guid;
}

std::string quoted(const std::u16string& id)
{
    return "\"" + utf16ToUtf8(id) + "\"";
}

// A value of the pin's own kind, or something else a host might send.
Bytes stormValue(Random& random, PinKind kind)
{
    if (random.chance(25)) {
        const uint32_t shape = random.below(4);
        if (shape == 0) {
            return {};
        }
        if (shape == 1) {
            return random.bytes(random.below(9));
        }
        if (shape == 2) {
            return random.bytes(size_t{2} * random.below(20) + 1);  // odd
        }
        return random.bytes(size_t{2} * (5000 + random.below(5000)));  // very long text
    }
    return kindInfo(kind).random(random);
}

class Validation {
public:
    Validation(const ValidateOptions& options, std::ostream& out) : options(options), report(out) {}

    int run()
    {
        std::unique_ptr<MpLibrary> library;
        report.check("entry: MP_GetFactory is exported", [&](Report& r) {
            library = std::make_unique<MpLibrary>(options.libraryPath);
            r.expect(library->entry() != nullptr, "not found");
        });
        if (library) {
            checkEntryAndFactory(*library);
            for (const ModuleInfo& module : options.description.modules) {
                checkModule(*library, module);
            }
            library.reset();
            checkLoadCycles();
        }
        return report.failed();
    }

    int passed() const { return report.passed(); }

private:
    // A working GUI id, for the checks that need one.
    std::u16string someModuleId() const
    {
        return options.description.modules.empty() ? u"" : utf8ToUtf16(options.description.modules[0].id);
    }

    // Creates, expecting a refusal with `expected` and a cleared out.
    void expectRefused(Report& r, mp::IMpFactory* factory, const std::u16string& id, int32_t kind, mp::IMpUnknown* host,
                       int32_t expected)
    {
        void* out = stalePointer();
        const int32_t result = factory->createModuleInstance(id.c_str(), kind, host, &out);
        r.expect(result == expected, "creating " + quoted(id) + " kind " + std::to_string(kind) + " answered " +
                                         std::to_string(result) + ", expected " + std::to_string(expected));
        r.expect(out == nullptr, "a refused createModuleInstance of " + quoted(id) + " left out set");
        if (result == mp::MP_RESULT_OK && out != nullptr && out != stalePointer()) {
            static_cast<mp::IMpUnknown*>(out)->release();
        }
    }

    // Fails unless object, holding one reference, answers each of `answered`
    // with itself and one more reference (given back here), and refuses `refused` plus
    // randomCount random identifiers with MP_RESULT_UNSUPPORTED and out null.
    void expectInterfaces(Report& r, mp::IMpUnknown* object, std::initializer_list<const mp::MpGuid*> answered,
                          std::vector<mp::MpGuid> refused, int randomCount, Random& random)
    {
        for (const mp::MpGuid* iid : answered) {
            void* same = nullptr;
            r.expect(object->queryInterface(iid, &same) == mp::MP_RESULT_OK && same == object,
                     "refused " + hexGuid(*iid) + " or answered another pointer");
            // The object held one reference (the factory does not count and answers 1 too).
            r.expect(object->release() == 1, "queryInterface did not add exactly one reference");
        }
        for (int i = 0; i < randomCount; ++i) {
            refused.push_back(randomGuid(random));
        }
        for (const mp::MpGuid& iid : refused) {
            void* out = stalePointer();
            const int32_t result = object->queryInterface(&iid, &out);
            r.expect(result == mp::MP_RESULT_UNSUPPORTED,
                     hexGuid(iid) + " answered " + std::to_string(result) + ", expected UNSUPPORTED");
            r.expect(out == nullptr, "refusing " + hexGuid(iid) + " left out set");
        }
    }

    void expectFactoryStillWorks(Report& r, mp::IMpFactory* factory)
    {
        if (options.description.modules.empty()) {
            return;
        }
        RecordingPinHost host;
        void* out = nullptr;
        const int32_t result = factory->createModuleInstance(someModuleId().c_str(), mp::MP_KIND_GUI, &host, &out);
        if (r.expect(result == mp::MP_RESULT_OK && out != nullptr, "the factory stopped working afterwards")) {
            static_cast<mp::IMpUnknown*>(out)->release();
        }
    }

    void checkEntryAndFactory(const MpLibrary& library)
    {
        report.check("entry: the same factory on every call", [&](Report& r) {
            void* first = nullptr;
            void* second = nullptr;
            r.expect(library.entry()(&first) == mp::MP_RESULT_OK, "the first call did not answer OK");
            r.expect(library.entry()(&second) == mp::MP_RESULT_OK, "the second call did not answer OK");
            r.expect(first != nullptr && first == second, "two calls handed out different objects");
        });
        mp::IMpFactory* factory = library.factory();
        Random random(options.seed);
        report.check("factory: queryInterface answers its identifiers and refuses the rest", [&](Report& r) {
            expectInterfaces(r, factory, {&mp::MP_IID_UNKNOWN, &mp::MP_IID_FACTORY},
                             {mp::MP_IID_USER_INTERFACE, mp::MP_IID_PIN_HOST}, 16, random);
        });
        report.check("factory: addRef and release do not count", [&](Report& r) {
            for (int i = 0; i < 8; ++i) {
                r.expect(factory->addRef() == 16, "addRef did not answer 16");
            }
            for (int i = 0; i < 32; ++i) {
                r.expect(factory->release() == 1, "release did not answer 1");
            }
        });
        report.check("factory: build information, cut at every capacity", [&](Report& r) {
            std::array<mp::MpChar, 80> full{};
            int32_t version = 0;
            r.expect(factory->getBuildInformation(&version, 64, full.data()) == mp::MP_RESULT_OK, "did not answer OK");
            r.expect(version == 30000, "version " + std::to_string(version) + ", expected 30000");
            const std::u16string text(full.data());
            r.expect(text == u"MS Compiler V1500", "text " + quoted(text) + ", expected \"MS Compiler V1500\"");
            for (int32_t capacity = 1; capacity <= static_cast<int32_t>(text.size()) + 3; ++capacity) {
                std::array<mp::MpChar, 80> buffer;
                buffer.fill(0xCAFE);
                factory->getBuildInformation(&version, capacity, buffer.data());
                const size_t expectedLength = std::min<size_t>(text.size(), static_cast<size_t>(capacity) - 1);
                r.expect(std::u16string(buffer.data(), expectedLength) == text.substr(0, expectedLength) &&
                             buffer[expectedLength] == 0,
                         "capacity " + std::to_string(capacity) + " did not give the cut text and a terminator");
                for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i) {
                    if (!r.expect(buffer[i] == 0xCAFE, "capacity " + std::to_string(capacity) +
                                                           " wrote past the buffer at unit " + std::to_string(i))) {
                        break;
                    }
                }
            }
            for (int32_t capacity : {0, -1}) {
                std::array<mp::MpChar, 4> buffer;
                buffer.fill(0xCAFE);
                factory->getBuildInformation(&version, capacity, buffer.data());
                r.expect(buffer[0] == 0xCAFE, "capacity " + std::to_string(capacity) + " wrote into the buffer");
            }
        });
        report.check("factory: unknown ids are refused", [&](Report& r) {
            std::vector<std::u16string> ids = {u""};
            for (const ModuleInfo& module : options.description.modules) {
                const std::u16string id = utf8ToUtf16(module.id);
                std::u16string lower = id;
                std::u16string upper = id;
                for (char16_t& c : lower) {
                    c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
                }
                for (char16_t& c : upper) {
                    c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
                }
                for (const std::u16string& candidate :
                     {lower, upper, id + u" ", id + u"X", u"X" + id, id.substr(0, id.size() - 1), id.substr(1)}) {
                    if (!options.description.findModule(utf16ToUtf8(candidate))) {
                        ids.push_back(candidate);
                    }
                }
            }
            for (int i = 0; i < 16; ++i) {
                std::u16string id;
                for (uint32_t n = 1 + random.below(30); n > 0; --n) {
                    id.push_back(static_cast<char16_t>(1 + random.below(0xFFFE)));
                }
                ids.push_back(id);
            }
            RecordingPinHost host;
            for (const std::u16string& id : ids) {
                for (int32_t kind : {0, 1}) {
                    expectRefused(r, factory, id, kind, &host, mp::MP_RESULT_UNSUPPORTED);
                }
            }
            expectFactoryStillWorks(r, factory);
        });
        report.check("factory: kinds other than GUI are refused", [&](Report& r) {
            RecordingPinHost host;
            for (const ModuleInfo& module : options.description.modules) {
                for (int32_t kind : {0, 2, -1, static_cast<int32_t>(random.next() | 4)}) {
                    expectRefused(r, factory, utf8ToUtf16(module.id), kind, &host, mp::MP_RESULT_UNSUPPORTED);
                }
            }
            expectFactoryStillWorks(r, factory);
        });
        report.check("factory: a host without a pin host is refused", [&](Report& r) {
            RecordingPinHost refusing(false);
            for (const ModuleInfo& module : options.description.modules) {
                expectRefused(r, factory, utf8ToUtf16(module.id), mp::MP_KIND_GUI, &refusing, mp::MP_RESULT_FAIL);
            }
            expectFactoryStillWorks(r, factory);
        });
    }

    // Creates a module object; a refusal stops the check with its reason.
    std::unique_ptr<ModuleObject> create(mp::IMpFactory* factory, const ModuleInfo& module, RecordingPinHost& host)
    {
        return std::make_unique<ModuleObject>(factory, utf8ToUtf16(module.id), &host);
    }

    void expectSilent(Report& r, const RecordingPinHost& host, const std::string& when)
    {
        if (!host.transmissions.empty()) {
            r.fail("transmitted " + describe(host.transmissions[0]) + " " + when);
        }
    }

    void checkModule(const MpLibrary& library, const ModuleInfo& module)
    {
        mp::IMpFactory* factory = library.factory();
        const std::string prefix = "module \"" + module.id + "\": ";
        Random random(options.seed ^ static_cast<uint32_t>(std::hash<std::string>()(module.id) & 0xFFFFFFFF));

        report.check(prefix + "reference counting and queryInterface", [&](Report& r) {
            RecordingPinHost host;
            void* out = nullptr;
            const int32_t result =
                factory->createModuleInstance(utf8ToUtf16(module.id).c_str(), mp::MP_KIND_GUI, &host, &out);
            if (!r.expect(result == mp::MP_RESULT_OK && out != nullptr,
                          "createModuleInstance answered " + std::to_string(result))) {
                return;
            }
            auto* object = static_cast<mp::IMpUnknown*>(out);
            r.expect(object->addRef() == 2, "the new object did not hold exactly one reference");
            r.expect(object->release() == 1, "release did not answer the count");
            expectInterfaces(r, object, {&mp::MP_IID_UNKNOWN, &mp::MP_IID_USER_INTERFACE},
                             {mp::MP_IID_FACTORY, mp::MP_IID_PIN_HOST}, 8, random);
            r.expect(object->addRef() == 2, "a refused queryInterface changed the count");
            r.expect(object->release() == 1, "release did not answer the count");
            r.expect(object->release() == 0, "the last release did not answer 0");
            r.expect(host.addRefCalls == 0 && host.releaseCalls == 0,
                     "the module called addRef or release on the host");
        });

        report.check(prefix + "pin numbers outside the description answer FAIL", [&](Report& r) {
            RecordingPinHost host;
            std::unique_ptr<ModuleObject> object = create(factory, module, host);
            std::vector<int32_t> numbers = {INT32_MIN, INT32_MAX, -1000, 1000};
            for (int32_t n = -64; n <= 64; ++n) {
                numbers.push_back(n);
            }
            for (int i = 0; i < 64; ++i) {
                numbers.push_back(static_cast<int32_t>(random.next()));
            }
            const Bytes value = {1, 0, 0, 0};
            for (int32_t n : numbers) {
                if (module.findPin(n) != nullptr) {
                    continue;
                }
                const int32_t delivered = object->get()->deliverPinValue(n, 0, 4, value.data());
                const int32_t announced = object->get()->announcePinUpdate(n, 0);
                if (!r.expect(delivered == mp::MP_RESULT_FAIL && announced == mp::MP_RESULT_FAIL,
                              "pin " + std::to_string(n) + " answered " + std::to_string(delivered) + " and " +
                                  std::to_string(announced))) {
                    break;
                }
            }
            expectSilent(r, host, "for an undescribed pin");
            object.reset();
        });

        report.check(prefix + "nothing transmitted on creation, delivery or destruction", [&](Report& r) {
            RecordingPinHost host;
            std::unique_ptr<ModuleObject> object = create(factory, module, host);
            expectSilent(r, host, "on creation");
            for (int round = 0; round < 50; ++round) {
                for (const PinInfo& pin : module.pins) {
                    const Bytes value = stormValue(random, pin.kind);
                    const int32_t result = object->get()->deliverPinValue(
                        pin.number, 0, static_cast<int32_t>(value.size()), value.empty() ? nullptr : value.data());
                    r.expect(result == mp::MP_RESULT_OK, "delivering " + std::to_string(value.size()) +
                                                             " bytes to pin " + std::to_string(pin.number) +
                                                             " answered " + std::to_string(result));
                }
            }
            expectSilent(r, host, "on delivery");
            object.reset();
            expectSilent(r, host, "on destruction");
        });

        report.check(prefix + "a boolean byte other than 1 acts as false", [&](Report& r) {
            // Two objects in the same state, one given 0 and one a byte that is
            // neither 0 nor 1, must react alike to that pin's announce.
            for (const PinInfo& pin : module.pins) {
                if (pin.kind != PinKind::Bool) {
                    continue;
                }
                for (uint8_t byte : {uint8_t{2}, uint8_t{0xFF}}) {
                    RecordingPinHost hostA;
                    RecordingPinHost hostB;
                    std::unique_ptr<ModuleObject> a = create(factory, module, hostA);
                    std::unique_ptr<ModuleObject> b = create(factory, module, hostB);
                    for (const PinInfo& other : module.pins) {
                        // Every pin its own value, so that a copy between
                        // two of them is seen.
                        const auto tag = static_cast<uint8_t>(other.number);
                        const Bytes value = other.kind == PinKind::Text
                                                ? Bytes{0x41, 0, tag, 0}
                                                : (other.kind == PinKind::Bool ? Bytes{1} : Bytes{1, 0, 0, 0});
                        a->get()->deliverPinValue(other.number, 0, static_cast<int32_t>(value.size()), value.data());
                        b->get()->deliverPinValue(other.number, 0, static_cast<int32_t>(value.size()), value.data());
                    }
                    const uint8_t zero = 0;
                    a->get()->deliverPinValue(pin.number, 0, 1, &zero);
                    b->get()->deliverPinValue(pin.number, 0, 1, &byte);
                    a->get()->announcePinUpdate(pin.number, 0);
                    b->get()->announcePinUpdate(pin.number, 0);
                    r.expect(hostA.transmissions == hostB.transmissions,
                             "pin " + std::to_string(pin.number) + " " + pin.name + " holding the byte " +
                                 std::to_string(byte) + " reacted unlike false");
                }
            }
        });

        report.check(
            prefix + "random storm of deliveries and announces (" + std::to_string(options.rounds) + " calls)",
            [&](Report& r) {
                RecordingPinHost host;
                std::unique_ptr<ModuleObject> object = create(factory, module, host);
                for (int call = 0; call < options.rounds; ++call) {
                    const bool undescribed = module.pins.empty() || random.chance(3);
                    const PinInfo* pin =
                        undescribed ? nullptr : &module.pins[random.below(static_cast<uint32_t>(module.pins.size()))];
                    const int32_t pinId = pin != nullptr ? pin->number : static_cast<int32_t>(random.next());
                    int32_t result = 0;
                    std::string what;
                    host.transmissions.clear();
                    if (random.chance(55)) {
                        const Bytes value = stormValue(random, pin != nullptr ? pin->kind : PinKind::Int);
                        result = object->get()->deliverPinValue(pinId, static_cast<int32_t>(random.below(3)),
                                                                static_cast<int32_t>(value.size()),
                                                                value.empty() ? nullptr : value.data());
                        what = "delivering " + std::to_string(value.size()) + " bytes to pin " + std::to_string(pinId);
                        if (!host.transmissions.empty()) {
                            r.fail(what + " transmitted " + describe(host.transmissions[0]));
                        }
                    } else {
                        result = object->get()->announcePinUpdate(pinId, 0);
                        what = "announcing pin " + std::to_string(pinId);
                    }
                    if (!r.expect(isResultCode(result),
                                  what + " answered " + std::to_string(result) + ", not a result code")) {
                        break;
                    }
                    for (const Transmission& t : host.transmissions) {
                        const std::string why = misfit(module, t);
                        if (!why.empty()) {
                            r.fail(std::string(what).append(" ").append(why));
                        }
                    }
                }
                object.reset();
                r.expect(host.addRefCalls == 0 && host.releaseCalls == 0,
                         "the module called addRef or release on the host");
            });
    }

    void checkLoadCycles()
    {
        report.check("library: loaded, used and unloaded " + std::to_string(options.loadCycles) + " times",
                     [&](Report&) {
                         for (int cycle = 0; cycle < options.loadCycles; ++cycle) {
                             MpLibrary library(options.libraryPath);
                             mp::IMpFactory* factory = library.factory();
                             for (const ModuleInfo& module : options.description.modules) {
                                 RecordingPinHost host;
                                 std::unique_ptr<ModuleObject> object = create(factory, module, host);
                                 for (const PinInfo& pin : module.pins) {
                                     const Bytes value = {1, 0, 0, 0};
                                     object->get()->deliverPinValue(pin.number, 0, 4, value.data());
                                     object->get()->announcePinUpdate(pin.number, 0);
                                 }
                             }
                         }
                     });
    }

    const ValidateOptions& options;
    Report report;
};

}  // namespace

int validateLibrary(const ValidateOptions& options, std::ostream& out)
{
    out << "validating " << options.libraryPath << " (seed " << options.seed << ", " << options.rounds
        << " storm calls per module)\n";
    Validation validation(options, out);
    const int failed = validation.run();
    out << "seed " << options.seed << " (rerun with --seed " << options.seed << ")\n";
    out << validation.passed() << " passed, " << failed << " failed\n";
    return failed;
}

}  // namespace mphost

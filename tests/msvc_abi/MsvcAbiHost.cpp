// A host as Microsoft's compiler lays one out: built with clang for
// i686-pc-windows-msvc from the interface headers alone, with no C or C++
// library, it loads the DLL and calls every operation of the factory and of
// every described module through the interface classes, offering its pin
// host as a C++ class of that ABI. It checks that the stack pointer is the
// same across every call, that every transmission fits its pin's kind, and a
// short scenario of each known module; it ends with "N passed, N failed".
//
// Built with MSVC_ABI_WRONG_CONVENTION, its pin host's transmitPin lacks the
// convention: that host must fail.
#include "interfaces/IMpFactory.h"
#include "interfaces/IMpPinHost.h"
#include "interfaces/IMpUserInterface.h"

// The few kernel32 functions the host needs, declared by hand.
extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryW(const wchar_t* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size, unsigned long* written,
                                              void* overlapped);
// The entry point's assembly calls this as __imp__ExitProcess@4. That name follows from C linkage,
// dllimport, __stdcall and a single 4-byte parameter, so a changed signature here must be matched
// there.
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) unsigned int __stdcall SetErrorMode(unsigned int mode);
__declspec(dllimport) void* __stdcall SetUnhandledExceptionFilter(long(__stdcall* filter)(void* information));

// What the compiler may call or refer to, since no library provides it.
int _fltused = 0;
// Bytes compare as unsigned, so 0x80 ranks above 0x7f. A size of 0 answers 0, equal.
int memcmp(const void* a, const void* b, unsigned int size)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (unsigned int i = 0; i < size; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}
// The volatile target keeps the optimiser from recognising the loop as a memset and replacing it
// with a call to this very function, which would recurse without end.
void* memset(void* target, int value, unsigned int size)
{
    auto* bytes = static_cast<volatile unsigned char*>(target);
    for (unsigned int i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(value);
    }
    return target;
}
// Writes through volatile for the same reason as memset. Bytes are copied upwards one at a time,
// so the two ranges must not overlap.
void* memcpy(void* target, const void* source, unsigned int size)
{
    auto* to = static_cast<volatile unsigned char*>(target);
    const auto* from = static_cast<const unsigned char*>(source);
    for (unsigned int i = 0; i < size; ++i) {
        to[i] = from[i];
    }
    return target;
}
// The Microsoft ABI fills the table slots of pure virtual functions with this. Exit code 3 tells
// such a call apart from the 0, 1 and 2 that hostMain returns.
int _purecall()
{
    ExitProcess(3);
    return 0;
}
}

namespace {

struct DescribedPin {
    int32_t number;
    const char* name;
    int32_t kind;  // a datatype code
};
// The id ends with a zero unit, because same() walks it until one, and pins must point to at least
// pinCount entries.
struct DescribedModule {
    const mp::MpChar* id;
    const DescribedPin* pins;
    int pinCount;
};
#include "Described.h"

// ---- output and tally ----

void say(const char* text)
{
    unsigned int length = 0;
    while (text[length] != 0) {
        ++length;
    }
    // WriteFile needs somewhere to put the written count when no overlapped structure is passed,
    // even though the count is not used here.
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, length, &written, nullptr);
}

void sayNumber(int32_t value)
{
    // Digits are filled in from the end backwards. The longest result, -2147483648, takes 11
    // characters and the closing zero, so 16 are enough.
    char digits[16];
    int at = 15;
    digits[at] = 0;
    const bool negative = value < 0;
    // Negating as unsigned also works for the lowest int32_t, whose positive counterpart does not
    // fit in an int32_t: -2147483648 becomes 2147483648.
    uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // The test comes after the first digit so that 0 prints as "0" and not as an empty text.
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        digits[--at] = '-';
    }
    say(digits + at);
}

// The tally is global because onCrash, which the system calls with nothing but a pointer, has to
// print it too.
int passed = 0;
int failed = 0;

// Tallies one check and prints only when it fails. It does not stop the run, so a caller that
// cannot go on, for example with a null pointer, must test for that itself.
void expect(bool holds, const char* what, const char* why)
{
    if (holds) {
        ++passed;
        return;
    }
    ++failed;
    say("FAIL  ");
    say(what);
    say(": ");
    say(why);
    say("\n");
}

// Calls call() and checks that the stack pointer is where it was: an
// operation that is not __stdcall leaves it elsewhere.
template <class Call>
__attribute__((noinline)) int32_t checked(const char* what, Call call)
{
    // Both readings of esp are stored straight into these locals, with no other call between them
    // than call(). Only the stack is judged here; the operation's answer goes back for the caller
    // to judge.
    uint32_t before = 0;
    uint32_t after = 0;
    __asm__ volatile("movl %%esp, %0" : "=m"(before) : : "memory");
    const int32_t answer = call();
    __asm__ volatile("movl %%esp, %0" : "=m"(after) : : "memory");
    expect(before == after, what, "the stack pointer moved across the call");
    return answer;
}

// ---- the pin host ----

#if defined(MSVC_ABI_WRONG_CONVENTION)
// The pin host's table as a host might get it wrong: transmitPin without
// the convention.
struct PinHostTable : mp::IMpUnknown {
    // Only the convention is wrong; the parameters are those PinHost overrides. Under __cdecl the
    // callee leaves its arguments for the caller to pop: this and four 4-byte values, 20 bytes. A
    // library that calls it as __stdcall does not pop them, so its stack is 20 bytes off after
    // each transmission.
    virtual int32_t __cdecl transmitPin(int32_t pinId, int32_t size, const void* data, int32_t voice) = 0;
};
// PinHost's override must carry the convention its base declares, so this macro has to change
// together with PinHostTable.
#define PIN_HOST_CALL __cdecl
#else
using PinHostTable = mp::IMpPinHost;
#define PIN_HOST_CALL MP_CALL
#endif

// One recorded call. The size is kept as it was passed even when it exceeds 64, while bytes then
// holds just the first 64.
struct Transmission {
    int32_t pinId;
    int32_t size;
    uint8_t bytes[64];
};

// Records what a module transmits so that the checks can read it afterwards. It lives on the stack
// of the function that creates the module object, and that function releases the object before it
// returns, so the host outlasts it.
class PinHost final : public PinHostTable {
public:
    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        if (mp::sameGuid(*iid, mp::MP_IID_PIN_HOST) || mp::sameGuid(*iid, mp::MP_IID_UNKNOWN)) {
            *out = static_cast<PinHostTable*>(this);
            return mp::MP_RESULT_OK;
        }
        *out = nullptr;
        return mp::MP_RESULT_UNSUPPORTED;
    }
    // References are not counted, since the host's scope decides its lifetime. The constant 1
    // never tells a caller that the host is gone, and queryInterface can hand out this without
    // adding a reference.
    int32_t MP_CALL addRef() override { return 1; }
    int32_t MP_CALL release() override { return 1; }
    int32_t PIN_HOST_CALL transmitPin(int32_t pinId, int32_t size, const void* data, int32_t) override
    {
        // Once 32 transmissions are recorded, further ones are answered OK but dropped, which
        // keeps count a valid bound for sent. Callers set count to 0 to record afresh.
        if (count < 32) {
            Transmission& t = sent[count++];
            t.pinId = pinId;
            t.size = size;
            // The bytes are copied because the checks read them after this call has returned, when
            // the sender's buffer may be gone.
            const auto* bytes = static_cast<const uint8_t*>(data);
            for (int32_t i = 0; i < size && i < 64; ++i) {
                t.bytes[i] = bytes[i];
            }
        }
        return mp::MP_RESULT_OK;
    }

    // Not initialised: only entries below count mean something, and within an entry only the bytes
    // that its size covers.
    Transmission sent[32];
    int count = 0;
};

// ---- values ----

const DescribedPin* pinNamed(const DescribedModule& module, const char* name)
{
    // The inner loop stops at the first difference or at the end of the pin's name, so equal
    // characters there mean that both names ended together. "ab" against "abc" stops at 0 and 'c'
    // and does not match. The scenarios use the answer directly, so the names they pass must be in
    // the module's description.
    for (int i = 0; i < module.pinCount; ++i) {
        const char* a = module.pins[i].name;
        const char* b = name;
        while (*a != 0 && *a == *b) {
            ++a;
            ++b;
        }
        if (*a == *b) {
            return &module.pins[i];
        }
    }
    return nullptr;
}

const DescribedPin* pinNumbered(const DescribedModule& module, int32_t number)
{
    for (int i = 0; i < module.pinCount; ++i) {
        if (module.pins[i].number == number) {
            return &module.pins[i];
        }
    }
    return nullptr;
}

// A value of the kind, as raw bytes.
int32_t valueOf(int32_t kind, uint8_t* bytes)
{
    if (kind == mp::MP_DATATYPE_TEXT) {
        const char text[] = "abc";
        // Each character becomes a 16-bit unit with its low byte first, so 'a' is 61 00. The text
        // goes without a closing zero: 3 units, 6 bytes, the most this function writes.
        for (int i = 0; i < 3; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(text[i]);
            bytes[2 * i + 1] = 0;
        }
        return 6;
    }
    if (kind == mp::MP_DATATYPE_BOOL) {
        bytes[0] = 1;
        return 1;
    }
    const float half = 1.5f;
    const int32_t two = 2;
    // Kinds other than text, bool and float get the integer 2. The cast gives both arms of the
    // choice one pointer type.
    memcpy(bytes, kind == mp::MP_DATATYPE_FLOAT ? static_cast<const void*>(&half) : &two, 4);
    return 4;
}

// Judges the recorded transmissions by size, and a bool by its value as well. An empty text
// passes, an odd number of bytes does not, and a text longer than the 64 recorded bytes is still
// judged by its full size.
void expectFits(const DescribedModule& module, const PinHost& host)
{
    for (int i = 0; i < host.count; ++i) {
        const Transmission& t = host.sent[i];
        const DescribedPin* pin = pinNumbered(module, t.pinId);
        if (pin == nullptr) {
            expect(false, "a transmission", "a pin the description does not name");
            // Without a pin there is neither a kind to compare with nor a name to report.
            continue;
        }
        const bool fits = pin->kind == mp::MP_DATATYPE_TEXT   ? t.size >= 0 && t.size % 2 == 0
                          : pin->kind == mp::MP_DATATYPE_BOOL ? t.size == 1 && t.bytes[0] <= 1
                                                              : t.size == 4;
        expect(fits, pin->name, "a transmission of another size than its kind's");
    }
}

// ---- the module's calls ----

mp::IMpUserInterface* create(mp::IMpFactory* factory, const DescribedModule& module, PinHost& host)
{
    // Returns the object with one reference, which the caller must release, or null. The
    // creation's pointer is used only to ask for the user interface and is then given back.
    void* created = nullptr;
    const int32_t answer = checked("createModuleInstance", [&] {
        return factory->createModuleInstance(module.id, mp::MP_KIND_GUI, &host, &created);
    });
    expect(answer == mp::MP_RESULT_OK && created != nullptr, "createModuleInstance", "refused a described module");
    if (created == nullptr) {
        return nullptr;
    }
    // The factory hands out an untyped pointer, which is read as the base interface first; the
    // user interface is obtained by query and not by a cast.
    auto* identity = static_cast<mp::IMpUnknown*>(created);
    void* ui = nullptr;
    checked("queryInterface", [&] { return identity->queryInterface(&mp::MP_IID_USER_INTERFACE, &ui); });
    expect(ui != nullptr, "queryInterface", "no MP_IID_USER_INTERFACE");
    // Creation and query hold one reference each. Dropping the first leaves the query's, which is
    // why everyOperation expects addRef to answer 2.
    checked("release", [&] { return identity->release(); });
    return static_cast<mp::IMpUserInterface*>(ui);
}

// Takes data before size, while the operation takes size before data.
int32_t deliver(mp::IMpUserInterface* object, int32_t pin, const void* data, int32_t size)
{
    return checked("deliverPinValue", [&] { return object->deliverPinValue(pin, 0, size, data); });
}

// Callers read the pin host's record as soon as this returns, so whatever an announcement sends
// has to arrive during the call.
int32_t announce(mp::IMpUserInterface* object, int32_t pin)
{
    return checked("announcePinUpdate", [&] { return object->announcePinUpdate(pin, 0); });
}

void everyOperation(mp::IMpFactory* factory, const DescribedModule& module)
{
    PinHost host;
    mp::IMpUserInterface* object = create(factory, module, host);
    if (object == nullptr) {
        return;
    }
    // The count is followed by its answers: 1 after create, 2 here, 1 after the release below, and
    // 0 at the end of the function.
    expect(checked("addRef", [&] { return object->addRef(); }) == 2, "addRef", "not one reference");
    expect(checked("release", [&] { return object->release(); }) == 1, "release", "not the count");
    expect(checked("uiOperationA", [&] { return object->uiOperationA(); }) == mp::MP_RESULT_OK, "uiOperationA",
           "not OK");
    expect(checked("uiOperationB", [&] { return object->uiOperationB(1, 2, 3); }) == mp::MP_RESULT_OK, "uiOperationB",
           "not OK");
    expect(checked("uiOperationC", [&] { return object->uiOperationC(); }) == mp::MP_RESULT_OK, "uiOperationC",
           "not OK");
    expect(checked("uiOperationD", [&] { return object->uiOperationD(4); }) == mp::MP_RESULT_OK, "uiOperationD",
           "not OK");
    // All pins get their values before the first announcement, so that no announcement runs on a
    // half-filled module.
    for (int i = 0; i < module.pinCount; ++i) {
        uint8_t bytes[8];
        const int32_t size = valueOf(module.pins[i].kind, bytes);
        expect(deliver(object, module.pins[i].number, bytes, size) == mp::MP_RESULT_OK, module.pins[i].name,
               "a delivery of its kind was not OK");
    }
    for (int i = 0; i < module.pinCount; ++i) {
        // Starting afresh for each pin judges only what this announcement sent, and keeps earlier
        // ones from using up the 32 places.
        host.count = 0;
        expect(announce(object, module.pins[i].number) == mp::MP_RESULT_OK, module.pins[i].name,
               "an announcement was not OK");
        expectFits(module, host);
    }
    expect(checked("release", [&] { return object->release(); }) == 0, "release", "the last did not answer 0");
}

// ---- scenarios of the known modules ----

bool same(const mp::MpChar* a, const mp::MpChar* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Delivers a plain text as 16-bit units. The size counts bytes, so size / 2 is the index of the
// next character: "tune" goes out as 8 bytes. The buffer holds at most 16 characters.
void setText(mp::IMpUserInterface* object, const DescribedModule& module, const char* name, const char* text)
{
    uint8_t bytes[32];
    int32_t size = 0;
    for (; text[size / 2] != 0; size += 2) {
        bytes[size] = static_cast<uint8_t>(text[size / 2]);
        bytes[size + 1] = 0;
    }
    deliver(object, pinNamed(module, name)->number, bytes, size);
}

// On a bool pin the value is ignored and 1 is delivered, so this can set such a pin but not clear
// it. Without announced, the value is only delivered.
void setWord(mp::IMpUserInterface* object, const DescribedModule& module, const char* name, int32_t value,
             bool announced)
{
    const int32_t pin = pinNamed(module, name)->number;
    const uint8_t one = 1;
    if (pinNamed(module, name)->kind == mp::MP_DATATYPE_BOOL) {
        deliver(object, pin, &one, 1);
    } else {
        deliver(object, pin, &value, 4);
    }
    if (announced) {
        announce(object, pin);
    }
}

// The i-th transmission was pin `name` with this text, or this integer.
void expectSent(const DescribedModule& module, const PinHost& host, int i, const char* name, const char* text,
                int32_t value, const char* what)
{
    const DescribedPin* pin = pinNamed(module, name);
    // The index is tested first, so an entry that was not recorded is never read; a missing
    // transmission simply counts as a failed check.
    bool matches = i < host.count && host.sent[i].pinId == pin->number;
    if (matches && text != nullptr) {
        int32_t units = 0;
        while (text[units] != 0) {
            matches = matches && host.sent[i].bytes[2 * units] == static_cast<uint8_t>(text[units]);
            ++units;
        }
        matches = matches && host.sent[i].size == 2 * units;
    } else if (matches) {
        // For a bool only the first of these 4 bytes was recorded, so the comparison below uses
        // bytes[0] alone and leaves got to the wider kinds.
        int32_t got = 0;
        memcpy(&got, host.sent[i].bytes, 4);
        matches = host.sent[i].size == (pin->kind == mp::MP_DATATYPE_BOOL ? 1 : 4) &&
                  (pin->kind == mp::MP_DATATYPE_BOOL ? host.sent[i].bytes[0] == value : got == value);
    }
    expect(matches, what, name);
}

// Stores a text under selector 2, then recalls it. The source and target may be the same pin, as
// they are for the module called with "liveText" twice.
void memoryScenario(mp::IMpFactory* factory, const DescribedModule& module, const char* source, const char* target)
{
    PinHost host;
    mp::IMpUserInterface* object = create(factory, module, host);
    setText(object, module, source, "tune");
    setWord(object, module, "selector", 2, false);
    host.count = 0;
    setWord(object, module, "storeTrigger", 1, true);
    expectSent(module, host, 0, "storedText2", "tune", 0, "a store sends the selected stored text");
    // Overwriting the target with "x" shows that the recall brings back the stored "tune" and does
    // not merely repeat what the pin already held.
    setText(object, module, target, "x");
    host.count = 0;
    setWord(object, module, "recallTrigger", 1, true);
    expectSent(module, host, 0, target, "tune", 0, "a recall sends the recalled text");
    checked("release", [&] { return object->release(); });
}

// Command 5 copies the live values to the held ones and command 10 pastes them back. The checks go
// by position, so the order of the transmissions matters: text, value, then the flag.
void copyScenario(mp::IMpFactory* factory, const DescribedModule& module)
{
    PinHost host;
    mp::IMpUserInterface* object = create(factory, module, host);
    setText(object, module, "copySource", "abc");
    setWord(object, module, "liveValue0", 7, false);
    host.count = 0;
    setWord(object, module, "command", 5, true);
    expectSent(module, host, 0, "heldText", "abc", 0, "a copy sends the held text");
    expectSent(module, host, 1, "heldValue0", nullptr, 7, "a copy sends the held value");
    // With the live value changed to 100, a paste that sends 7 proves that the copy kept its own
    // value.
    setWord(object, module, "liveValue0", 100, false);
    host.count = 0;
    setWord(object, module, "command", 10, true);
    expectSent(module, host, 0, "pasteTarget", "abc", 0, "a paste sends the text");
    expectSent(module, host, 1, "liveValue0", nullptr, 7, "a paste sends the value");
    expectSent(module, host, 2, "pastedFlag", nullptr, 1, "a paste sets the flag");
    checked("release", [&] { return object->release(); });
}

// ---- the factory ----

void factoryOperations(mp::IMpFactory* factory)
{
    void* answered = nullptr;
    checked("queryInterface of the factory", [&] { return factory->queryInterface(&mp::MP_IID_FACTORY, &answered); });
    expect(answered == factory, "queryInterface of the factory", "another pointer");
    // The factory's answers are fixed numbers and not a running count: one addRef answers 16, and
    // the one release after it answers 1.
    expect(checked("addRef of the factory", [&] { return factory->addRef(); }) == 16, "addRef of the factory",
           "not 16");
    expect(checked("release of the factory", [&] { return factory->release(); }) == 1, "release of the factory",
           "not 1");
    int32_t version = 0;
    // Zeroed so that same() finds an end even if nothing is written. The 64 passed below is the
    // number of characters, not of bytes.
    mp::MpChar text[64] = {};
    checked("getBuildInformation", [&] { return factory->getBuildInformation(&version, 64, text); });
    expect(version == 30000 && same(text, u"MS Compiler V1500"), "getBuildInformation", "not this library's");
}

// A crash ends the run as a failure, without the system's debugger: an
// operation whose convention does not match leaves the library's stack off.
long __stdcall onCrash(void*)
{
    // The run ends here, so the crash counts as one more failure and the tally that hostMain would
    // have printed is printed now. ExitProcess does not come back; the return only satisfies the
    // signature.
    ++failed;
    say("FAIL  a call crashed: the stack is off, or the library failed\n");
    sayNumber(passed);
    say(" passed, ");
    sayNumber(failed);
    say(" failed\n");
    ExitProcess(1);
    return 0;
}

}  // namespace

// C linkage gives the plain symbol _hostMain that the entry point calls. The result becomes the
// exit code: 0 when all checks passed, 1 when some failed, 2 when the library or its factory could
// not be had.
extern "C" int hostMain()
{
    SetErrorMode(0x8003);  // no dialogs
    // Set before the library is loaded, so that a crash while it loads is reported too.
    SetUnhandledExceptionFilter(onCrash);
    void* library = LoadLibraryW(L"OlkModules.dll");
    if (library == nullptr) {
        say("cannot load OlkModules.dll\n");
        return 2;
    }
    // The entry under its undecorated name, as the DLL exports it.
    const auto entry = reinterpret_cast<mp::MpGetFactoryFunction>(GetProcAddress(library, "MP_GetFactory"));
    // The conditions below run from left to right: identity is used only after the entry answered
    // OK, and the entry is called only if it was found.
    void* identity = nullptr;
    void* factory = nullptr;
    if (entry == nullptr || checked("MP_GetFactory", [&] { return entry(&identity); }) != mp::MP_RESULT_OK ||
        static_cast<mp::IMpUnknown*>(identity)->queryInterface(&mp::MP_IID_FACTORY, &factory) != mp::MP_RESULT_OK) {
        say("no factory\n");
        return 2;
    }
    auto* theFactory = static_cast<mp::IMpFactory*>(factory);
    factoryOperations(theFactory);
    for (int i = 0; i < describedModuleCount; ++i) {
        const DescribedModule& module = describedModules[i];
        everyOperation(theFactory, module);
        // Scenarios are chosen by id. A described module with another id gets only the checks of
        // everyOperation.
        if (same(module.id, u"My OLK TxMemory")) {
            memoryScenario(theFactory, module, "liveText", "liveText");
        } else if (same(module.id, u"My OLK TxMemory2")) {
            memoryScenario(theFactory, module, "storeSource", "recallTarget");
        } else if (same(module.id, u"My OLK Modulator Copy")) {
            copyScenario(theFactory, module);
        }
    }
    sayNumber(passed);
    say(" passed, ");
    sayNumber(failed);
    say(" failed\n");
    return failed == 0 ? 0 : 1;
}

// The entry point: a stack aligned 4 mod 16, as x86 hosts leave it.
__asm__(R"(
    .globl _hostEntry
_hostEntry:
    andl $-16, %esp
    subl $12, %esp
    call _hostMain
    pushl %eax
    call *__imp__ExitProcess@4
)");

#include "ProcessState.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "../base/CallNames.h"
#include "ProcessStateProbes.h"
#include "SettingsInventory.h"

// The floating-point control registers of x86, read and loaded by the
// instructions themselves (the C library's fenv calls do not reach the
// x87 precision control, nor flush-to-zero and denormals-are-zero).
#if (defined(__i386__) || defined(__x86_64__)) && (defined(__GNUC__) || defined(__clang__))
#define MP_X86_FLOAT_CONTROL 1
#endif

namespace mphost::state {

namespace {

#if defined(MP_X86_FLOAT_CONTROL)
// The control bits of MXCSR: the status flags (bits 0 to 5) are what
// arithmetic raises, not state a library sets.
constexpr unsigned mxcsrControl = 0xFFC0;

unsigned readX87()
{
    uint16_t word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return word;
}
void loadX87(unsigned value)
{
    // Pending exceptions are cleared first: loading a word that unmasks
    // one that is pending would raise it.
    const auto word = static_cast<uint16_t>(value);
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(word));
}
unsigned readMxcsr()
{
    uint32_t value = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(value));
    return value;
}
void loadMxcsr(unsigned value)
{
    uint32_t loaded = value;
    __asm__ volatile("ldmxcsr %0" : : "m"(loaded));
}

unsigned savedX87 = 0;
unsigned savedMxcsr = 0;
#endif

std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

const char* const roundings[4] = {"rounding to nearest", "rounding down", "rounding up", "rounding toward zero"};

// The exceptions a register's masks leave unmasked ("divide-by-zero
// unmasked"), its mask bits starting at `first` in the order invalid,
// denormal, divide-by-zero, overflow, underflow, inexact.
std::string unmasked(unsigned value, int first)
{
    static const char* const names[6] = {"invalid", "denormal", "divide-by-zero", "overflow", "underflow", "inexact"};
    std::string text;
    for (int i = 0; i < 6; ++i) {
        if ((value & (1u << (first + i))) == 0) {
            text += (text.empty() ? "" : ", ") + std::string(names[i]);
        }
    }
    return text.empty() ? "no exception unmasked" : text + " unmasked";
}

#if defined(MP_X86_FLOAT_CONTROL)
std::string floatState(unsigned x87, unsigned mxcsr)
{
    return std::to_string(x87) + " " + std::to_string(mxcsr);
}

std::string describeFloatState(const std::string& saved, const std::string& now)
{
    unsigned x87Before = 0;
    unsigned mxcsrBefore = 0;
    unsigned x87Now = 0;
    unsigned mxcsrNow = 0;
    std::sscanf(saved.c_str(), "%u %u", &x87Before, &mxcsrBefore);
    std::sscanf(now.c_str(), "%u %u", &x87Now, &mxcsrNow);
    std::string text;
    if (x87Before != x87Now) {
        text = "x87 control word " + hex(x87Before, 4) + " \u2192 " + x87Words(x87Now);
    }
    if (mxcsrBefore != mxcsrNow) {
        text += (text.empty() ? "" : "; ") + std::string("MXCSR ") + hex(mxcsrBefore, 4) + " \u2192 " +
                mxcsrWords(mxcsrNow);
    }
    const unsigned fastMath = 0x8040;  // flush to zero, denormals are zero
    if ((mxcsrNow & fastMath) != 0 && (mxcsrBefore & fastMath) == 0) {
        text += ", as a library built with -ffast-math does";
    }
    return text + "; the host's float arithmetic on that thread changes from then on";
}
#endif

std::string savedLocale;

std::vector<Probe> allProbes()
{
    std::vector<Probe> probes;
#if defined(MP_X86_FLOAT_CONTROL)
    probes.push_back({"the floating-point control state", Reading::EveryCall,
                      [] {
                          savedX87 = readX87();
                          savedMxcsr = readMxcsr() & mxcsrControl;
                      },
                      [] { return floatState(readX87(), readMxcsr() & mxcsrControl); },
                      [] {
                          loadX87(savedX87);
                          loadMxcsr(savedMxcsr | (readMxcsr() & ~mxcsrControl & 0xFFFFu));
                      },
                      describeFloatState});
#endif
    probes.push_back({"the C locale", Reading::EveryCall, [] { savedLocale = std::setlocale(LC_ALL, nullptr); },
                      [] {
                          const char* now = std::setlocale(LC_ALL, nullptr);
                          return std::string(now != nullptr ? now : "");
                      },
                      [] { std::setlocale(LC_ALL, savedLocale.c_str()); },
                      [](const std::string& saved, const std::string& now) {
                          return "\"" + saved + "\" \u2192 \"" + now +
                                 "\" (setlocale); the host's own C runtime then reads and prints numbers and texts "
                                 "by the library's locale (in a German one 1.5 prints as \"1,5\")";
                      }});
    for (const std::vector<Probe>& more : {platformProbes(), inventoryProbes()}) {
        probes.insert(probes.end(), more.begin(), more.end());
    }
    return probes;
}

struct Watch {
    std::vector<Probe> probes;
    std::vector<std::string> saved;  // each probe's reading when armed
    bool loadsReported = false;
    std::string change;
};
Watch* watch = nullptr;
std::atomic<bool> armed{false};

// The caller reads errno, and GetLastError, after the call it made (a
// failed LoadLibrary): the probes' own calls must not change them.
class ErrorsKept {
public:
    ErrorsKept() = default;
    ErrorsKept(const ErrorsKept&) = delete;
    ErrorsKept& operator=(const ErrorsKept&) = delete;
    ~ErrorsKept()
    {
        errno = error;
#if defined(_WIN32)
        SetLastError(lastError);
#endif
    }

private:
    int error = errno;
#if defined(_WIN32)
    DWORD lastError = GetLastError();
#endif
};

// Compares the items with their saved readings, keeps the first change
// (`when` and `call` say when it was made, joined only then: this runs after
// every call) and puts each changed item back.
// Calls made on several threads at once compare and restore one at a time.
std::mutex comparing;

void compare(const char* when, const std::string& call, bool deep, bool reported)
{
    const std::lock_guard<std::mutex> one(comparing);
    const ErrorsKept errors;
    const bool changersRan = changersCalled();
    for (size_t i = 0; i < watch->probes.size(); ++i) {
        const Probe& probe = watch->probes[i];
        if (!deep && (probe.reading == Reading::AtEnds || (probe.reading == Reading::WhenChanged && !changersRan))) {
            continue;
        }
        const std::string now = probe.read();
        if (now == watch->saved[i]) {
            continue;
        }
        if (reported && watch->change.empty()) {
            watch->change = "the library changed " + std::string(probe.what) + when + call + ": " +
                            probe.describe(watch->saved[i], now);
        }
        probe.restore();
        watch->saved[i] = probe.read();
    }
}

}  // namespace

std::string mxcsrWords(unsigned value)
{
    std::string words;
    if ((value & 0x8000) != 0) {
        words += "flush to zero, ";
    }
    if ((value & 0x0040) != 0) {
        words += "denormals are zero, ";
    }
    words += roundings[(value >> 13) & 3];
    return hex(value, 4) + " (" + words + ", " + unmasked(value, 7) + ")";
}

std::string x87Words(unsigned value)
{
    static const char* const precisions[4] = {"single precision", "precision 1 (reserved)", "double precision",
                                              "extended precision"};
    return hex(value, 4) + " (" + precisions[(value >> 8) & 3] + ", " + roundings[(value >> 10) & 3] + ", " +
           unmasked(value, 0) + ")";
}

void arm()
{
    if (watch == nullptr) {
        watch = new Watch{allProbes(), {}, false, ""};
    }
    watch->saved.clear();
    for (const Probe& probe : watch->probes) {
        probe.save();
        watch->saved.push_back(probe.read());
    }
    armed.store(true);
}

bool watching()
{
    return armed.load(std::memory_order_relaxed);
}

void afterCall(const std::string& call)
{
    if (!watching()) {
        return;
    }
    if (call == loadingCall || call == unloadingCall) {
        compare(call == loadingCall ? " while it was loaded" : " while it was unloaded", "", true,
                watch->loadsReported);
        return;
    }
    compare(" in ", call, false, true);
}

void checkpoint(const std::string& where)
{
    if (watching()) {
        compare(" during ", where, true, true);
    }
}

void reportLoads(bool report)
{
    if (watch != nullptr) {
        watch->loadsReported = report;
    }
}

std::string takeChange()
{
    if (watch == nullptr) {
        return "";
    }
    const std::lock_guard<std::mutex> one(comparing);
    std::string change;
    change.swap(watch->change);
    return change;
}

}  // namespace mphost::state

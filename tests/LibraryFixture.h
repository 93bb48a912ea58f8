// Loads a built module library beside the test executable, as a host does,
// with a recording pin host ready to hand to the factory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/calls/MpTestHost.h"
#include "host/format/FormatRules.h"
#include "host/format/PinDescription.h"

namespace mphost {
// Readable transmissions in failure messages.
inline void PrintTo(const Transmission& transmission, std::ostream* out)
{
    *out << describe(transmission);
}
}  // namespace mphost

class LibraryFixture : public ::testing::Test {
protected:
    explicit LibraryFixture(const char* fileName)
        : library(mphost::besideExecutable(fileName)), factory(library.factory())
    {}

    std::unique_ptr<mphost::ModuleObject> create(const std::u16string& uniqueId)
    {
        return std::make_unique<mphost::ModuleObject>(factory, uniqueId, &host);
    }

    mphost::MpLibrary library;
    mp::IMpFactory* factory;
    mphost::RecordingPinHost host;
};

using mphost::stalePointer;

// Every module of the library hosts load, from the description shipped beside
// it (a test holds the description against the registered modules).
inline const mphost::LibraryDescription& shippedDescription()
{
    static const mphost::LibraryDescription description =
        mphost::loadDescription(mphost::besideExecutable(MP_PIN_DESCRIPTION));
    return description;
}

inline const std::vector<std::u16string>& shippedModuleIds()
{
    static const std::vector<std::u16string> ids = [] {
        std::vector<std::u16string> all;
        for (const mphost::ModuleInfo& module : shippedDescription().modules) {
            all.push_back(mphost::utf8ToUtf16(module.id));
        }
        return all;
    }();
    return ids;
}

// The library hosts load.
class ModulesLibrary : public LibraryFixture {
protected:
    ModulesLibrary() : LibraryFixture(MP_MODULES_LIBRARY) {}
};

// The test-only library of probe modules built from the same frame.
class ProbeLibrary : public LibraryFixture {
protected:
    ProbeLibrary() : LibraryFixture(MP_PROBE_LIBRARY) {}
};

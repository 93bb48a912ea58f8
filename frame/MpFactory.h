// The process-wide module factory and the registration of module creators.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "../interfaces/IMpFactory.h"

// Builds a module object for the host with a reference count of 0; reports
// failure only by throwing.
using ModuleCreator = mp::IMpUnknown* (*)(mp::IMpUnknown* host);

struct ModuleRegistration {
    std::u16string uniqueId;
    ModuleCreator kind0Creator = nullptr;  // no module of this library records one
    ModuleCreator guiCreator = nullptr;
};

class MpFactory final : public mp::IMpFactory {
public:
    // Ordered by plain code-unit comparison; looked up without copying the id.
    using RegistrationTable = std::map<std::u16string, std::unique_ptr<ModuleRegistration>, std::less<>>;

    MpFactory() = default;
    MpFactory(const MpFactory&) = delete;
    MpFactory& operator=(const MpFactory&) = delete;
    virtual ~MpFactory();

    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override;
    int32_t MP_CALL addRef() override;   // the factory does not count: always 16
    int32_t MP_CALL release() override;  // never destroys the factory: always 1
    int32_t MP_CALL createModuleInstance(const mp::MpChar* uniqueId, int32_t kind, mp::IMpUnknown* host,
                                         void** out) override;
    int32_t MP_CALL getBuildInformation(int32_t* version, int32_t capacity, mp::MpChar* buffer) override;

    // The record for a zero-terminated id, entered empty when there is none.
    ModuleRegistration& findOrAddRegistration(const mp::MpChar* uniqueId);

    // Ordered by plain code-unit comparison.
    const RegistrationTable& registrationTable() const { return registrations; }

private:
    RegistrationTable registrations;
};

// The factory, created on the first call; it lives until the library is
// detached from the process.
MpFactory& getFactory();

// Records creator as the GUI creator of uniqueId, replacing an earlier one.
// Called from the initialiser of a file-scope integer in each module's source,
// while the library loads. Answers 0, or -1 when memory ran out (the module is
// then simply not offered).
int registerGuiModule(const mp::MpChar* uniqueId, ModuleCreator creator) noexcept;

// The creator of a module class whose constructor takes the host: builds the
// module, then its pin table. If the table cannot be built, the module is
// destroyed (through its reference count) and the failure passes on.
template <class Module>
mp::IMpUnknown* createGuiModule(mp::IMpUnknown* host)
{
    Module* module = new Module(host);
    try {
        module->completePinTable();
    } catch (...) {
        module->addRef();
        module->release();
        throw;
    }
    return module;
}

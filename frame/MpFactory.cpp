#include "MpFactory.h"

#include <algorithm>
#include <string>

// A GNU C++ runtime linked into this library alone keeps its emergency
// exception memory until the process ends; hand it back when the library is
// detached, or every load and unload by a host leaks it.
#if defined(MP_STATIC_GNU_RUNTIME)
namespace __gnu_cxx {
void __freeres() noexcept;
}
#define MP_RELEASE_PRIVATE_RUNTIME() __gnu_cxx::__freeres()
#else
#define MP_RELEASE_PRIVATE_RUNTIME() ((void)0)
#endif

namespace {

constexpr int32_t buildVersion = 30000;
constexpr char buildTextFormat[] = "MS Compiler V%d";
constexpr int buildCompilerNumber = 1500;

// Null until the first getFactory; set once while the library loads.
MpFactory* factoryPointer = nullptr;

void destroyFactory()
{
    delete factoryPointer;
    factoryPointer = nullptr;
    MP_RELEASE_PRIVATE_RUNTIME();
}

// "MS Compiler V%d" filled with the number, as 16-bit units.
std::u16string buildText()
{
    std::u16string text;
    for (const char* c = buildTextFormat; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == 'd') {
            for (char digit : std::to_string(buildCompilerNumber)) {
                text.push_back(static_cast<mp::MpChar>(digit));
            }
            ++c;
        } else {
            text.push_back(static_cast<mp::MpChar>(*c));
        }
    }
    return text;
}

// Frees the factory when the library is detached. As the destructor of a
// static object it is tied to this library (through the library's own handle
// on Linux, its own exit table on Windows), so it runs when the library is
// unloaded, also where a tool replaces the process's atexit with one that
// only runs at process end, after the library is gone.
struct FactoryCleanup {
    FactoryCleanup() = default;
    FactoryCleanup(const FactoryCleanup&) = delete;
    FactoryCleanup& operator=(const FactoryCleanup&) = delete;
    ~FactoryCleanup() { destroyFactory(); }
};

}  // namespace

MpFactory& getFactory()
{
    if (factoryPointer == nullptr) {
        // The clean-up is arranged before the factory exists, so that it runs
        // when the library is detached whatever loads first.
        static FactoryCleanup cleanup;
        factoryPointer = new MpFactory();
    }
    return *factoryPointer;
}

int registerGuiModule(const mp::MpChar* uniqueId, ModuleCreator creator) noexcept
{
    try {
        getFactory().findOrAddRegistration(uniqueId).guiCreator = creator;
        return 0;
    } catch (...) {
        return -1;
    }
}

MpFactory::~MpFactory() = default;

int32_t MP_CALL MpFactory::queryInterface(const mp::MpGuid* iid, void** out)
{
    if (mp::sameGuid(*iid, mp::MP_IID_UNKNOWN) || mp::sameGuid(*iid, mp::MP_IID_FACTORY)) {
        *out = static_cast<mp::IMpFactory*>(this);
        addRef();
        return mp::MP_RESULT_OK;
    }
    *out = nullptr;
    return mp::MP_RESULT_UNSUPPORTED;
}

int32_t MP_CALL MpFactory::addRef()
{
    return 16;
}

int32_t MP_CALL MpFactory::release()
{
    return 1;
}

int32_t MP_CALL MpFactory::createModuleInstance(const mp::MpChar* uniqueId, int32_t kind, mp::IMpUnknown* host,
                                                void** out)
{
    *out = nullptr;
    try {
        const auto found = registrations.find(std::u16string_view(uniqueId));
        if (found == registrations.end()) {
            return mp::MP_RESULT_UNSUPPORTED;
        }
        ModuleCreator creator = nullptr;
        if (kind == mp::MP_KIND_OTHER) {
            creator = found->second->kind0Creator;
        } else if (kind == mp::MP_KIND_GUI) {
            creator = found->second->guiCreator;
        } else {
            return mp::MP_RESULT_UNSUPPORTED;
        }
        if (creator == nullptr) {
            return mp::MP_RESULT_UNSUPPORTED;
        }
        mp::IMpUnknown* created = creator(host);
        *out = created;
        created->addRef();
        return mp::MP_RESULT_OK;
    } catch (...) {
        return mp::MP_RESULT_FAIL;
    }
}

int32_t MP_CALL MpFactory::getBuildInformation(int32_t* version, int32_t capacity, mp::MpChar* buffer)
{
    if (version != nullptr) {
        *version = buildVersion;
    }
    if (buffer == nullptr || capacity <= 0) {
        return mp::MP_RESULT_OK;
    }
    try {
        const std::u16string text = buildText();
        const size_t units = std::min(text.size(), static_cast<size_t>(capacity) - 1);
        text.copy(buffer, units);
        buffer[units] = 0;
    } catch (...) {
        buffer[0] = 0;
        return mp::MP_RESULT_FAIL;
    }
    return mp::MP_RESULT_OK;
}

ModuleRegistration& MpFactory::findOrAddRegistration(const mp::MpChar* uniqueId)
{
    std::u16string key(uniqueId);
    const auto found = registrations.find(key);
    if (found != registrations.end()) {
        return *found->second;
    }
    auto record = std::make_unique<ModuleRegistration>();
    record->uniqueId = key;
    ModuleRegistration& entered = *record;
    registrations.emplace(std::move(key), std::move(record));
    return entered;
}

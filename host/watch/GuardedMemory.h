// Memory the host hands a library (a delivered value, an out argument, a
// buffer, an id text), placed at the very end of accessible pages that are
// followed by an inaccessible one: a library that reads or writes past what
// it was given crashes at once. A delivered value is read-only while its call
// runs and inaccessible after it returns, so that a library that writes into
// it, or keeps the pointer and reads it later, crashes too.
//
// Every such block is listed where a crash handler can find it, so that the
// crash is named: "wrote into the value the host delivered".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mphost {

class GuardedMemory {
public:
    // `name` says what the memory holds, for messages ("the value the host
    // delivered", "out"); it must live as long as the program.
    explicit GuardedMemory(const char* name) : name(name) {}
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;
    ~GuardedMemory() { release(); }

    // The bytes, copied right before the inaccessible page; valid until the
    // next copy or place. Where the host has a view of its own the block is
    // sealed at once.
    const void* copy(const std::vector<uint8_t>& bytes);
    // Room for size bytes right before the inaccessible page, for a library
    // to write into; valid until the next copy or place.
    void* place(size_t size);
    // The call that was given the memory begins: it may only read it.
    void seal();
    // That call has returned: nothing may touch the memory any more.
    void retire();

private:
    void reserve(size_t size);
    void release();
    void protect(int state);

    const char* name;
    uint8_t* base = nullptr;
    // The same pages where the host writes a copy, or null where the host
    // writes into the block itself (under Windows, and for large blocks).
    uint8_t* hostView = nullptr;
    size_t usable = 0;
    size_t guardSize = 0;
    int state = 0;  // open, sealed or retired
    int slot = -1;  // in the list the crash handlers read
};

// What a fault at `address` did to memory the host handed over, as the
// words after "crashed: " ("wrote into the value the host delivered", "read
// past out"), or null when the address is in none of it. Allocates nothing:
// for crash handlers.
const char* guardedFault(uintptr_t address, bool write);

}  // namespace mphost

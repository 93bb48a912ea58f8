/*
 * Maps one block of memory into a parent and its child process, so that what the child notes there
 * outlives the child's death. The parent builds the layout, puts the task and token in and passes
 * the handle on as decimal text, and the child opens the same block by that text and checks its
 * magic number. The child then brackets each host call, adds session lines and, when it dies, the
 * cause. The parent turns the block into a snapshot, and because a library in the child can
 * overwrite these bytes, the main readers bound what they copy.
 */
#include "SharedRecord.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mphost {

namespace {

constexpr uint32_t recordMagic = 0x4D505243;  // "MPRC"
// 16 MiB, or 16777216 bytes. Both sides map exactly this much, and the session lines get what the
// fixed fields leave.
constexpr size_t mappingSize = size_t{16} << 20;
constexpr size_t textRoom = 512;
constexpr size_t taskRoom = size_t{1} << 20;

}  // namespace

// Holds no pointers, because the two processes may map it at different addresses. Both sides must
// agree on the order and size of the fields.
struct RecordLayout {
    uint32_t magic;
    std::atomic<uint32_t> callCount;
    std::atomic<uint32_t> inCall;
    std::atomic<int64_t> callStarted;
    std::atomic<uint32_t> recordBytes;
    std::atomic<uint32_t> recordOverflow;
    std::atomic<int64_t> faultOffset;  // where in the library's file a crash was, or -1
    char call[textRoom];
    char where[textRoom];
    char death[textRoom];
    // Room for 15 characters and the terminator; the longest joiner the snapshot accepts, ",
    // during ", takes 9.
    char joiner[16];
    char token[32];  // marks the check boundaries in the child's output
    uint32_t taskBytes;
    char task[taskRoom];  // what the child is to do, written by the parent before it starts
    char record[1];       // to the end of the mapping
};

namespace {

// The 1 MiB task and the small fields come off the 16 MiB, which leaves a little under 15 MiB for
// session lines.
constexpr size_t recordRoom = mappingSize - offsetof(RecordLayout, record);

// Copies text into a field of the mapping, cut to fit and terminated;
// allocates nothing, for the signal handlers.
void store(char* field, size_t room, const char* text, size_t length)
{
    // One byte is kept back for the terminator: 600 characters into a room of 512 keep 511, and
    // field[511] becomes zero.
    const size_t kept = length < room - 1 ? length : room - 1;
    std::memcpy(field, text, kept);
    field[kept] = '\0';
}

// A field as the parent reads it: up to its room, printable.
std::string printable(const char* field, size_t room)
{
    std::string text;
    // The bound on i matters as much as the zero: the library may have overwritten the terminator.
    for (size_t i = 0; i < room && field[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return text;
}

}  // namespace

int64_t nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SharedRecord SharedRecord::create()
{
#if defined(_WIN32)
    // TRUE makes the handle inheritable. The child then finds it under the same value, which is
    // why a number is enough to name it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, static_cast<DWORD>(mappingSize), nullptr);
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, mappingSize) : nullptr;
    if (view == nullptr) {
        throw std::runtime_error("cannot make the memory shared with a child process");
    }
    const auto handle = reinterpret_cast<intptr_t>(mapping);
#else
    // MFD_CLOEXEC closes the descriptor on exec, so whoever starts the child has to carry it over
    // on purpose.
    const int fd = memfd_create("mphost-record", MFD_CLOEXEC);
    // A new memfd has length 0. It must be grown before use, since touching a mapped page beyond
    // its end raises SIGBUS.
    void* view = fd >= 0 && ftruncate(fd, static_cast<off_t>(mappingSize)) == 0
                     ? mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
    if (view == MAP_FAILED) {
        throw std::runtime_error("cannot make the memory shared with a child process");
    }
    const intptr_t handle = fd;
#endif
    // Constructing the layout zeroes it, so only the creating side may do this. In open it would
    // wipe the task already written for the child.
    auto* layout = new (view) RecordLayout();
    layout->magic = recordMagic;
    // Zero is a valid offset into a file, so "no crash place" needs -1.
    layout->faultOffset.store(-1);
    return SharedRecord(handle, layout);
}

SharedRecord SharedRecord::open(const std::string& text)
{
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // "12" is taken as 12, while "12x" stops at the x and is refused, as are an empty text and a
    // negative number.
    if (text.empty() || *end != '\0' || value < 0) {
        throw std::runtime_error("not a handle of shared memory: '" + text + "'");
    }
#if defined(_WIN32)
    auto* mapping = reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, mappingSize);
    if (view == nullptr) {
        throw std::runtime_error("cannot map the memory shared with the parent");
    }
#else
    void* view = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(value), 0);
    if (view == MAP_FAILED) {
        throw std::runtime_error("cannot map the memory shared with the parent");
    }
#endif
    auto* layout = static_cast<RecordLayout*>(view);
    if (layout->magic != recordMagic) {
        throw std::runtime_error("the memory shared with the parent is not mphost's");
    }
    return SharedRecord(static_cast<intptr_t>(value), layout);
}

SharedRecord::SharedRecord(SharedRecord&& other) noexcept : handle(other.handle), layout(other.layout)
{
    // A null layout tells the destructor that the moved-from object no longer owns the mapping or
    // the handle.
    other.layout = nullptr;
    other.handle = -1;
}

SharedRecord::~SharedRecord()
{
    if (layout == nullptr) {
        return;
    }
#if defined(_WIN32)
    UnmapViewOfFile(layout);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
    munmap(layout, mappingSize);
    ::close(static_cast<int>(handle));
#endif
}

std::string SharedRecord::handleArgument() const
{
    return std::to_string(static_cast<long long>(handle));
}

void SharedRecord::beginCall(const std::string& call)
{
    // The name and the start time go in before inCall is set, so a reader that sees a call in
    // progress finds its own details there.
    store(layout->call, textRoom, call.data(), call.size());
    layout->callStarted.store(nowMilliseconds());
    layout->inCall.store(1);
    layout->callCount.fetch_add(1);
}

void SharedRecord::endCall()
{
    // Checked while inCall is still 1, so a child ended here leaves a record that names the call
    // as in progress.
    checkWatchedHandle();
    layout->inCall.store(0);
}

void SharedRecord::watchHandle(intptr_t watchedHandle, const char* name)
{
#if !defined(_WIN32)
    struct stat status {};
    if (fstat(static_cast<int>(watchedHandle), &status) == 0) {
        // The name is kept as a pointer, not copied, so it must outlive this object. The device
        // and inode identify the file behind the number.
        watched = {watchedHandle, name, static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    }
#else
    (void)watchedHandle;
    (void)name;
#endif
}

void SharedRecord::checkWatchedHandle()
{
#if !defined(_WIN32)
    // A library may close every descriptor it finds, or reuse the number.
    if (watched.handle < 0) {
        return;
    }
    struct stat status {};
    // A failed fstat means the number is closed. One that succeeds with another device or inode
    // means the number was reused for a different file.
    const bool open = fstat(static_cast<int>(watched.handle), &status) == 0;
    if (open && static_cast<uint64_t>(status.st_dev) == watched.device &&
        static_cast<uint64_t>(status.st_ino) == watched.inode) {
        return;
    }
    char text[160];
    std::snprintf(text, sizeof(text), "the library %s %s (descriptor %d)", open ? "replaced" : "closed", watched.name,
                  static_cast<int>(watched.handle));
    markDeath(text, " during ");
    // _exit runs no atexit functions or static destructors, so none of the library's clean-up code
    // gets a turn.
    _exit(4);
#endif
}

bool SharedRecord::inCall() const
{
    return layout->inCall.load() != 0;
}

int64_t SharedRecord::callStarted() const
{
    return layout->callStarted.load();
}

std::string SharedRecord::currentCall() const
{
    return printable(layout->call, textRoom);
}

uint32_t SharedRecord::callCount() const
{
    return layout->callCount.load();
}

void SharedRecord::recordLine(const std::string& line)
{
    const uint32_t used = layout->recordBytes.load();
    // Once a line did not fit, later ones are dropped too, even short ones, so the record is a run
    // of lines without gaps until clearRecord.
    if (layout->recordOverflow.load() != 0 || used + line.size() + 1 > recordRoom) {
        layout->recordOverflow.store(1);
        return;
    }
    std::memcpy(layout->record + used, line.data(), line.size());
    layout->record[used + line.size()] = '\n';
    // The count moves last: "abc" at 0 fills bytes 0 to 3 with its newline, then the count becomes
    // 4. A death during the copy leaves the partial line uncounted. Load and store are separate
    // steps, so one thread at a time may add lines.
    layout->recordBytes.store(static_cast<uint32_t>(used + line.size() + 1));
}

void SharedRecord::clearRecord()
{
    layout->recordBytes.store(0);
    layout->recordOverflow.store(0);
}

void SharedRecord::setPlace(const std::string& where)
{
    store(layout->where, textRoom, where.data(), where.size());
}

void SharedRecord::setToken(const std::string& token)
{
    store(layout->token, sizeof(layout->token), token.data(), token.size());
}

std::string SharedRecord::token() const
{
    return printable(layout->token, sizeof(layout->token));
}

void SharedRecord::setTask(const std::string& task)
{
    // A task is refused rather than cut, since half a task would mislead the child. Exactly 1 MiB
    // still fits, as the length is stored and no terminator is needed.
    if (task.size() > taskRoom) {
        throw std::runtime_error("what a child is to do takes " + std::to_string(task.size() >> 10) +
                                 " KiB, more than the " + std::to_string(taskRoom >> 10) +
                                 " KiB it has room for: name fewer patterns");
    }
    std::memcpy(layout->task, task.data(), task.size());
    layout->taskBytes = static_cast<uint32_t>(task.size());
}

std::string SharedRecord::task() const
{
    const size_t bytes = layout->taskBytes < taskRoom ? layout->taskBytes : taskRoom;
    return std::string(layout->task, bytes);
}

void SharedRecord::markFaultOffset(int64_t offset)
{
    layout->faultOffset.store(offset);
}

void SharedRecord::markDeath(const char* what, const char* joiner)
{
    // One record per death: a second thread dying at the same moment waits
    // for the first to end the process.
    static std::atomic<bool> marked{false};
    // exchange returns the old value, so only the first caller gets false and writes. That caller
    // must then end the process, or the waiting threads sleep on.
    if (marked.exchange(true)) {
        while (true) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    store(layout->joiner, sizeof(layout->joiner), joiner, std::strlen(joiner));
    store(layout->death, textRoom, what, std::strlen(what));
}

bool SharedRecord::recordedLines(std::vector<std::string>& lines) const
{
    RecordSnapshot record = snapshot();
    lines = std::move(record.lines);
    return record.linesComplete;
}

RecordSnapshot SharedRecord::snapshot() const
{
    RecordSnapshot snapshot;
    snapshot.inCall = layout->inCall.load() != 0;
    snapshot.call = currentCall();
    snapshot.where = printable(layout->where, textRoom);
    snapshot.death = printable(layout->death, textRoom);
    snapshot.joiner = printable(layout->joiner, sizeof(layout->joiner));
    // What the child may have written there is one of its joiners.
    if (snapshot.joiner != "" && snapshot.joiner != " during " && snapshot.joiner != ", during ") {
        snapshot.joiner = " in ";
    }
    size_t used = layout->recordBytes.load();
    // The count lies in memory the library can overwrite, so it is capped before it bounds the
    // loop below.
    used = used < recordRoom ? used : recordRoom;
    snapshot.linesComplete = layout->recordOverflow.load() == 0;
    snapshot.faultOffset = layout->faultOffset.load();
    std::string line;
    for (size_t i = 0; i < used; ++i) {
        const char c = layout->record[i];
        if (c == '\n') {
            // Only a newline completes a line; bytes after the last one are left out.
            snapshot.lines.push_back(line);
            line.clear();
        } else {
            const auto byte = static_cast<unsigned char>(c);
            line.push_back(byte >= 0x20 && byte != 0x7F ? c : '?');  // UTF-8 of module ids stays
        }
    }
    return snapshot;
}

}  // namespace mphost

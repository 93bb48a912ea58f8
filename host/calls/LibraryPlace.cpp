/*
 * Remembers the address span of the library loaded last and how pieces of its image map to its
 * file, and looks addresses up in both. libraryPlaced() replaces everything at a load, while
 * libraryLeftItsPlace() only sets a flag, so an address still resolves after the unload. The
 * lookups read atomics and a fixed array and allocate nothing, as a crash handler needs.
 */
#include "LibraryPlace.h"

#include <algorithm>
#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace mphost {

namespace {

// The end is exclusive. Both are 0 until the first load, which puts every address Elsewhere.
std::atomic<uintptr_t> placeStart{0};
std::atomic<uintptr_t> placeEnd{0};
std::atomic<bool> placeGone{false};

// Where the library's file lies in its image: a piece each of its sections
// (its loaded segments natively), from `image` bytes past its start, `size`
// bytes of it from `file` in the file. Written at a load, read by the crash
// handlers.
struct FilePiece {
    uintptr_t image;
    uintptr_t size;
    uintptr_t file;
};
constexpr size_t mostPieces = 32;
FilePiece pieces[mostPieces];
std::atomic<size_t> pieceCount{0};
uintptr_t imageBase = 0;

#if !defined(_WIN32)
// `bias` goes in and picks the object; the rest is filled in by spanOf().
struct Span {
    uintptr_t bias;
    uintptr_t start;
    uintptr_t end;
    size_t pieces;
};

// The span of the loaded segments of the object loaded at `bias`.
int spanOf(dl_phdr_info* info, size_t, void* found)
{
    auto* span = static_cast<Span*>(found);
    // Not the object looked for: 0 lets dl_iterate_phdr go on to the next one.
    if (info->dlpi_addr != span->bias) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            span->start = span->start == 0 ? start : std::min(span->start, start);
            span->end = std::max<uintptr_t>(span->end, start + segment.p_memsz);
            if (span->pieces < mostPieces) {
                // The size in the file, not in memory: zero-filled data past it has no place in
                // the file, and fileOffsetOf() answers -1 there.
                pieces[span->pieces++] = {segment.p_vaddr, segment.p_filesz, segment.p_offset};
            }
        }
    }
    return span->end != 0 ? 1 : 0;
}
#endif

}  // namespace

void libraryPlaced(void* handle)
{
    uintptr_t start = 0;
    uintptr_t end = 0;
#if defined(_WIN32)
    const auto* base = static_cast<const BYTE*>(handle);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    start = reinterpret_cast<uintptr_t>(base);
    end = start + nt->OptionalHeader.SizeOfImage;
    pieceCount.store(0);
    size_t count = 0;
    // The headers lie at the same offset in the image as in the file.
    pieces[count++] = {0, nt->OptionalHeader.SizeOfHeaders, 0};
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD s = 0; s < nt->FileHeader.NumberOfSections && count < mostPieces; ++s, ++section) {
        pieces[count++] = {section->VirtualAddress, section->SizeOfRawData, section->PointerToRawData};
    }
    imageBase = start;
    pieceCount.store(count);
#else
    link_map* map = nullptr;
    // No piece counts while the table is rewritten; the new count is stored once the entries and
    // imageBase are in place.
    pieceCount.store(0);
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        Span span{map->l_addr, 0, 0, 0};
        dl_iterate_phdr(spanOf, &span);
        start = span.start;
        end = span.end;
        imageBase = map->l_addr;
        pieceCount.store(span.pieces);
    }
#endif
    placeGone.store(false);
    placeStart.store(start);
    placeEnd.store(end);
}

void libraryLeftItsPlace()
{
    placeGone.store(true);
}

PlaceOf placeOf(uintptr_t address)
{
    if (address < placeStart.load() || address >= placeEnd.load()) {
        return PlaceOf::Elsewhere;
    }
    return placeGone.load() ? PlaceOf::UnloadedLibrary : PlaceOf::Library;
}

int64_t fileOffsetOf(uintptr_t address)
{
    if (placeOf(address) == PlaceOf::Elsewhere) {
        return -1;
    }
    // With a piece at image 0x1000, size 0x200, file 0x400, an address 0x1010 past the base gives
    // 0x410; one 0x1300 past it lies in no such piece.
    const uintptr_t inImage = address - imageBase;
    const size_t count = pieceCount.load();
    for (size_t p = 0; p < count && p < mostPieces; ++p) {
        if (inImage >= pieces[p].image && inImage - pieces[p].image < pieces[p].size) {
            return static_cast<int64_t>(pieces[p].file + (inImage - pieces[p].image));
        }
    }
    return -1;
}

}  // namespace mphost

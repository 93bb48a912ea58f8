// MP_SANITIZED is defined in a build with AddressSanitizer, ThreadSanitizer
// or MemorySanitizer, which own the allocator, the signal handlers and the
// address space themselves.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MP_SANITIZED 1
#endif
#endif

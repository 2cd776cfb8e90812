#pragma once

// Builds a function for several instruction sets, picked once at load time by an ifunc resolver.
// Sanitizer builds take the baseline only: the resolver runs while the program is still being
// loaded, before ThreadSanitizer's runtime is ready, and its instrumented code crashes there.
// ZOLV_TARGET_VERSIONS is 1 where a function may also come as versions of its own per instruction
// set (target("default") and target("avx2") overloads, picked by the same kind of resolver), 0 in
// the sanitizer builds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZOLV_TARGET_CLONES(...)
#define ZOLV_TARGET_VERSIONS 0
#else
#define ZOLV_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#define ZOLV_TARGET_VERSIONS 1
#endif

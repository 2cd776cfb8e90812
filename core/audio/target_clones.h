#pragma once

// Builds a function for several instruction sets, picked once at load time by an ifunc resolver.
// Sanitizer builds take the baseline only: the resolver runs while the program is still being
// loaded, before ThreadSanitizer's runtime is ready, and its instrumented code crashes there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZOLV_TARGET_CLONES(...)
#else
#define ZOLV_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif

/* The imports of the RNNoise module, as its Emscripten glue would supply them. */
#include "rnnoise_module_environment.h"

#include <stdio.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <string.h>

enum { kWasmPageBytes = 65536 };

/* emscripten_resize_heap: grows the linear memory to at least the requested byte size. */
u32 Z_aZ_a(struct Z_a_instance_t *environment, u32 requestedBytes)
{
    wasm_rt_memory_t *memory = &environment->module->w2c_c;
    const uint64_t neededPages = ((uint64_t)requestedBytes + kWasmPageBytes - 1) / kWasmPageBytes;
    if (neededPages <= memory->pages)
        return 1;
    return wasm_rt_grow_memory(memory, (uint32_t)(neededPages - memory->pages)) != (uint32_t)-1;
}

/* emscripten_memcpy_big: a bounds-checked move inside the linear memory. */
void Z_aZ_b(struct Z_a_instance_t *environment, u32 destination, u32 source, u32 count)
{
    wasm_rt_memory_t *memory = &environment->module->w2c_c;
    if ((uint64_t)destination + count > memory->size || (uint64_t)source + count > memory->size)
        wasm_rt_trap(WASM_RT_TRAP_OOB);
    memmove(memory->data + destination, memory->data + source, count);
}

void zolv_rnnoise_trap(wasm_rt_trap_t code)
{
    fprintf(stderr, "RNNOISE_TRAP code=%d\n", (int)code);
    abort();
}

/* The runtime's own free unmaps only the used part of the 8 GiB guard-page reservation that each
   instance makes (wasm-rt-impl.c reserves 0x200000000 bytes), so the whole reservation is released
   here, in one call: unmapping the used part first and the rest afterwards would leave a hole in
   between that another thread's mmap can take (a heap block, a thread stack), and the second unmap
   would then take that mapping away under its owner. The runtime's unmap is made empty instead (a
   length of 0 fails without touching anything). */
void zolv_rnnoise_release_instance(Z_rnnoise_instance_t *module)
{
    uint8_t *reservation = module->w2c_c.data;
    module->w2c_c.size = 0;
    Z_rnnoise_free(module);
    if (reservation)
        munmap(reservation, (size_t)0x200000000ull);
}

/* Force-included into wabt's runtime: a trap inside RNNoise ends the process instead of jumping to
   a process-wide jmp_buf that instances on other threads would share. */
#pragma once
#include "wasm-rt.h"
void zolv_rnnoise_trap(wasm_rt_trap_t code);
#define WASM_RT_TRAP_HANDLER zolv_rnnoise_trap

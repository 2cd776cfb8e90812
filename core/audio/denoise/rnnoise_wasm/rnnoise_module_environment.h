/* The import environment of one RNNoise module instance: its two imports (heap growth and a bulk
   copy) work on the memory of the instance they belong to. */
#pragma once

#include "rnnoise_module.h"

struct Z_a_instance_t {
    Z_rnnoise_instance_t *module;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Frees an instance and its whole memory reservation. */
void zolv_rnnoise_release_instance(Z_rnnoise_instance_t *module);

#ifdef __cplusplus
}
#endif

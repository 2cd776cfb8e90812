// A tiny native model library for the loader tests: a context that counts its destruction and a
// block model that halves the signal.
#include <cstddef>

extern "C" {

__attribute__((visibility("default"))) void zolv_test_model_destroy(void *context)
{
    ++*static_cast<int *>(context);
}

__attribute__((visibility("default"))) bool zolv_test_model_process(void *, float *left, float *right,
                                                                    std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] *= 0.5f;
        right[i] *= 0.5f;
    }
    return true;
}
}

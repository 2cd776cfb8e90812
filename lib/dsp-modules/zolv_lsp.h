#pragma once

/*
 * zolv_lsp: LSP Plugins modules run headless behind a small C interface.
 *
 * Every function accepts a null handle and then returns 0 (or null, or does nothing). Refusals
 * are reported only by a 0 or null result; there are no error texts. Texts returned by the
 * library are owned by it and stay valid for the life of the process.
 *
 * An instance is driven by one thread at a time. Settings made with zolv_lsp_set take effect at
 * the start of the next zolv_lsp_process call; once the instance has processed audio, a level,
 * ratio or frequency set then slides to its new value over the following calls (1 dB or 0.1 octave
 * per millisecond) instead of jumping, while zolv_lsp_get reads the value set. A fresh instance,
 * and one a reset has just renewed, hears its settings at once. Type and descriptor functions need
 * no instance and may be called from any thread.
 */

#include <stdint.h>

#if defined(ZOLV_LSP_BUILDING)
#define ZOLV_LSP_API __attribute__((visibility("default")))
#else
#define ZOLV_LSP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zolv_lsp_instance zolv_lsp_instance;

/* Parameter descriptor record, 48 bytes; the library never writes the last four. */
typedef struct zolv_lsp_descriptor {
    const char *id;          /* port identifier */
    const char *name;        /* display name */
    uint32_t unit;           /* unit code, see zolv_lsp_unit_name */
    uint32_t flags;          /* port flags: 0x2 upper bound, 0x4 lower bound, 0x10 logarithmic,
                                0x20 integer, 0x200 peak meter, 0x400 cyclic */
    float minimum;
    float maximum;
    float default_value;
    float step;
    uint32_t item_count;     /* enumeration items, 0 when the port has none */
    uint32_t reserved;       /* left untouched */
} zolv_lsp_descriptor;

/* Kind codes of zolv_lsp_descriptor_kind. */
enum {
    ZOLV_LSP_KIND_NUMBER = 0,
    ZOLV_LSP_KIND_BOOLEAN = 1,
    ZOLV_LSP_KIND_ENUMERATION = 2,
    ZOLV_LSP_KIND_AMPLITUDE_GAIN = 3,
    ZOLV_LSP_KIND_POWER_GAIN = 4
};

/* Frame: types, instances, processing. */
ZOLV_LSP_API uint32_t zolv_lsp_api_version(void);
ZOLV_LSP_API uint32_t zolv_lsp_type_count(void);
ZOLV_LSP_API const char *zolv_lsp_type_id(uint32_t index);
ZOLV_LSP_API zolv_lsp_instance *zolv_lsp_create(const char *type_id, int32_t sample_rate,
                                                uint32_t max_block_frames);
ZOLV_LSP_API void zolv_lsp_destroy(zolv_lsp_instance *handle);
/* input and output hold 2 x frames interleaved floats (left, right); sidechain too, or null.
   output may equal input. */
ZOLV_LSP_API int32_t zolv_lsp_process(zolv_lsp_instance *handle, const float *input,
                                      const float *sidechain, float *output, uint32_t frames);
ZOLV_LSP_API uint32_t zolv_lsp_latency(zolv_lsp_instance *handle);
ZOLV_LSP_API int64_t zolv_lsp_tail(zolv_lsp_instance *handle);
/* Drops the signal history and clears the meters; settings stay. Returns at once: when no fresh
   instance is ready yet (a second reset within moments of the first), the history is dropped at
   the start of the first process call after one is, and the module goes on with its running
   instance until then. Process, set and reset allocate nothing, take no lock and make no system
   call. */
ZOLV_LSP_API int32_t zolv_lsp_reset(zolv_lsp_instance *handle);

/* Parameters of an instance and control values. */
ZOLV_LSP_API uint64_t zolv_lsp_parameter_count(zolv_lsp_instance *handle);
ZOLV_LSP_API int32_t zolv_lsp_parameter(zolv_lsp_instance *handle, uint32_t index,
                                        zolv_lsp_descriptor *record);
ZOLV_LSP_API const char *zolv_lsp_parameter_item(zolv_lsp_instance *handle, uint32_t index,
                                                 uint32_t item);
ZOLV_LSP_API int32_t zolv_lsp_set(zolv_lsp_instance *handle, const char *port_id, float value);
ZOLV_LSP_API int32_t zolv_lsp_get(zolv_lsp_instance *handle, const char *port_id, float *value);
ZOLV_LSP_API int32_t zolv_lsp_validate(zolv_lsp_instance *handle, const char *port_id,
                                       float value);

/* Parameters of a type, without an instance. */
ZOLV_LSP_API uint32_t zolv_lsp_descriptor_count(const char *type_id);
ZOLV_LSP_API int32_t zolv_lsp_descriptor_parameter(const char *type_id, uint32_t index,
                                                   zolv_lsp_descriptor *record);
ZOLV_LSP_API const char *zolv_lsp_descriptor_item(const char *type_id, uint32_t index,
                                                  uint32_t item);
ZOLV_LSP_API uint32_t zolv_lsp_descriptor_kind(const char *type_id, uint32_t index);
ZOLV_LSP_API const char *zolv_lsp_unit_name(uint32_t unit);

/* Path ports, meshes and matcher profiles. */
ZOLV_LSP_API int32_t zolv_lsp_set_path(zolv_lsp_instance *handle, const char *port_id,
                                       const char *path);
ZOLV_LSP_API uint32_t zolv_lsp_mesh(zolv_lsp_instance *handle, const char *port_id, float *buffer,
                                    uint32_t capacity, uint32_t *buffers, uint32_t *items);
ZOLV_LSP_API uint64_t zolv_lsp_profile_get(zolv_lsp_instance *handle, uint32_t index,
                                           uint32_t *header, float *data, uint32_t capacity);
ZOLV_LSP_API int32_t zolv_lsp_profile_set(zolv_lsp_instance *handle, uint32_t index,
                                          const uint32_t *header, const float *data,
                                          uint32_t count);

#ifdef __cplusplus
}
#endif

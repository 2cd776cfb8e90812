#pragma once

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// The process-wide LV2 world: every installed LV2 bundle found by lilv's normal search (LV2_PATH,
// else the default locations), loaded once, on first use, and kept for the life of the process.
// lilv is not thread-safe: every call that reads the world or creates or frees an instance runs
// under lock().

namespace zolv::lsp {

class Lv2World
{
public:
    // The world, loaded on the first call (thread-safe); never destroyed, since module metadata
    // and instances refer to it until the process ends.
    static Lv2World &instance();

    std::unique_lock<std::mutex> lock();

    LilvWorld *world() const { return world_; }

    // The plug-in with that URI, or null when no installed bundle holds it. Caller holds lock().
    const LilvPlugin *findPlugin(const std::string &uri) const;

    // Features handed to every instance: URI mapping (the only one LSP's modules require).
    const LV2_Feature *const *features() const { return features_; }

    LV2_URID map(const char *uri);

    // Nodes of the vocabulary the library reads, made once.
    struct Vocabulary {
        LilvNode *inputPort;
        LilvNode *outputPort;
        LilvNode *audioPort;
        LilvNode *controlPort;
        LilvNode *atomPort;
        LilvNode *designation;
        LilvNode *enabled;
        LilvNode *toggled;
        LilvNode *integer;
        LilvNode *enumeration;
        LilvNode *logarithmic;
        LilvNode *strictBounds;
        LilvNode *reportsLatency;
        LilvNode *connectionOptional;
        LilvNode *unit;
        LilvNode *unitSymbol;
        LilvNode *minimumSize;
        LilvNode *portNotification;
        LilvNode *portIndex;
        LilvNode *protocol;
        LilvNode *peakProtocol;
    };
    const Vocabulary &vocabulary() const { return vocabulary_; }

    Lv2World(const Lv2World &) = delete;
    Lv2World &operator=(const Lv2World &) = delete;

private:
    Lv2World();

    static LV2_URID mapCallback(LV2_URID_Map_Handle handle, const char *uri);
    static const char *unmapCallback(LV2_URID_Unmap_Handle handle, LV2_URID urid);

    LilvWorld *world_ = nullptr;
    mutable std::mutex mutex_;
    Vocabulary vocabulary_{};

    std::mutex uridMutex_;
    std::unordered_map<std::string, LV2_URID> urids_;
    std::deque<std::string> uris_; // index urid - 1; a deque keeps the texts in place
    LV2_URID_Map uridMap_{};
    LV2_URID_Unmap uridUnmap_{};
    LV2_Feature mapFeature_{};
    LV2_Feature unmapFeature_{};
    const LV2_Feature *features_[3] = {};
};

} // namespace zolv::lsp

#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace zolv::platform::host {

// A short, single-threaded session with the sound server for programs that run one command: list
// its modules, sinks, sources and recording streams, load and unload modules, set the defaults and
// move recording streams. Every call waits at most the session's time limit and answers with
// libpulse's error code (0 for success) and its text.
//
// Thread use: one thread.
class PulseServerSession
{
public:
    struct Module {
        std::uint32_t index = 0;
        std::string name;
        std::string argument;
    };
    struct Device {
        std::uint32_t index = 0;
        std::string name;
        std::uint32_t ownerModule = 0xFFFFFFFFu;
        std::string description;
        std::string slot;         // "zolv.endpoint.slot"
        std::string masterDevice; // "device.master_device"
        std::uint32_t rate = 0;
        std::uint32_t channels = 0;
        std::string format;     // pa_sample_format_to_string
        std::string channelMap; // pa_channel_map_snprint
        bool monitor = false;   // a sink's monitor source
    };
    struct RecordingStream {
        std::uint32_t index = 0;
        std::uint32_t source = 0;
    };
    struct Listing {
        std::string serverName;
        std::string serverVersion;
        std::string defaultSink;
        std::string defaultSource;
        std::vector<Module> modules;
        std::vector<Device> sinks;
        std::vector<Device> sources;
        std::vector<RecordingStream> recordings;
    };

    explicit PulseServerSession(int timeoutMs);
    ~PulseServerSession();
    PulseServerSession(const PulseServerSession &) = delete;
    PulseServerSession &operator=(const PulseServerSession &) = delete;

    std::uint32_t connect();
    std::uint32_t list(Listing &listing);
    std::uint32_t loadModule(const std::string &name, const std::string &argument, std::uint32_t &index);
    std::uint32_t unloadModule(std::uint32_t index);
    std::uint32_t setDefaultSink(const std::string &name);
    std::uint32_t setDefaultSource(const std::string &name);
    std::uint32_t moveRecording(std::uint32_t stream, const std::string &source);

    // The text of the last failure's code.
    QString errorText() const { return m_errorText; }

private:
    // Runs the loop until `done` holds, the context fails or the time is up.
    std::uint32_t await(const bool &done, pa_operation *operation);
    std::uint32_t fail(std::uint32_t code);

    int m_timeoutMs;
    pa_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    QString m_errorText;
};

} // namespace zolv::platform::host

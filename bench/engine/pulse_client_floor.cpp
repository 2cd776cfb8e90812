// What the sound library itself costs for the engine's stream layout: the least a client of the
// server can do to carry a microphone to playback sinks at a given period. One record stream on the
// source (a fragment of one period) and one playback stream per sink (four periods of target
// length, one period of minimum request, no prebuffer, the engine's own buffer attributes and
// flags), all on the library's threaded main loop; every captured fragment is written to each sink
// from the read callback itself: no device thread, no engine thread, no queue. The process's share
// of a core over the measured seconds is what the library's thread and the kernel cost for these
// streams, the floor under any client's threads that carries the same streams.
// scripts/engine_session_cpu.py runs it on the same server layout as the engine.
//
//   pulse_client_floor <source> <period ms> <settle s> <seconds> <sink>...
//
// PULSE_SERVER names the server. Prints one line: "floor_percent=<share> packets=<per second>".

#include <pulse/pulseaudio.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kFrameBytes = kChannels * sizeof(float);
constexpr std::uint32_t kPlaybackTargetPeriods = 4; // as the engine's playback streams

struct Client {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *record = nullptr;
    std::vector<pa_stream *> playbacks;
    std::uint64_t packets = 0;
};

void onContextState(pa_context *, void *userdata)
{
    pa_threaded_mainloop_signal(static_cast<Client *>(userdata)->loop, 0);
}

void onStreamState(pa_stream *, void *userdata)
{
    pa_threaded_mainloop_signal(static_cast<Client *>(userdata)->loop, 0);
}

void onReadable(pa_stream *stream, std::size_t, void *userdata)
{
    auto &client = *static_cast<Client *>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void *data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        if (data) {
            for (pa_stream *playback : client.playbacks)
                pa_stream_write(playback, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
            ++client.packets;
        }
        pa_stream_drop(stream);
    }
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

bool waitReady(Client &client, pa_stream *stream)
{
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            return true;
        if (!PA_STREAM_IS_GOOD(state))
            return false;
        pa_threaded_mainloop_wait(client.loop);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: pulse_client_floor <source> <period ms> <settle s> <seconds> <sink>...\n");
        return 2;
    }
    const std::string source = argv[1];
    const auto periodBytes = std::uint32_t(std::strtoul(argv[2], nullptr, 10) * kRate / 1000 * kFrameBytes);
    const double settle = std::strtod(argv[3], nullptr);
    const double seconds = std::strtod(argv[4], nullptr);
    if (periodBytes == 0 || seconds <= 0.0) {
        std::fprintf(stderr, "pulse_client_floor: a period and a measured time above 0 are needed\n");
        return 2;
    }

    Client client;
    client.loop = pa_threaded_mainloop_new();
    client.context = pa_context_new(pa_threaded_mainloop_get_api(client.loop), "pulse_client_floor");
    pa_context_set_state_callback(client.context, onContextState, &client);
    pa_threaded_mainloop_lock(client.loop);
    if (pa_threaded_mainloop_start(client.loop) < 0 || pa_context_connect(client.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        std::fprintf(stderr, "pulse_client_floor: no sound server\n");
        return 1;
    }
    while (pa_context_get_state(client.context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(client.context))) {
            std::fprintf(stderr, "pulse_client_floor: the sound server refused the connection\n");
            return 1;
        }
        pa_threaded_mainloop_wait(client.loop);
    }

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE
                                         | PA_STREAM_DONT_MOVE);
    pa_buffer_attr attributes;
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = kPlaybackTargetPeriods * periodBytes;
    attributes.prebuf = 0;
    attributes.minreq = periodBytes;
    attributes.fragsize = periodBytes;
    for (int n = 5; n < argc; ++n) {
        pa_stream *playback = pa_stream_new(client.context, "floor playback", &spec, nullptr);
        pa_stream_set_state_callback(playback, onStreamState, &client);
        if (pa_stream_connect_playback(playback, argv[n], &attributes, flags, nullptr, nullptr) < 0 || !waitReady(client, playback)) {
            std::fprintf(stderr, "pulse_client_floor: cannot play to %s\n", argv[n]);
            return 1;
        }
        client.playbacks.push_back(playback);
    }
    client.record = pa_stream_new(client.context, "floor record", &spec, nullptr);
    pa_stream_set_state_callback(client.record, onStreamState, &client);
    pa_stream_set_read_callback(client.record, onReadable, &client);
    if (pa_stream_connect_record(client.record, source.c_str(), &attributes, flags) < 0 || !waitReady(client, client.record)) {
        std::fprintf(stderr, "pulse_client_floor: cannot record %s\n", source.c_str());
        return 1;
    }
    pa_threaded_mainloop_unlock(client.loop);

    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    pa_threaded_mainloop_lock(client.loop);
    const std::uint64_t packetsBefore = client.packets;
    pa_threaded_mainloop_unlock(client.loop);
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    pa_threaded_mainloop_lock(client.loop);
    const std::uint64_t packets = client.packets - packetsBefore;
    pa_threaded_mainloop_unlock(client.loop);
    std::printf("floor_percent=%.2f packets=%.0f\n", 100.0 * cpu / wall, double(packets) / wall);
    std::fflush(stdout);
    pa_threaded_mainloop_stop(client.loop);
    return 0;
}

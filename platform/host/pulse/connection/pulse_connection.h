#pragma once

#include "platform/host/audio/interfaces/endpoint_directory.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_sink_info;
struct pa_source_info;
struct pa_server_info;
struct pa_sink_input_info;
struct pa_source_output_info;

namespace zolv::platform::host {

class PulseServedLoop;

// Drops the caller's reference to an operation it does not wait for (none is fine).
void forgetOperation(pa_operation *operation);

// What the server's device properties and ports tell of the hardware behind a device.
struct PulseDeviceFacts {
    std::string bus; // "usb", "pci", "bluetooth", …; empty for a device the server makes itself
    std::string vendorId;
    std::string productId;
    std::string serial;
    std::string busPath;
    std::string deviceString; // a Bluetooth device's address
    std::uint32_t ports = 0;
    bool activePortKnown = false;     // the active port can tell whether something is plugged in
    bool activePortAvailable = false; // … and something is
    bool hardwareMute = false;
    std::string zolvSlot;     // "zolv.endpoint.slot": a slot of the system's own virtual audio device
    std::string masterDevice; // a filter source's master (a remap source over a sink's monitor)

    bool operator==(const PulseDeviceFacts &) const = default;
};

// One server device as the connection knows it: its endpoint description and what a stream on it
// needs (the server's own name, its channel layout).
struct PulseDevice {
    EndpointDescription endpoint;
    std::string serverName;
    std::uint32_t index = 0; // reused by the server: only to map removal events back to a name
    bool isSink = false;
    std::vector<std::uint8_t> channelPositions; // one server channel position per channel
    std::string monitorName;                    // a sink's monitor source
    std::vector<std::uint32_t> channelVolumes;  // the server's volume of each channel
    PulseDeviceFacts facts;
    bool nullSink = false; // a sink with no device behind it, which renders on a timer of its own
    std::uint32_t ownerModule = 0xFFFFFFFFu; // the module that made it (none: the invalid index)
};

// A client's stream on the server: a playback stream (sink input) or a record stream (source
// output), with the process that says it owns it.
struct PulseClientStream {
    std::uint32_t index = 0;       // the server's, reused
    std::uint32_t deviceIndex = 0; // its sink or source
    bool isPlayback = true;
    std::uint32_t pid = 0; // 0 when the client did not tell
    bool corked = false;
    std::uint32_t ownerModule = 0xffffffffu; // the module that made it, not a client (a loopback's pair)

    bool operator==(const PulseClientStream &) const = default;
};

// The device description of a sink or source as the server lists it.
PulseDevice describeSink(const pa_sink_info &info);
PulseDevice describeSource(const pa_source_info &info);

// A connection to the sound server: libpulse's threaded main loop and context, and the server's
// sinks, sources and defaults kept current by its change events. Every device change is passed to
// the listener as the list before and after, so that whoever holds the connection can turn it into
// notifications.
//
// Thread use: connect from any thread but the library's; the device queries from any thread (they
// read a copy under a mutex and never wait on the server). Lock is for code that calls libpulse; it
// must not be taken on the library's own thread, whose callbacks already hold it. The listener runs
// on the library's thread.
//
// A served connection (openServed) has no thread of the library's: its plain main loop is run by the
// one thread that uses it (a device path's thread, which waits on servedLoop() beside its other
// handles), its callbacks run there, its lock is no lock, and its waits run the loop on the waiting
// thread. It subscribes to nothing: its device and stream queries are the directory connection's.
class PulseConnection
{
public:
    struct Change {
        std::vector<PulseDevice> before;
        std::vector<PulseDevice> after;
        std::string defaultSinkBefore, defaultSourceBefore, defaultSinkAfter, defaultSourceAfter;
    };
    using Listener = std::function<void(const Change &)>;
    // A client stream the connection had not seen before (a new index), told once it names its
    // device: a player opened a stream.
    using StreamArrivalListener = std::function<void(const PulseClientStream &)>;

    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    // Connects to the server libpulse finds (PULSE_SERVER, then the user's runtime folder) or to
    // `server` when given, and reads its devices; null with the reason when no server answers
    // within the timeout. `serverStalled`, when given, says whether a server took the connection but
    // did not answer in time (a stall), as against no server at all or one that refused.
    static std::shared_ptr<PulseConnection> open(const QString &server, int timeoutMs, QString *error,
                                                 bool *serverStalled = nullptr);
    // How a connection's audio blocks travel. Through shared memory, the server hands every block
    // a client wrote back in a release message of its own, a wake of the client's thread for each
    // block; a playback that writes a small block each period spends fewer wakes and about the
    // same processor time when its blocks go through the socket. A capture keeps shared memory:
    // the blocks it reads cost no message back.
    enum class Blocks { SharedMemory, Socket };

    // A served connection to the server `directory` is connected to, on the calling thread, which
    // then owns it; null with the reason as open() says. A time-out marks the directory stalled too.
    static std::shared_ptr<PulseConnection> openServed(const std::shared_ptr<PulseConnection> &directory, Blocks blocks,
                                                       int timeoutMs, QString *error, bool *serverStalled = nullptr);
    bool served() const { return m_served != nullptr; }
    // A served connection's loop, the handle its thread waits on; null for a threaded connection.
    PulseServedLoop *servedLoop() const { return m_served.get(); }
    // Served: the loop's thread has news from a callback (its wait returns). Threaded: nothing.
    void markServedWake() const;

    // The server is PipeWire's pulse server ("PulseAudio (on PipeWire …)"), which its server
    // information says; known once open() returned.
    bool onPipeWire() const { return m_pipeWire.load(std::memory_order_acquire); }
    // False once the server connection has died; it never comes back (open a new connection).
    bool alive() const { return m_alive.load(std::memory_order_acquire); }

    std::vector<PulseDevice> devices() const;
    // Rises with every change of the device list or the defaults, before that change's listeners
    // run: a list read after reading this number is at least as new as the number says.
    std::uint64_t deviceRevision() const { return m_deviceRevision.load(std::memory_order_acquire); }
    // By endpoint id, or by the server's device name when exactly one device has it.
    bool device(std::u16string_view endpointId, PulseDevice &device) const;
    std::string defaultSinkName() const;
    std::string defaultSourceName() const;
    // Every client's playback and record stream on the server (ours included).
    std::vector<PulseClientStream> clientStreams() const;
    void setListener(Listener listener);
    // Further listeners of every device change, on the library's thread like the listener; one
    // removed while it runs may still be called once more: it should hold what it touches.
    std::uint64_t addDeviceListener(Listener listener);
    void removeDeviceListener(std::uint64_t id);
    // Called on the library's thread after the client stream list changed (a stream came, changed
    // or went, or the connection died); it must return quickly and never wait. A listener removed
    // while it runs may still be called once more: it should hold what it touches.
    std::uint64_t addClientStreamListener(std::function<void()> listener);
    void removeClientStreamListener(std::uint64_t id);
    // Runs on the library's thread, outside the connection's mutex; empty: none.
    void setStreamArrivalListener(StreamArrivalListener listener);
    // Returns once no listener runs on the library's thread (at once on that thread): a caller that
    // removed listeners holding a pointer to itself calls it before it goes.
    void waitForListenerCalls() const;

    pa_context *context() const { return m_context; }
    pa_threaded_mainloop *mainLoop() const { return m_loop; }
    pa_mainloop_api *api() const;

    // The library's lock (a no-op on the library's own thread).
    class Lock
    {
    public:
        explicit Lock(const PulseConnection &connection);
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pa_threaded_mainloop *m_loop = nullptr;
    };
    // Lock held: waits until done() holds, the connection dies or timeoutMs pass; done()'s result.
    // Once a wait has run out, later ones do not wait until the server has answered again.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs) const;
    // The server stopped answering: a wait on it ran out and it has not answered since.
    bool stalled() const { return m_stalled.load(std::memory_order_acquire); }
    // Lock held: wakes every waitUntil.
    void wakeWaiters() const;
    // A wait on the server elsewhere ran out: later waits do not wait until it answers again.
    void noteUnanswered() const;

    // Called by the server's callbacks (library thread).
    void contextStateChanged();
    void refreshSink(std::uint32_t index);
    void refreshSource(std::uint32_t index);
    void refreshServer();
    void forgetDevice(std::uint32_t index, bool isSink);
    void storeSink(const pa_sink_info &info);
    void storeSource(const pa_source_info &info);
    void storeServer(const pa_server_info &info);
    // A module's "master" argument, asked for a filter source that names no master (PipeWire's).
    void storeModuleMaster(std::uint32_t module, const std::string &master);
    void refreshClientStream(std::uint32_t index, bool isPlayback);
    void storeClientStream(const PulseClientStream &stream);
    void forgetClientStream(std::uint32_t index, bool isPlayback);
    void listingDone();
    void serverAnswered();

private:
    PulseConnection();
    void publish(Change change);
    void publishClientStreams();
    // Applies `change` to the device list and defaults under the mutex and publishes the result.
    void edit(const std::function<void()> &change);
    Change snapshotLocked() const;
    // Lock held, the server unanswered: marks the connection stalled and asks the server again.
    void startStallProbe() const;

    pa_threaded_mainloop *m_loop = nullptr;
    std::unique_ptr<PulseServedLoop> m_served;      // a served connection's loop
    std::shared_ptr<PulseConnection> m_directory; // a served connection's device and stream lists
    QString m_server;                             // the address it connected to (empty: libpulse's choice)
    pa_context *m_context = nullptr;
    std::atomic<bool> m_alive{false};
    mutable std::atomic<bool> m_stalled{false};
    int m_listingsPending = 0; // library lock held
    bool m_listed = false;     // library lock held
    std::atomic<bool> m_pipeWire{false}; // the server is PipeWire's pulse server

    mutable std::mutex m_mutex; // the device list, defaults and listener
    std::vector<PulseDevice> m_devices;
    std::atomic<std::uint64_t> m_deviceRevision{0}; // written under m_mutex
    std::string m_defaultSink;
    std::string m_defaultSource;
    std::vector<PulseClientStream> m_clientStreams;
    // The streams told to the arrival listener, each once it first named its device (PipeWire's
    // server lists a new stream before it is linked to one).
    std::vector<std::pair<bool, std::uint32_t>> m_announcedStreams; // (isPlayback, index)
    Listener m_listener;
    std::vector<std::pair<std::uint64_t, Listener>> m_deviceListeners;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> m_clientStreamListeners;
    std::uint64_t m_nextListenerId = 1;
    StreamArrivalListener m_streamArrivalListener;
};

// The endpoint id of a server device: stable across restarts, built from the server's device name.
std::u16string pulseEndpointId(bool isSink, const std::string &serverName);

} // namespace zolv::platform::host

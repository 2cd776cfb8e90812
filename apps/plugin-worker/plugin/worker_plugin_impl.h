#pragma once

// The hosted plug-in's data and the areas that work on it, one source file each:
//   worker_plugin_lifecycle.cpp  initialisation, bus negotiation, activation, idle, teardown
//   worker_plugin_edits.cpp      the edit ring, host edits and rollback, returned values
//   component_handler.cpp        the plug-in's callbacks (Handler)
//   worker_plugin_state.cpp      state capture and restore
//   worker_plugin_info.cpp       the information document and its refreshes
//   worker_plugin_process.cpp    block processing and the parameter flush
//   worker_plugin_editor.cpp     the editor window: opening, removal, the view's resizes

#include "apps/plugin-worker/editor/editor.h"
#include "apps/plugin-worker/editor/editor_owner.h"
#include "apps/plugin-worker/editor/editor_run_loop.h"
#include "apps/plugin-worker/editor/editor_state.h"
#include "apps/plugin-worker/hosting/host.h"
#include "apps/plugin-worker/hosting/host_process_data.h"
#include "apps/plugin-worker/hosting/module.h"
#include "apps/plugin-worker/hosting/plug_provider.h"
#include "apps/plugin-worker/plugin/bounded_changes.h"
#include "apps/plugin-worker/plugin/bounded_events.h"
#include "apps/plugin-worker/plugin/parameter_edit.h"
#include "apps/plugin-worker/plugin/worker_plugin.h"

#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <QJsonObject>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace zolv::plugin {

// Limits the hosted plug-in keeps.
inline constexpr int kMaxFramesLimit = 512;
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 96000;
inline constexpr quint32 kEditRingSize = 1024;
inline constexpr int kEditsPerBlock = 128;
inline constexpr int kFlushBlocks = 8;
inline constexpr Steinberg::int32 kMaxParameters = 16384;
inline constexpr Steinberg::int32 kMaxAudioBuses = 16;
inline constexpr Steinberg::int32 kMaxBusChannels = 64;
inline constexpr int kTitleRefreshAttempts = 2;

// restartComponent bits the hosted plug-in treats itself.
inline constexpr quint32 kRestartParameterValues = 4;
inline constexpr quint32 kRestartParameterTitles = 0x10;
inline constexpr quint32 kRestartMidiCcAssignment = 0x20;
inline constexpr quint32 kRestartIoTitles = 0x80;
inline constexpr quint32 kRestartRevisionOnly = 0x40 | 0x100 | 0x200 | 0x400;

// The information about the audio buses that the information document reports and that a titles
// refresh compares.
struct BusMetadata {
    std::vector<Steinberg::Vst::BusInfo> inputs;
    std::vector<Steinberg::Vst::BusInfo> outputs;
    std::vector<Steinberg::Vst::SpeakerArrangement> inputArrangements;
    std::vector<Steinberg::Vst::SpeakerArrangement> outputArrangements;
};

struct WorkerPlugin::Impl {
    class Handler;

    Impl();
    ~Impl();
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // Lifecycle (worker_plugin_lifecycle.cpp).
    bool load(const QString &modulePath, const QString &classId, QString &error);
    bool negotiateBuses(QString &error);
    bool readBusMetadata(BusMetadata &metadata) const;

    // Edits (worker_plugin_edits.cpp).
    int parameterIndex(Steinberg::Vst::ParamID id) const;
    const Steinberg::Vst::ParameterInfo *parameterInfo(Steinberg::Vst::ParamID id) const;
    bool pushEdit(Steinberg::Vst::ParamID id, double value, qint32 sampleOffset, double requestedValue);
    bool rollbackParameter(Steinberg::Vst::ParamID id, double previous);
    void syncReturnedValues();
    void markOutputOnlyParameters();
    void resetEditBookkeeping();

    // State (worker_plugin_state.cpp).
    QJsonObject captureStateDocument(QString &error);

    // Information (worker_plugin_info.cpp).
    void refreshParameterInfo();
    void checkParameterValues();
    void refreshBusTitles();

    // Editor (worker_plugin_editor.cpp).
    void checkEditorOwner();
    bool editorCancelled(QString &error);
    void removeEditorIfRequested();
    void retryInertHooks();
    Steinberg::tresult resizeEditorView(Steinberg::IPlugView *view, Steinberg::ViewRect *newSize);

    // Processing (worker_plugin_process.cpp).
    bool processBlock(const float *mainInput, const float *sidechainInput, float *output, int frames);
    void publishReturnedValue(int index, double value, quint64 stamp);

    // 1. Hosting objects.
    std::unique_ptr<hosting::Host> host;
    Handler *handler = nullptr; // one reference of its own
    hosting::Module::Ptr module;
    std::unique_ptr<hosting::PlugProvider> provider;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component;
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller;
    Steinberg::IPtr<Steinberg::Vst::IAudioProcessor> processor;

    // 2. Editor state.
    editor::EditorState editorState;
    std::shared_ptr<editor::EditorOwner> editorOwner;
    std::unique_ptr<editor::Editor> editorWindow;
    editor::EditorRunLoop editorRunLoop; // the view's descriptors and timers

    // 3. Process data.
    hosting::HostProcessData processData;
    BoundedChanges inputChanges;
    BoundedChanges outputChanges;
    BoundedEvents inputEvents;
    BoundedEvents outputEvents;
    Steinberg::Vst::ProcessContext processContext{};
    bool negotiated = false; // the last bus negotiation succeeded
    std::array<float, 2> flushInput{};
    std::array<float, 2> flushOutput{};

    // 4. Edit ring and parameter bookkeeping.
    std::array<ParameterEdit, kEditRingSize> editRing{};
    std::atomic<quint64> editReadIndex{0};
    std::atomic<quint64> editWriteIndex{0};
    std::unique_ptr<ReturnedValue[]> returnedValues;
    std::atomic<quint32> pendingEdits{0};
    bool hostEditActive = false;
    bool reserveSlot = false;
    bool rollbackActive = false;
    quint32 editedId = 0;
    double editedValue = 0.0;
    std::vector<RequestedValue> requestedValues;
    quint64 submittedSequence = 0;
    quint64 seenConsumedSequence = 0;
    quint64 parameterRevision = 1;
    std::atomic<quint64> consumedSequence{0};
    // Values returned by the processor: of writable parameters (the plug-in changing its own state)
    // and of read-only ones (its output values, which leave the parameter revision alone).
    std::atomic<quint64> returnedRevision{0};
    quint64 appliedReturnedRevision = 0;
    std::atomic<quint64> outputParameterSequence{0};
    quint64 appliedOutputParameterSequence = 0;

    // 5. Parameter table: ids ascending (requestedValues and returnedValues follow this order) and
    // in the controller's enumeration order.
    std::map<Steinberg::Vst::ParamID, Steinberg::Vst::ParameterInfo> parameters;
    std::vector<Steinberg::Vst::ParamID> sortedIds;
    std::vector<Steinberg::Vst::ParamID> enumeratedIds;

    // 6. Restart generations.
    std::atomic<quint64> titlesGeneration{0};
    std::atomic<quint64> valuesGeneration{0};
    std::atomic<quint64> ioTitlesGeneration{0};

    // 7. Bus metadata.
    BusMetadata buses;

    // 8. Initial-state record.
    QJsonObject initialState;

    // 9. Words the audio thread shares.
    std::atomic<quint32> restartFlags{0};
    std::atomic<bool> fault{false};
    std::atomic<quint32> tailSamples{0};

    // 10. Configuration and status.
    QString modulePath;
    QString classId;
    int sampleRate = 48000;
    int maxFrames = 128;
    int mainInputBus = -1;
    int mainOutputBus = -1;
    int sidechainBus = -1;
    int mainChannels = 2;
    bool sidechain = false;
    bool active = false;
    bool nativeEditor = false;
    bool snapshotCapture = false;
    bool changedDuringSnapshot = false;
    bool stateDirty = false;
    quint32 latencySamples = 0;
};

// The plug-in's callbacks: component handler (edits, restarts, dirty state) and the frame of its
// editor view. Reference-counted; the Impl holds one reference and detaches it at teardown, after
// which every callback is refused. Main thread.
class WorkerPlugin::Impl::Handler : public Steinberg::Vst::IComponentHandler,
                                    public Steinberg::Vst::IComponentHandler2,
                                    public Steinberg::IPlugFrame,
                                    public Steinberg::Linux::IRunLoop {
public:
    explicit Handler(Impl *impl) : impl_(impl) {}
    virtual ~Handler() = default;
    void detach() { impl_ = nullptr; }

    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id,
                                              Steinberg::Vst::ParamValue valueNormalized) override;
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;

    Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString name) override;
    Steinberg::tresult PLUGIN_API startGroupEdit() override;
    Steinberg::tresult PLUGIN_API finishGroupEdit() override;

    Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView *view, Steinberg::ViewRect *newSize) override;

    Steinberg::tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler *handler,
                                                       Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API unregisterEventHandler(Steinberg::Linux::IEventHandler *handler) override;
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler *handler,
                                                Steinberg::Linux::TimerInterval milliseconds) override;
    Steinberg::tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler *handler) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queryId, void **object) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

private:
    Impl *impl_;
    std::atomic<Steinberg::uint32> references_{1};
};

} // namespace zolv::plugin

/*
 * Implements the plugin library's function table in memory, so that code using LspLibrary can be
 * tested with scripted failures, readings and profiles. FakeLspLibrary::library() hands out
 * pointers to the fake functions; these work on a FakeInstance behind an opaque handle and on one
 * process-wide FakeState. A test sets up script(), drives its code through the table, then looks
 * at log(), the counters and lastInput(). Because that state outlives a single test, restart() has
 * to come before a test that relies on a default script, an empty log or call numbers starting at
 * zero.
 */
#include "fake_lsp_library.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zolv::opensource::test {

namespace {

// Controls can be set, validated and enumerated; meters can only be read, and change only through
// setMeter.
enum Role { kControl, kMeter };

// The tables below fill this by position, so the order of the fields matters.
struct FakePort {
    std::string id;
    Role role = kControl;
    float minimum = 0.0f;
    float maximum = 1.0f;
    float defaultValue = 0.0f;
    bool bounded = true; // enumerations come without bounds, as the library's do

    // An unbounded port keeps its value as given. Its minimum and maximum are both 0 in the
    // tables, so clamping would turn a choice of 3 into 0.
    float limit(float value) const { return bounded ? std::clamp(value, minimum, maximum) : value; }
};

using PortTable = std::vector<FakePort>;

// The common ports come first, so they hold indexes 0 to 2 in every table and a type's own ports
// start at 3.
PortTable withCommonPorts(PortTable own)
{
    PortTable ports{{"bypass", kControl, 0.0f, 1.0f, 0.0f},
                    {"g_in", kControl, 0.0f, 10.0f, 1.0f},
                    {"g_out", kControl, 0.0f, 10.0f, 1.0f}};
    ports.insert(ports.end(), own.begin(), own.end());
    return ports;
}

// Built once, on first use, and constant afterwards. Instances point into these tables and
// fakeParameter hands out their strings, so an entry must not move or change while the program
// runs.
const std::map<std::string, PortTable> &portTables()
{
    static const std::map<std::string, PortTable> tables = [] {
        std::map<std::string, PortTable> made;
        made["oss.compressor"] = withCommonPorts({{"al", kControl, 0.0f, 1.0f, 0.5f},
                                                  {"cr", kControl, 1.0f, 100.0f, 4.0f},
                                                  {"scm", kControl, 0.0f, 0.0f, 0.0f, false},
                                                  {"rlm", kMeter, 0.0f, 1.0f, 1.0f}});
        made["oss.deesser"] = withCommonPorts({{"thresh", kControl, 0.0f, 1.0f, 0.1f}});
        made["oss.limiter"] = withCommonPorts({{"th", kControl, 0.0f, 1.0f, 1.0f},
                                               {"lk", kControl, 0.1f, 20.0f, 5.0f},
                                               {"grlm_l", kMeter, 0.0f, 1.0f, 1.0f},
                                               {"grlm_r", kMeter, 0.0f, 1.0f, 1.0f}});
        made["oss.equalizer"] = withCommonPorts({{"mode", kControl, 0.0f, 0.0f, 0.0f, false},
                                                 {"ft_0", kControl, 0.0f, 0.0f, 0.0f, false},
                                                 {"f_0", kControl, 10.0f, 24000.0f, 1000.0f},
                                                 {"g_0", kControl, 0.0f, 16.0f, 1.0f},
                                                 {"q_0", kControl, 0.0f, 100.0f, 0.0f}});
        PortTable matcher{{"in_src", kControl, 0.0f, 0.0f, 1.0f, false},
                          {"ref_src", kControl, 0.0f, 0.0f, 0.0f, false},
                          {"blend", kControl, 0.0f, 100.0f, 100.0f},
                          {"profile", kControl, 0.0f, 1.0f, 0.0f},
                          {"capture", kControl, 0.0f, 1.0f, 0.0f},
                          {"track", kControl, 0.0f, 1.0f, 0.0f},
                          {"match", kControl, 0.0f, 1.0f, 0.0f},
                          {"limit", kControl, 0.0f, 1.0f, 0.0f}};
        // Adds amp_1, red_1 up to amp_10, red_10. With the 8 controls above and the 3 common ones
        // a matcher has 31 controls, followed by the fprdy meter.
        for (int band = 1; band <= 10; ++band) {
            matcher.push_back({"amp_" + std::to_string(band), kControl, 0.0f, 24.0f, 0.0f});
            matcher.push_back({"red_" + std::to_string(band), kControl, -24.0f, 0.0f, 0.0f});
        }
        matcher.push_back({"fprdy", kMeter, 0.0f, 1.0f, 0.0f});
        made["oss.matcher"] = withCommonPorts(matcher);
        return made;
    }();
    return tables;
}

// Empty values mean that the slot holds no profile, which fakeProfileGet reports as 0.
struct Profile {
    std::array<std::uint32_t, 8> header{};
    std::vector<float> values;
};

// values runs parallel to *ports, meters included, while controls lists only the port indexes that
// parameter enumeration may show. blocksSincePath is -1 until a path is accepted and counts
// processed blocks from then on.
struct FakeInstance {
    std::string typeId;
    const PortTable *ports = nullptr;
    std::vector<float> values; // by port
    std::vector<std::size_t> controls;
    std::uint32_t maxBlock = 0;
    int blocksSincePath = -1;
    std::array<Profile, 3> profiles;

    // Returns null for a null or unknown id and then leaves *index untouched, so callers must test
    // the result before using the index.
    const FakePort *port(const char *id, std::size_t *index = nullptr) const
    {
        if (id == nullptr)
            return nullptr;
        for (std::size_t i = 0; i < ports->size(); ++i) {
            if ((*ports)[i].id == id) {
                if (index != nullptr)
                    *index = i;
                return &(*ports)[i];
            }
        }
        return nullptr;
    }
    float value(const char *id) const
    {
        std::size_t index = 0;
        return port(id, &index) != nullptr ? values[index] : 0.0f;
    }
    // An unknown id or a control is ignored, so one script can list meters of several plugin types
    // and each instance takes only its own.
    void setMeter(const std::string &id, float reading)
    {
        std::size_t index = 0;
        const FakePort *found = port(id.c_str(), &index);
        if (found != nullptr && found->role == kMeter)
            values[index] = reading;
    }
    bool isMatcher() const { return typeId == "oss.matcher"; }
};

struct FakeState {
    FakeLspScript script;
    std::vector<std::string> log;
    int creations = 0;
    int processCalls = 0;
    // Goes up on successful creation and down on destruction; restart() leaves it alone, so
    // instances still alive stay counted.
    int live = 0;
    std::vector<float> lastInput;
};

FakeState &state()
{
    static FakeState fake;
    return fake;
}

FakeInstance *instanceOf(zolv_lsp_instance *handle)
{
    return reinterpret_cast<FakeInstance *>(handle);
}

void note(const std::string &line)
{
    state().log.push_back(line);
}

// Default stream formatting drops trailing zeros, so setting cr to 4.0 is logged as "set cr 4".
std::string numberText(float value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

Profile learnedProfile(float start)
{
    return {FakeLspLibrary::profileHeader(), FakeLspLibrary::profileValues(start)};
}

zolv_lsp_instance *fakeCreate(const char *typeId, std::int32_t sampleRate, std::uint32_t maxBlock)
{
    FakeState &fake = state();
    note(std::string("create ") + (typeId != nullptr ? typeId : "(null)"));
    // Counts attempts from zero, refused ones included, so failCreateAt = 1 makes the second call
    // fail whatever became of the first.
    const int creation = fake.creations++;
    const auto table = portTables().find(typeId != nullptr ? typeId : "");
    if (creation == fake.script.failCreateAt || table == portTables().end() || maxBlock < 1 || maxBlock > 1024
        || (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000))
        return nullptr;
    auto instance = std::make_unique<FakeInstance>();
    instance->typeId = typeId;
    instance->ports = &table->second;
    instance->maxBlock = maxBlock;
    // Every port gets a value, but only controls are enumerated. A compressor ends up with 7
    // values and 6 controls, with rlm at index 6 left out.
    for (std::size_t i = 0; i < table->second.size(); ++i) {
        instance->values.push_back(table->second[i].defaultValue);
        if (table->second[i].role == kControl)
            instance->controls.push_back(i);
    }
    ++fake.live;
    // Ownership passes to the caller here and ends in fakeDestroy, which casts the handle back to
    // the same type.
    return reinterpret_cast<zolv_lsp_instance *>(instance.release());
}

void fakeDestroy(zolv_lsp_instance *handle)
{
    if (handle == nullptr)
        return;
    --state().live;
    delete instanceOf(handle);
}

std::int32_t fakeProcess(zolv_lsp_instance *handle, const float *input, const float *sidechain, float *output,
                         std::uint32_t frames)
{
    FakeState &fake = state();
    note("process " + std::to_string(frames) + (sidechain != nullptr ? " with sidechain" : ""));
    // Logging, counting and the onProcess hook come before the failure check, so a refused call is
    // still recorded and still uses up a call number.
    const int call = fake.processCalls++;
    if (fake.script.onProcess)
        fake.script.onProcess(call);
    FakeInstance *instance = instanceOf(handle);
    if (call == fake.script.failProcessAt || input == nullptr || output == nullptr || frames == 0
        || frames > instance->maxBlock)
        return 0;
    // Copied before any output is written, so the original samples survive when input and output
    // are the same buffer. A refused call keeps the previous copy.
    fake.lastInput.assign(input, input + 2 * frames);
    // Only the right channel also gets g_in, which lets a test tell both the channels and the two
    // gains apart: with g_in 0.5 and g_out 2, a frame of 1, 1 becomes 2, 1. The sidechain shows up
    // in the log but not in the sound.
    const float gain = instance->value("g_out");
    const float rightGain = gain * instance->value("g_in");
    for (std::uint32_t j = 0; j < frames; ++j) {
        output[2 * j] = input[2 * j] * gain;
        output[2 * j + 1] = input[2 * j + 1] * rightGain;
    }
    for (const auto &[id, reading] : fake.script.meters)
        instance->setMeter(id, reading);
    if (instance->isMatcher()) {
        // With referenceReadyAfter = 2 the first block after the path raises the count to 1 and
        // the second to 2, which sets fprdy. A negative setting means the reference never gets
        // ready. Once it is, each further block learns the profile again and overwrites whatever
        // slot 2 holds.
        if (instance->blocksSincePath >= 0 && fake.script.referenceReadyAfter >= 0
            && ++instance->blocksSincePath >= fake.script.referenceReadyAfter) {
            instance->setMeter("fprdy", 1.0f);
            if (fake.script.learnReferenceProfile)
                instance->profiles[2] = learnedProfile(2.0f);
        }
        if (instance->value("profile") == 1.0f && fake.script.learnVoiceProfile)
            instance->profiles[0] = learnedProfile(0.5f);
    }
    return 1;
}

std::uint32_t fakeLatency(zolv_lsp_instance *)
{
    return state().script.latency;
}

std::int64_t fakeTail(zolv_lsp_instance *)
{
    return state().script.tail;
}

// Only logs and reports the scripted result; port values, profiles and block counts stay as they
// are.
std::int32_t fakeReset(zolv_lsp_instance *)
{
    note("reset");
    return state().script.failReset ? 0 : 1;
}

std::uint64_t fakeParameterCount(zolv_lsp_instance *handle)
{
    return instanceOf(handle)->controls.size();
}

// index counts controls, not ports, so meters cannot be reached. The id and name pointers belong
// to the static port tables and stay valid after the instance is destroyed.
std::int32_t fakeParameter(zolv_lsp_instance *handle, std::uint32_t index, zolv_lsp_descriptor *record)
{
    const FakeInstance *instance = instanceOf(handle);
    if (record == nullptr || index >= instance->controls.size())
        return 0;
    const FakePort &port = (*instance->ports)[instance->controls[index]];
    record->id = port.id.c_str();
    record->name = port.id.c_str();
    record->unit = 0;
    record->flags = port.bounded ? 0x6u : 0u;
    record->minimum = port.minimum;
    record->maximum = port.maximum;
    record->default_value = port.defaultValue;
    record->step = 0.0f;
    record->item_count = 0;
    return 1;
}

// Out-of-range values are clamped, not refused: cr set to 500 stores 100 and returns 1. The log
// shows the 500 that was asked for, and refused calls are logged too.
std::int32_t fakeSet(zolv_lsp_instance *handle, const char *portId, float value)
{
    note(std::string("set ") + (portId != nullptr ? portId : "(null)") + " " + numberText(value));
    FakeInstance *instance = instanceOf(handle);
    std::size_t index = 0;
    const FakePort *port = instance->port(portId, &index);
    if (port == nullptr || port->role != kControl || !std::isfinite(value) || port->id == state().script.failSetId)
        return 0;
    instance->values[index] = port->limit(value);
    return 1;
}

std::int32_t fakeGet(zolv_lsp_instance *handle, const char *portId, float *value)
{
    std::size_t index = 0;
    const FakeInstance *instance = instanceOf(handle);
    if (value == nullptr || instance->port(portId, &index) == nullptr)
        return 0;
    *value = instance->values[index];
    return 1;
}

// Stricter than fakeSet: a value passes only if clamping would leave it unchanged, so 500 for cr
// gives 0 here. Nothing is stored or logged.
std::int32_t fakeValidate(zolv_lsp_instance *handle, const char *portId, float value)
{
    const FakePort *port = instanceOf(handle)->port(portId);
    return port != nullptr && port->role == kControl && std::isfinite(value) && port->limit(value) == value ? 1 : 0;
}

// No file is opened; the path is just logged. "file" is not in the port tables and is recognised
// only here, on a matcher. Accepting a path starts the wait for the reference from zero again.
std::int32_t fakeSetPath(zolv_lsp_instance *handle, const char *portId, const char *path)
{
    note(std::string("path ") + (path != nullptr ? path : "(null)"));
    FakeInstance *instance = instanceOf(handle);
    if (state().script.refusePath || !instance->isMatcher() || portId == nullptr || path == nullptr
        || std::strcmp(portId, "file") != 0)
        return 0;
    instance->blocksSincePath = 0;
    return 1;
}

std::uint32_t fakeMesh(zolv_lsp_instance *, const char *portId, float *buffer, std::uint32_t capacity,
                       std::uint32_t *buffers, std::uint32_t *items)
{
    const FakeLspScript &script = state().script;
    if (script.meshThrows)
        throw std::runtime_error("mesh read failed");
    const auto mesh = script.meshes.find(portId != nullptr ? portId : "");
    if (mesh == script.meshes.end() || buffers == nullptr || items == nullptr)
        return 0;
    *buffers = static_cast<std::uint32_t>(mesh->second.size());
    *items = mesh->second.empty() ? 0 : static_cast<std::uint32_t>(mesh->second.front().size());
    // Meant to be called twice: a null or too small buffer yields just the size, a large enough
    // one gets the data. Two rows whose first has 3 values report 2 buffers, 3 items and a count
    // of 6.
    const std::uint32_t count = *buffers * *items;
    if (buffer == nullptr || capacity < count || count == 0)
        return count;
    // Every buffer holds `items` values, as the library's meshes do.
    for (const std::vector<float> &row : mesh->second) {
        // The first row sets the length: shorter rows are filled up with zeros and longer ones cut
        // off.
        for (std::uint32_t i = 0; i < *items; ++i)
            *buffer++ = i < row.size() ? row[i] : 0.0f;
    }
    // The scripted difference applies only when data was copied, so a test can make the second
    // call disagree with the size reported by the first, such as 5 after 6 with a delta of -1.
    return count + static_cast<std::uint32_t>(script.meshSecondReadDelta);
}

std::uint64_t fakeProfileGet(zolv_lsp_instance *handle, std::uint32_t index, std::uint32_t *header, float *data,
                             std::uint32_t capacity)
{
    const FakeInstance *instance = instanceOf(handle);
    if (!instance->isMatcher() || index > 2 || header == nullptr || instance->profiles[index].values.empty())
        return 0;
    const Profile &profile = instance->profiles[index];
    std::copy(profile.header.begin(), profile.header.end(), header);
    const std::uint64_t count = profile.values.size();
    // The header is already filled in at this point, even if the caller asked only for the size.
    // As with meshes, the scripted difference below affects just the call that copies data.
    if (data == nullptr || capacity < count)
        return count;
    std::copy(profile.values.begin(), profile.values.end(), data);
    return count + static_cast<std::uint64_t>(state().script.profileSecondReadDelta);
}

std::int32_t fakeProfileSet(zolv_lsp_instance *handle, std::uint32_t index, const std::uint32_t *header,
                            const float *data, std::uint32_t count)
{
    note("profile_set " + std::to_string(index));
    FakeInstance *instance = instanceOf(handle);
    if (state().script.refuseProfileSet || !instance->isMatcher() || index > 2 || header == nullptr
        || data == nullptr || count == 0)
        return 0;
    // header must point to 8 words. Both parts are copied, so the caller may release its buffers
    // afterwards.
    std::copy(header, header + 8, instance->profiles[index].header.begin());
    instance->profiles[index].values.assign(data, data + count);
    return 1;
}

} // namespace

const LspLibrary &FakeLspLibrary::library()
{
    // The entries are matched by position, so they must follow the member order of LspLibrary.
    static const LspLibrary table{
        &fakeCreate,    &fakeDestroy, &fakeProcess,  &fakeLatency,  &fakeTail,
        &fakeReset,     &fakeParameterCount,         &fakeParameter, &fakeSet,
        &fakeGet,       &fakeValidate, &fakeSetPath, &fakeMesh,     &fakeProfileGet,
        &fakeProfileSet,
    };
    return table;
}

FakeLspScript &FakeLspLibrary::script()
{
    return state().script;
}

// Instances still alive are not destroyed, and their count and the last input are kept.
void FakeLspLibrary::restart()
{
    FakeState &fake = state();
    fake.script = FakeLspScript();
    fake.log.clear();
    fake.creations = 0;
    fake.processCalls = 0;
}

const std::vector<std::string> &FakeLspLibrary::log()
{
    return state().log;
}

// The call counters go on, so failCreateAt and failProcessAt still count from the last restart.
void FakeLspLibrary::clearLog()
{
    state().log.clear();
}

int FakeLspLibrary::liveInstances()
{
    return state().live;
}

int FakeLspLibrary::processCalls()
{
    return state().processCalls;
}

const std::vector<float> &FakeLspLibrary::lastInput()
{
    return state().lastInput;
}

std::array<std::uint32_t, 8> FakeLspLibrary::profileHeader()
{
    // Version 1, two channels, rank 8, complete, 48 kHz, 48000 frames, RMS 0.5, reserved 0.
    return {1, 2, 8, 2, 48000, 48000, std::bit_cast<std::uint32_t>(0.5f), 0};
}

// Yields 258 values rising by 0.01, so a start of 2 ends at 4.57. Different starts let a test tell
// the learned voice profile, from 0.5, from the reference one.
std::vector<float> FakeLspLibrary::profileValues(float start)
{
    std::vector<float> values(2 * (128 + 1));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = start + 0.01f * static_cast<float>(i);
    return values;
}

} // namespace zolv::opensource::test

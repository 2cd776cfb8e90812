#pragma once

namespace zolv::engine {

class ExternalMusic;

// One captured application or system source as the audio stop hands it over: the owner of its
// capture, and the pointer the engine thread reads while the source is attached. Destroying it stops
// the capture and may block, so a stopped session destroys its sources only on the retirement thread.
class ApplicationSource
{
public:
    virtual ~ApplicationSource() = default;
    // What the engine's capture and application slots hold while the source is attached.
    virtual ExternalMusic *capture() const = 0;
};

} // namespace zolv::engine

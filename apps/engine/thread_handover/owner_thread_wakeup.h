#pragma once

#include <QObject>

#include <functional>

// The owner's end of an OwnerThreadMailbox: another thread queues a call of `takeOne` by name, so
// that Qt alone makes and runs it and no functor of ours crosses threads. A functor made on the
// sending thread and run on the owner's is ordered only by Qt's event queue, whose locks the thread
// sanitizer cannot see.
//
// Thread use: construct, destroy and run `takeOne` on the owner's thread; queue it from any thread.
namespace zolv::engine {

class OwnerThreadWakeup final : public QObject
{
    Q_OBJECT

public:
    explicit OwnerThreadWakeup(std::function<void()> takeOne);

    Q_INVOKABLE void takeOne();

private:
    std::function<void()> m_takeOne;
};

} // namespace zolv::engine

#pragma once

#include <QByteArray>

#include <cstddef>
#include <utility>
#include <vector>

namespace zolv::engine {

// This thread's member lists and value buffers of text objects gone, handed to the next ones: the
// state and the engine's report make dozens of small objects a tick, and buffers made for each
// would be allocated for each. `Member` tells one kind of object's lists from another's.
//
// Thread use: per thread.
template <typename Member>
class SpareTextBuffers
{
public:
    static void take(std::vector<Member> &members, QByteArray &values)
    {
        Spare &spare = spareOfThisThread();
        if (!spare.members.empty()) {
            members = std::move(spare.members.back());
            spare.members.pop_back();
        }
        if (!spare.values.empty()) {
            values = std::move(spare.values.back());
            spare.values.pop_back();
        }
    }

    static void give(std::vector<Member> &members, QByteArray &values)
    {
        Spare &spare = spareOfThisThread();
        if (members.capacity() > 0 && spare.members.size() < kMostSpare) {
            members.clear();
            spare.members.push_back(std::move(members));
        }
        if (values.capacity() > 0 && spare.values.size() < kMostSpare) {
            values.resize(0);
            spare.values.push_back(std::move(values));
        }
    }

private:
    static constexpr std::size_t kMostSpare = 64;

    struct Spare {
        std::vector<std::vector<Member>> members;
        std::vector<QByteArray> values;
    };

    static Spare &spareOfThisThread()
    {
        thread_local Spare spare;
        return spare;
    }
};

} // namespace zolv::engine

#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace zolv::engine {

// The compact text of the object written last in one place of the state, written again only when
// the object there differs from it: a status handed out again as the same object is recognised at
// once, one built anew is compared before it is written.
//
// Thread use: any one thread at a time.
class KeptObjectText
{
public:
    const QByteArray &text(const QJsonObject &object);
    // How many times the text was written (not taken over) so far.
    int writes() const { return m_writes; }

private:
    QJsonObject m_object;
    QByteArray m_text;
    int m_writes = 0;
};

} // namespace zolv::engine

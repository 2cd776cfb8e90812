#pragma once

#include <QHash>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

namespace zolv::desktop {

// Turns the key activations of sound-pad effects into one clean press and release per effect. Keys
// come from two sources (the system-wide hotkeys and the window's own shortcuts): an effect held
// through both starts once and is let go when the last source lets go; only ids of the current
// sound library pass; an effect whose library entry changes or disappears while held is let go at
// once, and its later key release is swallowed; everything held is let go when the program quits.
//
// Thread use: the GUI thread; slots run synchronously and may call back in.
class EffectShortcutRouter : public QObject
{
    Q_OBJECT

public:
    enum Source { Global = 0, Window = 1 };
    Q_ENUM(Source)

    explicit EffectShortcutRouter(QObject *parent = nullptr);
    ~EffectShortcutRouter() override;

    void rebuildFromEffects(const QVariantList &effects);
    void press(Source source, int id);
    void release(Source source, int id);
    void releaseAll();

signals:
    void activated(int id);
    void released(int id);

private:
    struct HeldEntry
    {
        quint32 sources = 0; // bit n for source n
        bool active = false; // activated and not let go early
    };

    QHash<int, QVariantMap> m_descriptorTable;
    QHash<int, HeldEntry> m_heldTable;
};

// The effect id of a hotkey action "effect<N>" (N in decimal, 0 to 31), or -1.
int effectShortcutIndex(const QString &action);

} // namespace zolv::desktop

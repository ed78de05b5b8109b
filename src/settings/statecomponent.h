#pragma once
// What the window-state and stored-properties components share: a section
// of the registry store, the Active switch, the save guard and the way they
// attach to the main window's events.

#include <QString>

namespace vx {

class TOvcRegistryStore;
struct TFormEvents;

class TOvcStateComponent {
public:
    TOvcStateComponent(TOvcRegistryStore &storage, const QString &section);
    virtual ~TOvcStateComponent() = default;
    TOvcStateComponent(const TOvcStateComponent &) = delete;
    TOvcStateComponent &operator=(const TOvcStateComponent &) = delete;

    bool Active() const { return m_active; }
    void setActive(bool on) { m_active = on; }
    QString Section() const { return m_section; }
    void setSection(const QString &section) { m_section = section; }
    TOvcRegistryStore &Storage() const { return m_storage; }

    // Both do nothing while inactive; the store is opened and closed around
    // them; errors propagate to the caller.
    void RestoreState();
    // Saves only after a restore, so values never read are never
    // overwritten by defaults. A save that completes marks the component
    // saved until the next restore.
    void SaveState();
    bool Saved() const { return m_saved; }

    // Wraps the window's creation (restore after the previous handler),
    // close query (save after it, when closing is allowed) and destruction
    // (save unless already saved, before it). Errors of a restore or save
    // go to the application's exception display and the event goes on.
    void Attach(TFormEvents &events);

protected:
    virtual void DoRestore() = 0;
    virtual void DoSave() = 0;

private:
    TOvcRegistryStore &m_storage;
    QString m_section;
    bool m_active = true;
    bool m_restored = false;
    bool m_saved = false;
};

} // namespace vx

/*
 * Runs a component's save and restore through two flags and hooks them into the window's events.
 * No save writes until a restore has run. A completed save lets the destroy handler skip a second
 * save after a close.
 */
#include "statecomponent.h"

#include "formevents.h"
#include "core/apdexception.h"
#include "registrystore.h"

namespace vx {

TOvcStateComponent::TOvcStateComponent(TOvcRegistryStore &storage, const QString &section)
    : m_storage(storage)
    , m_section(section)
{
}

void TOvcStateComponent::RestoreState()
{
    if (!m_active)
        return;
    // A restore that fails part-way still counts: the values it could not
    // read are rewritten from the window at the next save.
    m_restored = true;
    // Clearing the flag re-arms the save on destruction.
    m_saved = false;
    StoreSession session(m_storage);
    DoRestore();
}

void TOvcStateComponent::SaveState()
{
    if (!m_active || !m_restored)
        return;
    StoreSession session(m_storage);
    DoSave();
    m_saved = true;
}

void TOvcStateComponent::Attach(TFormEvents &events)
{
    events.OnCreate = [this, previous = std::move(events.OnCreate)] {
        if (previous)
            previous();
        guarded([this] { RestoreState(); });
    };
    events.OnCloseQuery = [this, previous = std::move(events.OnCloseQuery)](bool &canClose) {
        if (previous)
            previous(canClose);
        // A handler that sets canClose to false vetoes the close and so skips the save.
        if (canClose)
            guarded([this] { SaveState(); });
    };
    events.OnDestroy = [this, previous = std::move(events.OnDestroy)] {
        if (!m_saved)
            guarded([this] { SaveState(); });
        if (previous)
            previous();
    };
}

} // namespace vx

#pragma once
// The handlers registered with a port, in the order they are served: by
// role, and within a role in the order they registered.

#include "link/portservice.h"

#include <QList>

#include <algorithm>
#include <memory>
#include <vector>

namespace vx {

class HandlerList {
public:
    // A handler registered again keeps its place.
    void add(PortHandler *handler, ConsumerRole role, const std::shared_ptr<void> &owner)
    {
        if (find(handler))
            return;
        const auto behind = std::find_if(m_entries.begin(), m_entries.end(),
                                         [role](const Entry &e) { return e.role > role; });
        m_entries.insert(behind, Entry{handler, role, owner != nullptr, owner});
    }

    void remove(PortHandler *handler)
    {
        std::erase_if(m_entries, [handler](const Entry &e) { return e.handler == handler; });
    }

    bool contains(PortHandler *handler) const { return find(handler) != nullptr; }

    QList<PortHandler *> handlers() const
    {
        QList<PortHandler *> list;
        for (const Entry &e : m_entries)
            list.append(e.handler);
        return list;
    }

    // True when `handler` may be called now: it is registered and, when it
    // was registered with an owner, that owner still holds it; `hold` then
    // keeps it alive for the call, whoever lets go of it meanwhile.
    bool claim(PortHandler *handler, std::shared_ptr<void> &hold) const
    {
        const Entry *e = find(handler);
        if (!e)
            return false;
        hold = e->owner.lock();
        return !e->owned || hold != nullptr;
    }

private:
    struct Entry {
        PortHandler *handler;
        ConsumerRole role;
        bool owned;
        std::weak_ptr<void> owner;
    };

    const Entry *find(PortHandler *handler) const
    {
        const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                     [handler](const Entry &e) { return e.handler == handler; });
        return it == m_entries.end() ? nullptr : &*it;
    }

    std::vector<Entry> m_entries;
};

} // namespace vx

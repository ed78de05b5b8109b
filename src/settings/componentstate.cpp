/*
 * Keeps each listed property of the main window as text in the component's section and reads it
 * back. Both RegisterProperty overloads turn a property into one text getter and setter, so saving
 * and restoring handle only strings. DoSave and DoRestore go through the stored names in order and
 * look each one up among the registered properties, while the base class opens the store around
 * them.
 */
#include "componentstate.h"

#include "core/apdexception.h"
#include "registrystore.h"

#include <algorithm>

namespace vx {
namespace {

// The code of the message table for an unknown name.
constexpr int kNotFound = -2;

} // namespace

TOvcComponentState::TOvcComponentState(TOvcRegistryStore &storage)
    : TOvcStateComponent(storage, QStringLiteral("MainForm"))
    , m_storedProperties{QStringLiteral("ComPort.ComNumber"), QStringLiteral("FileOpenDlg.FileName")}
{
}

void TOvcComponentState::RegisterProperty(const QString &name, std::function<int()> get,
                                          std::function<void(int)> set)
{
    m_properties.push_back({name, [get = std::move(get)] { return QString::number(get()); },
                            [set = std::move(set)](const QString &text) { set(text.toInt()); }});
}

void TOvcComponentState::RegisterProperty(const QString &name, std::function<QString()> get,
                                          std::function<void(const QString &)> set)
{
    m_properties.push_back({name, std::move(get), std::move(set)});
}

const TOvcComponentState::Property &TOvcComponentState::property(const QString &name) const
{
    // A linear search, so when a name is registered twice the first registration is used.
    const auto found = std::find_if(m_properties.begin(), m_properties.end(),
                                    [&name](const Property &p) { return p.name == name; });
    if (found == m_properties.end())
        throw EAPDException(kNotFound, QStringLiteral("Stored property \"%1\" not found").arg(name));
    return *found;
}

void TOvcComponentState::DoSave()
{
    // A name that is not registered throws and ends the loop; entries written before it stay
    // written.
    for (const QString &name : m_storedProperties)
        Storage().WriteString(Section(), name, property(name).get().trimmed());
}

void TOvcComponentState::DoRestore()
{
    for (const QString &name : m_storedProperties) {
        try {
            restore(name);
        } catch (const std::exception &) {
            // One unreadable entry must not keep the others from restoring.
        }
    }
}

void TOvcComponentState::restore(const QString &name)
{
    const Property &p = property(name);
    // The current value is the default, so a missing entry sets the property to its own trimmed
    // value: an int getter giving 3 reads back "3" and sets 3.
    p.set(Storage().ReadString(Section(), name, p.get()).trimmed());
}

} // namespace vx

#pragma once
// Keeps named properties of the main window's parts between runs, each
// under its own name ("ComPort.ComNumber") in the section. The window
// registers how to read and set each property; StoredProperties says which
// are kept and in which order.

#include "statecomponent.h"

#include <QStringList>

#include <functional>
#include <vector>

namespace vx {

class TOvcComponentState : public TOvcStateComponent {
public:
    explicit TOvcComponentState(TOvcRegistryStore &storage);

    QStringList StoredProperties() const { return m_storedProperties; }
    void setStoredProperties(const QStringList &names) { m_storedProperties = names; }

    // An integer property is kept as decimal text and restored from the
    // text's integer value, 0 when the text is not an integer.
    void RegisterProperty(const QString &name, std::function<int()> get, std::function<void(int)> set);
    void RegisterProperty(const QString &name, std::function<QString()> get,
                          std::function<void(const QString &)> set);

protected:
    // Each entry in list order; an entry that fails (not registered, value
    // of the wrong type) is skipped and leaves its property as it was.
    void DoRestore() override;
    // Each entry in list order, trimmed; an entry that is not registered is
    // an error.
    void DoSave() override;

private:
    struct Property {
        QString name;
        std::function<QString()> get;
        std::function<void(const QString &)> set;
    };
    const Property &property(const QString &name) const;
    void restore(const QString &name);

    QStringList m_storedProperties;
    std::vector<Property> m_properties;
};

} // namespace vx

#pragma once
// Keeps the main window's position and show state between runs, in the
// values "Flags", "ShowCmd", "NormalPos", "PixelsPerInch", "DefaultMonitor"
// and "Color" of its section.

#include "settings/statecomponent.h"

#include <QFlags>

class QWidget;

namespace vx {

// Dynamic properties of the window that stand for its own settings.
// The window centres itself when shown unless kAutoCenterProperty is false;
// a restored position sets it false.
inline constexpr char kAutoCenterProperty[] = "autoCenter";
// Which monitor the window prefers: 0 desktop, 1 primary, 2 main window,
// 3 active window (the default when the property is unset).
inline constexpr char kDefaultMonitorProperty[] = "defaultMonitor";
inline constexpr int kDefaultMonitorActiveWindow = 3;

class TOvcFormState : public TOvcStateComponent {
public:
    enum Option {
        fsState = 0x1,          // restore the show state
        fsPosition = 0x2,       // restore the position
        fsNoSize = 0x4,         // the size is never restored in any case
        fsDefaultMonitor = 0x8, // keep the default-monitor setting
    };
    Q_DECLARE_FLAGS(Options, Option)

    TOvcFormState(QWidget &window, TOvcRegistryStore &storage);

    Options options() const { return m_options; }
    void setOptions(Options options) { m_options = options; }

protected:
    void DoRestore() override;
    void DoSave() override;

private:
    QString read(const QString &name, const QString &defaultValue);
    void write(const QString &name, const QString &value);
    void restorePosition(const QString &normalPos);
    // False when the window is to start minimised.
    bool restoreShowState(const QString &showCmd);

    QWidget &m_window;
    Options m_options = Options(fsState) | fsPosition | fsNoSize | fsDefaultMonitor;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TOvcFormState::Options)

} // namespace vx

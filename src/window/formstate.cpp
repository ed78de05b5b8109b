#include "formstate.h"

#include "settings/registrystore.h"

#include <QGuiApplication>
#include <QMargins>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace vx {
namespace {

// Show states as the system's window placement numbers them.
constexpr int kShowNormal = 1;
constexpr int kShowMinimized = 2;
constexpr int kShowMaximized = 3;
constexpr int kShowMinNoActive = 6;
// Placement flag: the minimised window returns to maximised.
constexpr int kRestoreToMaximized = 2;
// The button-face system colour 0x8000000F as a signed 32-bit number.
constexpr qint32 kButtonFaceColor = static_cast<qint32>(0x8000000Fu);

// The display's pixels per inch as the window is drawn: under display
// scaling the logical resolution stays at 96 and the scale shows only in the
// device pixel ratio.
int pixelsPerInch(const QWidget &window)
{
    return qRound(window.logicalDpiY() * window.devicePixelRatioF());
}

// Whether the title bar of the window, with its frame's top-left corner at
// `topLeft`, can be grabbed: its middle lies in some screen's available area.
// A position saved on a screen that has gone since fails this.
bool titleBarReachable(const QWidget &window, const QPoint &topLeft)
{
    const QRect frame = window.frameGeometry();
    int titleHeight = window.geometry().top() - frame.top();
    if (titleHeight <= 0) // not framed by the window system yet
        titleHeight = window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window);
    const QPoint middle = topLeft + QPoint(frame.width() / 2, titleHeight / 2);
    const QList<QScreen *> screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(),
                       [&middle](const QScreen *screen) { return screen->availableGeometry().contains(middle); });
}

int defaultMonitor(const QWidget &window)
{
    const QVariant value = window.property(kDefaultMonitorProperty);
    return value.isValid() ? value.toInt() : kDefaultMonitorActiveWindow;
}

// The normal (restored) rectangle including the window frame, as the
// placement reports it: position and size of the whole window.
QRect normalFrameRect(const QWidget &window)
{
    const QRect client = window.geometry();
    const QRect frame = window.frameGeometry();
    const QMargins margins(client.left() - frame.left(), client.top() - frame.top(),
                           frame.right() - client.right(), frame.bottom() - client.bottom());
    return window.normalGeometry().marginsAdded(margins);
}

int showCmd(const QWidget &window)
{
    // The main window stands for the application: minimised with it.
    if (window.isMinimized())
        return kShowMinimized;
    return window.isMaximized() ? kShowMaximized : kShowNormal;
}

} // namespace

TOvcFormState::TOvcFormState(QWidget &window, TOvcRegistryStore &storage)
    : TOvcStateComponent(storage, QStringLiteral("MainForm"))
    , m_window(window)
{
}

QString TOvcFormState::read(const QString &name, const QString &defaultValue)
{
    return Storage().ReadString(Section(), name, defaultValue);
}

void TOvcFormState::write(const QString &name, const QString &value)
{
    Storage().WriteString(Section(), name, value);
}

void TOvcFormState::DoSave()
{
    const QRect normal = normalFrameRect(m_window);
    const int flags = m_window.isMinimized() && m_window.isMaximized() ? kRestoreToMaximized : 0;
    write(QStringLiteral("Flags"), QString::number(flags));
    write(QStringLiteral("ShowCmd"), QString::number(showCmd(m_window)));
    write(QStringLiteral("NormalPos"), QStringLiteral("%1,%2,%3,%4")
                                           .arg(normal.left())
                                           .arg(normal.top())
                                           .arg(normal.left() + normal.width())
                                           .arg(normal.top() + normal.height()));
    write(QStringLiteral("PixelsPerInch"), QString::number(pixelsPerInch(m_window)));
    if (m_options & fsDefaultMonitor)
        write(QStringLiteral("DefaultMonitor"), QString::number(defaultMonitor(m_window)));
    write(QStringLiteral("Color"), QString::number(kButtonFaceColor));
}

void TOvcFormState::DoRestore()
{
    // A position saved at another screen resolution means nothing here.
    const int ownPpi = pixelsPerInch(m_window);
    bool ok = false;
    const int storedPpi = read(QStringLiteral("PixelsPerInch"), QString::number(ownPpi)).toInt(&ok);
    if (!ok || storedPpi != ownPpi)
        return;
    // Read for its errors only: the size it could restore never is.
    read(QStringLiteral("Flags"), QString());
    const QString normalPos = read(QStringLiteral("NormalPos"), QString());
    if (m_options & fsPosition)
        restorePosition(normalPos);
    const QString showCmd = read(QStringLiteral("ShowCmd"), QString());
    if ((m_options & fsState) && !restoreShowState(showCmd))
        return;
    if (m_options & fsDefaultMonitor) {
        const int monitor = read(QStringLiteral("DefaultMonitor"), QString()).toInt(&ok);
        if (ok)
            m_window.setProperty(kDefaultMonitorProperty, monitor);
    }
    m_window.update();
}

void TOvcFormState::restorePosition(const QString &normalPos)
{
    if (normalPos.isEmpty())
        return;
    static const QRegularExpression separators(QStringLiteral("[ ,]+"));
    const QStringList words = normalPos.split(separators, Qt::SkipEmptyParts);
    auto number = [&words](int index, int fallback) {
        bool ok = false;
        const int value = index < words.size() ? words[index].toInt(&ok) : 0;
        return ok ? value : fallback;
    };
    const QPoint topLeft(number(0, m_window.x()), number(1, m_window.y()));
    // A position off every screen is dropped: the window is centred when
    // shown, and the next save stores where it really was.
    if (!titleBarReachable(m_window, topLeft))
        return;
    m_window.setProperty(kAutoCenterProperty, false);
    m_window.move(topLeft);
}

bool TOvcFormState::restoreShowState(const QString &showCmd)
{
    const int command = showCmd.toInt(); // not a number: 0, normal
    if (command == kShowMinimized || command == kShowMinNoActive) {
        // Posted, so it takes hold after the program has shown the window.
        QWidget *window = &m_window;
        QMetaObject::invokeMethod(
            window, [window] { window->setWindowState(window->windowState() | Qt::WindowMinimized); },
            Qt::QueuedConnection);
        return false;
    }
    m_window.setWindowState(command == kShowMaximized ? Qt::WindowMaximized : Qt::WindowNoState);
    return true;
}

} // namespace vx

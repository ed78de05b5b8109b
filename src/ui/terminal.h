#pragma once
// The terminal pane: shows the serial dialogue on a teletype screen and sends
// what the operator types. While active it is one of the port's readers; the
// reader runs on the port's dispatch thread and only queues the bytes for the
// user-interface thread, which feeds them to the emulator.

#include "link/guardedhandler.h"
#include "link/portservice.h"
#include "ttyemulator.h"

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>

namespace vx {

class TAdTerminal : public QAbstractScrollArea, public PortUser, public PortHandler {
    Q_OBJECT
public:
    static constexpr int LazyTimeDelay = 100; // ms
    static constexpr int LazyByteDelay = 200; // bytes
    static constexpr int CellHeight = 8;      // px
    static constexpr int CellWidth = 8;       // px: 80 columns fill the pane's width

    explicit TAdTerminal(QWidget *parent = nullptr);
    ~TAdTerminal() override;

    void setComPort(PortService *port);
    PortService *comPort() const { return m_port; }

    // Shows received bytes while true; remembered while the port is closed.
    void setActive(bool active);
    bool active() const { return m_active; }

    // Also shows typed characters locally when true.
    void setHalfDuplex(bool on) { m_halfDuplex = on; }
    bool halfDuplex() const { return m_halfDuplex; }

    const TAdTTYEmulator &emulator() const { return m_emulator; }
    // Text of the selection, lines joined by CR LF; empty when none.
    QString selectedText() const;
    bool hasSelection() const;

    QSize sizeHint() const override;

protected:
    void portOpenClose(bool opening) override;
    void portEvent(PortEvent kind, int handle, int count) override;

    bool event(QEvent *e) override;
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void focusInEvent(QFocusEvent *e) override;
    void focusOutEvent(QFocusEvent *e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // A cell by row number (index + dropped lines) and column 0..79.
    struct CellPos {
        qint64 line = 0;
        int col = 0;
        auto operator<=>(const CellPos &) const = default;
    };

    void placeGlyphs();
    void attach();
    void detach();
    void takeQueued();
    void typeByte(uchar byte);
    void copySelection();
    void lazyTick();
    void refreshView();
    void updateScrollRange();
    int visibleRows() const;
    CellPos cellAt(const QPoint &pos) const;
    bool isSelected(qint64 line, int col) const;

    TAdTTYEmulator m_emulator;
    PortService *m_port = nullptr;
    bool m_active = true;
    bool m_attached = false;
    int m_baseline = 0; // of a glyph, from the top of its cell
    int m_top = 0;      // of the first row, from the top of the viewport
    bool m_halfDuplex = false;

    // Hand-over from the dispatch thread, which reaches the pane through
    // the guard only.
    std::shared_ptr<GuardedHandler> m_guard = std::make_shared<GuardedHandler>(this);
    QPointer<TAdTerminal> m_self;
    QMutex m_queueLock;
    QByteArray m_queue;
    bool m_postPending = false;
    std::atomic<int> m_skip{0}; // bytes that were waiting before the pane attached

    // Lazy display.
    QTimer m_lazyTimer;
    QElapsedTimer m_sincePaint;
    int m_bytesSincePaint = 0;

    // The view's top row relative to live row 1 (negative: in the history).
    int m_viewOffset = 0;
    bool m_settingScroll = false;

    bool m_selecting = false;
    CellPos m_selAnchor;
    CellPos m_selEnd;
    bool m_hasSelection = false;
};

} // namespace vx

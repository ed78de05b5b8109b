/*
 * Shows a terminal pane: port bytes are decoded by the emulator and painted as a grid of fixed
 * cells, and keys go back to the port as bytes. While active with the port open, the pane
 * registers through the guard. The dispatch thread reads each data block, drops bytes that predate
 * attaching, appends the rest to a locked queue and posts at most one drain at a time. On the UI
 * thread the emulator takes the bytes and the view repaints lazily, by byte count or timer.
 * Selection holds absolute line numbers that count dropped lines, so it stays on its text as
 * history scrolls.
 */
#include "terminal.h"

#include "core/apdexception.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace vx {
namespace {

constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kLime = 0xFF00FF00;

QFont terminalFont()
{
    QFont font;
    // The classic terminal face is rarely installed; any fixed-pitch face will do.
    font.setFamilies({QStringLiteral("Terminal"), QStringLiteral("DejaVu Sans Mono"),
                      QStringLiteral("Liberation Mono"), QStringLiteral("monospace")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(TAdTerminal::CellHeight);
    // Crisp single-colour glyphs, as a bitmap terminal face draws them.
    font.setStyleStrategy(QFont::NoAntialias);
    // Cells are square, as on the classic face: widen a narrower substitute.
    const int natural = QFontMetrics(font).horizontalAdvance(QLatin1Char('M'));
    // Only a narrower face is stretched; with, say, 8-pixel cells and a natural 'M' of 6, stretch
    // is qRound(133.3) = 133.
    if (natural > 0 && natural < TAdTerminal::CellWidth)
        font.setStretch(qRound(100.0 * TAdTerminal::CellWidth / natural));
    return font;
}

// The byte a key sends, or -1 for keys that produce no character. Alt
// combinations belong to the window's buttons; Delete is an editing key.
int keyByte(const QKeyEvent *e)
{
    // Checked before anything else, so even Alt+Return sends nothing.
    if (e->modifiers() & Qt::AltModifier)
        return -1;
    switch (e->key()) {
    case Qt::Key_Delete: return -1;
    case Qt::Key_Backspace: return 127; // the instrument expects delete, not 8
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 9;
    case Qt::Key_Escape: return 27;
    // Unlisted keys fall through: Ctrl+A..Ctrl+Z give control codes 1..26 (Ctrl+C gives 3), and
    // because the table comes first, Ctrl+Return still sends 13.
    default: break;
    }
    if ((e->modifiers() & Qt::ControlModifier) && e->key() >= Qt::Key_A && e->key() <= Qt::Key_Z)
        return e->key() - Qt::Key_A + 1;
    const QString text = e->text();
    // Otherwise a single Latin-1 character is sent as its code; empty text, several characters or
    // anything above 255 sends nothing.
    if (text.size() == 1 && text.at(0).unicode() < 256)
        return text.at(0).unicode();
    return -1;
}

} // namespace

TAdTerminal::TAdTerminal(QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_emulator(kLime, kBlack)
    , m_self(this)
{
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setAccessibleName(QStringLiteral("Terminal Window"));
    viewport()->setCursor(Qt::IBeamCursor);
    // Keeps input arriving as key events, which keyByte turns into bytes.
    setAttribute(Qt::WA_InputMethodEnabled, false);

    QPalette pal = palette();
    pal.setColor(QPalette::Base, QColor::fromRgb(kBlack));
    pal.setColor(QPalette::Text, QColor::fromRgb(kLime));
    setPalette(pal);
    setFont(terminalFont());
    // Must follow setFont: it measures that font for the baseline and top margin.
    placeGlyphs();

    m_emulator.setBellHandler([] { QApplication::beep(); });

    m_lazyTimer.setInterval(LazyTimeDelay);
    connect(&m_lazyTimer, &QTimer::timeout, this, &TAdTerminal::lazyTick);
    m_sincePaint.start();
    updateScrollRange();
}

TAdTerminal::~TAdTerminal()
{
    // Deregisters the handler before the guard is released and the port user is dropped.
    detach();
    m_guard->release();
    if (m_port)
        m_port->removePortUser(this);
}

QSize TAdTerminal::sizeHint() const { return {665, 114}; }

void TAdTerminal::setComPort(PortService *port)
{
    if (port == m_port)
        return;
    // Registration belongs to the old port; it is redone on the new one only while active, or
    // later by portOpenClose.
    detach();
    if (m_port)
        m_port->removePortUser(this);
    m_port = port;
    if (m_port) {
        m_port->addPortUser(this);
        if (m_active)
            attach();
    }
}

void TAdTerminal::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    if (active)
        attach();
    else
        detach();
}

void TAdTerminal::attach()
{
    if (m_attached || !m_port || !m_port->isOpen())
        return;
    // Whatever already waits arrived while the pane was not listening.
    m_skip = m_port->inBuffUsed();
    // The skip count is set before registering, so the first data event already sees it.
    m_guard->registerWith(*m_port, ConsumerRole::Terminal);
    m_attached = true;
}

void TAdTerminal::detach()
{
    if (!m_attached)
        return;
    m_port->deregisterHandler(m_guard.get());
    m_attached = false;
}

void TAdTerminal::portOpenClose(bool opening)
{
    if (opening) {
        if (m_active)
            attach();
    } else {
        detach();
    }
}

// Dispatch thread: copy the bytes and hand them over; never wait for the UI.
void TAdTerminal::portEvent(PortEvent kind, int, int count)
{
    if (kind != PortEvent::Data || count <= 0)
        return;
    // The whole block is read even when all of it is skipped, so old bytes still leave the port
    // buffer. Example: skip 5 and a read of 8 drops 5, brings skip to 0 and queues 3.
    QByteArray bytes(count, Qt::Uninitialized);
    const int read = m_port->getBlock(bytes.data(), count);
    const int skipped = std::min(read, m_skip.load());
    m_skip -= skipped;
    if (read <= skipped)
        return;
    {
        QMutexLocker lock(&m_queueLock);
        m_queue.append(bytes.constData() + skipped, read - skipped);
        // A drain is already posted and will take these bytes too, since it swaps out the whole
        // queue under the same lock.
        if (m_postPending)
            return;
        m_postPending = true;
    }
    // The guarded pointer stops the drain from running on a destroyed pane.
    m_port->postToUi([self = m_self] {
        if (self)
            self->takeQueued();
    });
}

void TAdTerminal::takeQueued()
{
    QByteArray bytes;
    {
        QMutexLocker lock(&m_queueLock);
        // Emptying the queue and clearing the flag under one lock means the dispatch thread's next
        // append posts a new drain.
        bytes.swap(m_queue);
        m_postPending = false;
    }
    m_emulator.processBytes(bytes);
    m_bytesSincePaint += int(bytes.size());
    // A large burst repaints at once; a small one waits for the lazy timer, which starts only when
    // the emulator reports a change.
    if (m_bytesSincePaint > LazyByteDelay)
        refreshView();
    else if (m_emulator.changed() && !m_lazyTimer.isActive())
        m_lazyTimer.start();
}

void TAdTerminal::lazyTick()
{
    // A tick that finds nothing changed stops the timer; with changes pending it repaints only
    // once LazyTimeDelay has passed since the last paint or enough bytes have piled up.
    if (!m_emulator.changed()) {
        m_lazyTimer.stop();
        return;
    }
    if (m_sincePaint.elapsed() > LazyTimeDelay || m_bytesSincePaint > LazyByteDelay)
        refreshView();
}

void TAdTerminal::refreshView()
{
    // Clearing the change flag lets the next lazyTick stop the timer unless more arrives.
    m_emulator.clearChanged();
    m_sincePaint.restart();
    m_bytesSincePaint = 0;
    updateScrollRange();
    viewport()->update();
}

void TAdTerminal::typeByte(uchar byte)
{
    // In half duplex the typed byte is also fed to the emulator, so it shows on the next lazy
    // repaint.
    if (m_halfDuplex) {
        m_emulator.processByte(byte);
        if (!m_lazyTimer.isActive())
            m_lazyTimer.start();
    }
    if (m_port && m_port->isOpen())
        guarded([&] { m_port->putChar(char(byte)); });
}

// Tab, arrows and every character belong to the pane, not to dialog navigation
// or shortcuts; Alt combinations stay with the window's buttons.
bool TAdTerminal::event(QEvent *e)
{
    // Accepting ShortcutOverride makes Qt deliver the key to keyPressEvent instead of firing a
    // shortcut.
    if (e->type() == QEvent::ShortcutOverride && !(static_cast<QKeyEvent *>(e)->modifiers() & Qt::AltModifier)) {
        e->accept();
        return true;
    }
    return QAbstractScrollArea::event(e);
}

// Returning false keeps Tab and Backtab from moving focus, so keyByte sends them as 9.
bool TAdTerminal::focusNextPrevChild(bool) { return false; }

void TAdTerminal::keyPressEvent(QKeyEvent *e)
{
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    // Without a selection Ctrl+C falls through to keyByte and sends 3.
    if (ctrl && (e->key() == Qt::Key_C || e->key() == Qt::Key_Insert) && hasSelection()) {
        copySelection();
        return;
    }
    // Escape cancels only a drag in progress; after the button is released it sends 27 and the
    // selection stays.
    if (e->key() == Qt::Key_Escape && m_selecting) {
        m_selecting = false;
        m_hasSelection = false;
        viewport()->update();
        return;
    }
    const int byte = keyByte(e);
    if (byte >= 0)
        typeByte(uchar(byte));
}

void TAdTerminal::copySelection()
{
    if (QClipboard *clipboard = QApplication::clipboard())
        clipboard->setText(selectedText());
}

// A click without a drag leaves anchor and end equal, which counts as no selection.
bool TAdTerminal::hasSelection() const { return m_hasSelection && m_selAnchor != m_selEnd; }

QString TAdTerminal::selectedText() const
{
    if (!hasSelection())
        return {};
    const CellPos from = std::min(m_selAnchor, m_selEnd);
    const CellPos to = std::max(m_selAnchor, m_selEnd);
    const qint64 dropped = qint64(m_emulator.droppedLines());
    QStringList lines;
    for (qint64 n = from.line; n <= to.line; ++n) {
        // Subtracting the dropped count turns an absolute line into the emulator's present index;
        // lines dropped since selecting are skipped.
        const qint64 index = n - dropped;
        if (index < 0 || index >= m_emulator.lineCount())
            continue;
        const int first = n == from.line ? from.col : 0;
        // The end column is inclusive, hence the +1; inner lines run the full width.
        const int last = n == to.line ? to.col + 1 : TAdTTYEmulator::Columns;
        lines << TAdTTYEmulator::lineText(m_emulator.line(int(index)), first, last);
    }
    return lines.join(QLatin1String("\r\n"));
}

TAdTerminal::CellPos TAdTerminal::cellAt(const QPoint &pos) const
{
    // Row may reach visibleRows, the partly shown row below the last full one; e.g. with m_top 2
    // and 8-pixel rows, y 19 gives row 2.
    const int row = std::clamp((pos.y() - m_top) / CellHeight, 0, std::max(0, visibleRows()));
    // Points below the last line map to the last line.
    const int index = std::min(verticalScrollBar()->value() + row, m_emulator.lineCount() - 1);
    const int col = std::clamp(pos.x() / CellWidth, 0, TAdTTYEmulator::Columns - 1);
    return {qint64(m_emulator.droppedLines()) + index, col};
}

bool TAdTerminal::isSelected(qint64 line, int col) const
{
    if (!hasSelection())
        return false;
    const CellPos pos{line, col};
    return std::min(m_selAnchor, m_selEnd) <= pos && pos <= std::max(m_selAnchor, m_selEnd);
}

void TAdTerminal::mousePressEvent(QMouseEvent *e)
{
    setFocus(Qt::MouseFocusReason);
    if (e->button() != Qt::LeftButton)
        return;
    m_selecting = true;
    m_hasSelection = true;
    // Anchor and end start on one cell, which hasSelection treats as empty until the mouse reaches
    // another cell.
    m_selAnchor = m_selEnd = cellAt(e->position().toPoint());
    viewport()->update();
}

void TAdTerminal::mouseMoveEvent(QMouseEvent *e)
{
    if (!m_selecting)
        return;
    m_selEnd = cellAt(e->position().toPoint());
    viewport()->update();
}

void TAdTerminal::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton)
        m_selecting = false;
}

int TAdTerminal::visibleRows() const { return (viewport()->height() - m_top) / CellHeight; }

// The substitute faces reach higher above their baseline than the classic
// 8-pixel face, so glyphs centred in their cells would lose their tops on
// the first row. The rows start as much lower as the tallest glyph needs.
void TAdTerminal::placeGlyphs()
{
    const QFontMetrics fm(font());
    // Centres the text box in the cell: with a cell height of 8, ascent 9 and descent 2, the
    // baseline is (8+9-2)/2 = 7.
    m_baseline = (CellHeight + fm.ascent() - fm.descent()) / 2;
    int inkAbove = 0;
    // Bytes 33..255 only; space and control codes carry no ink.
    for (int byte = 33; byte < 256; ++byte)
        inkAbove = std::max(inkAbove, -fm.boundingRect(QChar(byte)).top());
    // Rows move down by however far the tallest glyph reaches above the cell top; ink 9 above a
    // baseline of 7 gives m_top 2.
    m_top = std::max(0, inkAbove - m_baseline);
}

void TAdTerminal::updateScrollRange()
{
    QScrollBar *bar = verticalScrollBar();
    const int history = m_emulator.historyCount();
    // The scroll value is the index of the top visible line; the maximum puts the last line at the
    // bottom.
    const int maximum = std::max(0, m_emulator.lineCount() - visibleRows());
    // The flag tells scrollContentsBy that this change comes from here, so the stored offset is
    // kept.
    m_settingScroll = true;
    bar->setRange(0, maximum);
    bar->setPageStep(std::max(1, visibleRows()));
    bar->setSingleStep(1);
    // The view stays m_viewOffset lines from the first live-screen line (index historyCount), so
    // at offset 0 it follows the screen as history grows; the clamp keeps it in range.
    bar->setValue(std::clamp(history + m_viewOffset, 0, maximum));
    m_settingScroll = false;
}

void TAdTerminal::scrollContentsBy(int, int)
{
    // Only scrolling from outside updateScrollRange records a new offset.
    if (!m_settingScroll)
        m_viewOffset = verticalScrollBar()->value() - m_emulator.historyCount();
    viewport()->update();
}

void TAdTerminal::resizeEvent(QResizeEvent *e)
{
    QAbstractScrollArea::resizeEvent(e);
    updateScrollRange();
}

void TAdTerminal::focusInEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusInEvent(e);
    viewport()->update();
}

void TAdTerminal::focusOutEvent(QFocusEvent *e)
{
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update();
}

void TAdTerminal::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), palette().color(QPalette::Base));
    p.setFont(font());
    const int top = verticalScrollBar()->value();
    // The emulator's cursor row and column are 1-based, hence the -1s.
    const int caretIndex = m_emulator.historyCount() + m_emulator.cursorRow() - 1;
    const qint64 dropped = qint64(m_emulator.droppedLines());
    for (int r = 0; m_top + r * CellHeight < viewport()->height(); ++r) {
        const int index = top + r;
        if (index >= m_emulator.lineCount())
            break;
        const TAdTTYEmulator::Line &line = m_emulator.line(index);
        const int y = m_top + r * CellHeight;
        for (int col = 0; col < TAdTTYEmulator::Columns; ++col) {
            const TermCell &cell = line[size_t(col)];
            // The caret shows only while the pane has focus, which is why focus changes repaint.
            const bool caret = hasFocus() && index == caretIndex && col == m_emulator.cursorColumn() - 1;
            // Caret and selection each invert a cell, so a caret inside the selection shows normal
            // colours.
            const bool inverse = caret != isSelected(dropped + index, col);
            const QRgb fg = inverse ? cell.bg : cell.fg;
            const QRgb bg = inverse ? cell.fg : cell.bg;
            const int x = col * CellWidth;
            p.fillRect(x, y, CellWidth, CellHeight, QColor::fromRgb(bg));
            // Blank cells need only their background.
            if (cell.ch != ' ') {
                p.setPen(QColor::fromRgb(fg));
                p.drawText(x, y + m_baseline, QString(QChar(cell.ch)));
            }
        }
    }
}

} // namespace vx

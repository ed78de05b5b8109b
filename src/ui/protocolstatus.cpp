#include "protocolstatus.h"

#include "meter.h"
#include "protocolstatus_p.h"
#include "core/messages.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <cmath>

namespace vx {
namespace {

constexpr int kRowHeight = 15;
constexpr int kFileNameLimit = 18;

QString number(qint64 value) { return QString::number(value); }

// Whole blocks of `bytes`; 0 for a zero block length.
qint64 blocks(qint64 bytes, qint64 blockLength) { return blockLength > 0 ? bytes / blockLength : 0; }

QString shortFileName(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    return name.size() > kFileNameLimit ? name.left(kFileNameLimit) + QLatin1String("...") : name;
}

// Ticks of 55 ms (18.2 a second) to seconds, rounded to the nearest one.
qint64 elapsedSeconds(qint64 ticks) { return (ticks + 9) * 92 / 1675; }

// Seconds to send `bytes` at the line's own speed: its characters per second
// (bits per second over the bits of a character, as the front reports it).
// The front's estimate allows a turnaround of a second per block, which a
// transfer that streams its blocks does not spend: at 115200 bit/s that
// showed three minutes for a transfer of fifteen seconds.
long lineEstimateSecs(qint64 bytes, qint32 actualBps)
{
    const qint64 cps = actualBps / 10;
    return cps > 0 ? long(bytes / cps) : 0;
}

} // namespace

int ProgressPosition(qint32 bytesTransferred, qint32 fileLength)
{
    if (fileLength == 0)
        return 0;
    // nearbyint rounds halves to even in the default rounding mode.
    return int(std::nearbyint(double(bytesTransferred) / double(fileLength) * 100.0));
}

// ---------------------------------------------------------------------------

TStandardDisplay::TStandardDisplay(std::function<void()> cancel)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setFixedSize(ClientWidth, ClientHeight);
    setWindowIcon(QIcon(QStringLiteral(":/vx/dish.png"))); // the program's own, as on the main window
    QFont face;
    face.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
    face.setPixelSize(12);
    setFont(face);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);

    QWidget *panel1 = addPanel("psPanel1", {8, 8, 217, 113});
    m_protocol = addRow(panel1, "Protocol:", 8, "psProtocol", 209);
    m_blockCheck = addRow(panel1, "Block check:", 24, "psBlockCheck", 209);
    m_fileName = addRow(panel1, "File name:", 40, "psFileName", 209);
    m_fileSize = addRow(panel1, "File size:", 57, "psFileSize", 209);
    m_blockSize = addRow(panel1, "Block size:", 73, "psBlockSize", 209);
    m_totalBlocks = addRow(panel1, "Total Blocks:", 89, "psTotalBlocks", 209);

    QWidget *panel2 = addPanel("psPanel2", {240, 8, 217, 113});
    m_bytesTransferred = addRow(panel2, "Bytes transferred:", 8, "psBytesTransferred", 208);
    m_bytesRemaining = addRow(panel2, "Bytes remaining:", 24, "psBytesRemaining", 208);
    m_blocksTransferred = addRow(panel2, "Blocks transferred:", 40, "psBlocksTransferred", 208);
    m_blocksRemaining = addRow(panel2, "Blocks remaining:", 56, "psBlocksRemaining", 208);
    m_blockErrors = addRow(panel2, "Block errors:", 72, "psBlockErrors", 208);
    m_totalErrors = addRow(panel2, "Total errors:", 88, "psTotalErrors", 208);

    QWidget *panel3 = addPanel("psPanel3", {8, 128, 217, 65});
    m_estimatedTime = addRow(panel3, "Estimated time:", 8, "psEstimatedTime", 208);
    m_elapsedTime = addRow(panel3, "Elapsed time:", 25, "psElapsedTime", 208);
    m_remainingTime = addRow(panel3, "Remaining time:", 41, "psRemainingTime", 208);

    QWidget *panel4 = addPanel("psPanel4", {240, 128, 217, 65});
    m_throughput = addRow(panel4, "Throughput:", 8, "psThroughput", 208);
    m_efficiency = addRow(panel4, "Efficiency:", 25, "psEfficiency", 208);
    m_kermitWindows = addRow(panel4, "Kermit windows:", 41, "psKermitWindows", 208);

    QWidget *panel5 = addPanel("psPanel5", {8, 200, 449, 33});
    addLabel(panel5, QStringLiteral("Status:"), {8, 9, 48, kRowHeight});
    m_statusMsg = addLabel(panel5, QString(), {56, 9, 449 - 56 - 8, kRowHeight});
    m_statusMsg->setObjectName(QStringLiteral("psStatusMsg"));

    QWidget *panel6 = addPanel("psPanel6", {8, 240, 449, 33});
    addLabel(panel6, QStringLiteral("Progress:"), {8, 9, 56, kRowHeight});
    m_meter = new TApdMeter(panel6);
    m_meter->setObjectName(QStringLiteral("psMeter"));
    m_meter->move(64, 7);

    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("psCancel"));
    m_cancel->setGeometry(189, 285, 89, 27);
    // An ordinary button: Enter and Escape elsewhere in the window leave it alone.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, std::move(cancel));
}

QWidget *TStandardDisplay::addPanel(const char *name, const QRect &geometry)
{
    auto *panel = new QFrame(this);
    panel->setObjectName(QLatin1String(name));
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    panel->setGeometry(geometry);
    return panel;
}

QLabel *TStandardDisplay::addLabel(QWidget *panel, const QString &text, const QRect &geometry)
{
    auto *label = new QLabel(text, panel);
    label->setTextFormat(Qt::PlainText); // names with '&' or '<' show as they are
    // Text hangs from the top of its field, so a caption and its value,
    // which share a row, share a baseline.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(geometry);
    return label;
}

QLabel *TStandardDisplay::addRow(QWidget *panel, const char *caption, int top, const char *field, int rightEdge)
{
    addLabel(panel, QLatin1String(caption), {8, top, rightEdge - 8, kRowHeight});
    // The value spans the row and hugs its right edge, so a long value grows leftwards.
    QLabel *value = addLabel(panel, QString(), {8, top, rightEdge - 8, kRowHeight});
    value->setObjectName(QLatin1String(field));
    value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    return value;
}

void TStandardDisplay::refresh(const TransferValues &v)
{
    const qint64 fileLength = v.FileLength();
    const qint64 blockLength = v.BlockLength();
    const qint64 transferred = v.BytesTransferred();
    const qint64 remaining = v.BytesRemaining();
    const qint64 ticks = v.ElapsedTicks();

    m_protocol->setText(ProtocolName(v.ProtocolType()));
    m_blockCheck->setText(CheckNameString(v.BlockCheckMethod() & 0x7F));
    m_fileName->setText(shortFileName(v.FileName()));
    m_fileSize->setText(number(fileLength));
    m_blockSize->setText(number(blockLength));
    m_totalBlocks->setText(number(blocks(fileLength, blockLength)));
    m_bytesTransferred->setText(number(transferred));
    m_bytesRemaining->setText(number(remaining));
    m_blocksTransferred->setText(number(blocks(transferred, blockLength)));
    m_blocksRemaining->setText(number(blocks(remaining + blockLength - 1, blockLength)));
    m_blockErrors->setText(number(v.BlockErrors()));
    m_totalErrors->setText(number(v.TotalErrors()));
    m_estimatedTime->setText(FormatMinSec(lineEstimateSecs(fileLength, v.ActualBPS())));
    m_elapsedTime->setText(FormatMinSec(long(elapsedSeconds(ticks))));
    m_remainingTime->setText(FormatMinSec(lineEstimateSecs(remaining, v.ActualBPS())));

    const double cps = ticks > 0 ? double(transferred - v.InitialPosition()) / (double(ticks) / 18.2) : 0.0;
    const qint32 lineCps = v.ActualBPS() / 10;
    const double efficiency = lineCps != 0 ? cps / lineCps * 100.0 : 0.0;
    m_throughput->setText(QString::asprintf("%5.0f CPS", cps));
    m_efficiency->setText(QString::asprintf("%3.0f%%", efficiency));
    m_kermitWindows->setText(number(v.KermitWindowsUsed()));
    m_statusMsg->setText(StatusMsg(v.ProtocolStatus()));
    m_meter->setPosition(ProgressPosition(v.BytesTransferred(), v.FileLength()));
}

// The title bar offers no way to close; only the transfer hides the window.
void TStandardDisplay::closeEvent(QCloseEvent *e) { e->ignore(); }

// ---------------------------------------------------------------------------

TApdProtocolStatus::TApdProtocolStatus(QObject *parent)
    : QObject(parent)
    , m_display(std::make_unique<TStandardDisplay>([this] {
        if (TransferValues *values = protocol())
            values->CancelProtocol();
    }))
{
    m_display->setWindowTitle(m_caption);
}

TApdProtocolStatus::~TApdProtocolStatus() = default;

QWidget *TApdProtocolStatus::display() const { return m_display.get(); }

void TApdProtocolStatus::setCaption(const QString &caption)
{
    if (caption == m_caption)
        return;
    m_caption = caption;
    m_display->setWindowTitle(caption);
}

void TApdProtocolStatus::UpdateDisplay(bool first, bool last)
{
    if (first) {
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            m_display->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, m_display->size(),
                                                       screen->availableGeometry()));
        m_display->show();
    }
    if (last) {
        m_display->hide();
        return;
    }
    refresh();
}

void TApdProtocolStatus::refresh()
{
    if (TransferValues *values = protocol())
        m_display->refresh(*values);
}

} // namespace vx

// The link-start dialog, its moving-bar animation and the AVI reader behind it.

#include "window/initcomm.h"
#include "ui/animation.h"
#include "ui/fonts.h"
#include "ui/forms.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace vx;

namespace {

// The colour of pixel (x, y) of frame f in a built clip.
QRgb patternPixel(int x, int y, int f)
{
    // Red and blue depend on the frame and green only on the row, so frames differ from each
    // other. For example, (1, 2) in frame 1 is red 7 + 30 = 37, green 26 + 5 = 31 and blue 40 + 1
    // = 41, each kept to 8 bits.
    return qRgb((x * 7 + f * 30) & 0xff, (y * 13 + 5) & 0xff, (f * 40 + x) & 0xff);
}

// Brace lists such as {6, 3, 24, 1, false} fill these fields in this order, so reordering them
// changes every such call. The defaults give a 6 by 3, 24-bit, two-frame clip stored bottom-up.
struct ClipSpec {
    int width = 6;
    int height = 3; // negative: rows stored top-down
    // buildAvi writes three colour bytes per pixel, plus one zero byte when this is 32.
    int bitCount = 24;
    int frames = 2;
    // When set, the frame chunks are wrapped in a LIST of type "rec " inside the movie list
    // instead of lying in it directly.
    bool inRecordList = false;
};

// RIFF fields are little-endian, so every size and header field goes through these two helpers.
QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray u16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// The size field counts only the data. An odd-sized chunk gets one pad byte so the next chunk
// starts at an even offset: the 3-byte JUNK chunk takes 8 + 3 + 1 = 12 bytes. `id` must point at
// four bytes.
QByteArray chunk(const char *id, const QByteArray &data)
{
    QByteArray c = QByteArray(id, 4) + u32(quint32(data.size())) + data;
    if (data.size() % 2)
        c.append('\0');
    return c;
}

// The LIST size covers the four-character type as well as the body.
QByteArray list(const char *type, const QByteArray &body) { return chunk("LIST", QByteArray(type, 4) + body); }

// An uncompressed AVI with one video stream, written independently of the reader.
QByteArray buildAvi(const ClipSpec &s)
{
    const int rows = std::abs(s.height);
    const int bytesPerPixel = s.bitCount / 8;
    // Rows are padded to a multiple of four bytes. For a 5-pixel 24-bit row, (15 + 3) & ~3 = 16.
    const int stride = (s.width * bytesPerPixel + 3) & ~3;
    // Stream header: type, handler, flags, priority and language, initial frames, scale 100000,
    // rate 1000000 (ten frames a second), start, frame count, buffer size, quality, sample size
    // and an 8-byte rectangle.
    QByteArray strh = QByteArray("vids", 4) + QByteArray("DIB ", 4) + u32(0) + u32(0) + u32(0) + u32(100000)
        + u32(1000000) + u32(0) + u32(quint32(s.frames)) + u32(quint32(stride * rows)) + u32(0) + u32(0)
        + QByteArray(8, '\0');
    // A 40-byte bitmap header: size, width, height (a negative height is stored as its two's
    // complement), one plane, bit count, no compression, image size, and 16 zero bytes for
    // resolution and colour counts.
    QByteArray strf = u32(40) + u32(quint32(s.width)) + u32(quint32(s.height)) + u16(1) + u16(quint16(s.bitCount))
        + u32(0) + u32(quint32(stride * rows)) + QByteArray(16, '\0');
    // The main header's first field is 100000 microseconds per frame, which is the 100 ms
    // readsWellFormedClips expects. The other 52 bytes are zero.
    QByteArray avih = u32(100000) + QByteArray(52, '\0');
    QByteArray frames;
    for (int f = 0; f < s.frames; ++f) {
        QByteArray pixels;
        for (int r = 0; r < rows; ++r) {
            // With a positive height the first stored row is the bottom image row, so row r holds
            // y = rows - 1 - r. Top-down clips store y = r.
            const int y = s.height > 0 ? rows - 1 - r : r;
            QByteArray line;
            for (int x = 0; x < s.width; ++x) {
                const QRgb p = patternPixel(x, y, f);
                // Each pixel is stored as blue, green, red, as bitmap rows are.
                line += char(qBlue(p));
                line += char(qGreen(p));
                line += char(qRed(p));
                if (bytesPerPixel == 4)
                    line += '\0';
            }
            // The zero padding up to the stride is never part of the picture, so the reader must
            // skip it.
            pixels += line.leftJustified(stride, '\0');
        }
        frames += chunk("00db", pixels);
    }
    if (s.inRecordList)
        frames = list("rec ", frames);
    // The JUNK chunk before the frames has an odd size. The reader must step over it and its pad
    // byte to reach the first frame.
    const QByteArray body = QByteArray("AVI ", 4)
        + list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)))
        + list("movi", chunk("JUNK", QByteArray(3, 'j')) + frames);
    // The RIFF size counts the whole body, including the "AVI " type.
    return QByteArray("RIFF", 4) + u32(quint32(body.size())) + body;
}

// `avi` with the 32-bit value at `offset` after the first `marker` replaced.
QByteArray patched(QByteArray avi, const char *marker, int offset, quint32 value)
{
    // Only the first occurrence of the marker is patched, and `offset` counts from its first byte.
    // An offset of -4 before a list type reaches that LIST's size field, and 4 after a chunk id
    // reaches the chunk's size.
    const qsizetype at = avi.indexOf(QByteArray(marker, 4));
    Q_ASSERT(at >= 0);
    qToLittleEndian(value, avi.data() + at + offset);
    return avi;
}

// An empty array is returned when the resource cannot be opened, so the tests that use it then
// fail in ReadAvi.
QByteArray shippedClip()
{
    QFile file(QStringLiteral(":/vx/purplebar.avi"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void saveArtifact(QWidget &widget, const char *name)
{
    // Screenshots are written only when VX_TEST_ARTIFACTS names a directory; otherwise nothing is
    // saved.
    const QString dir = qEnvironmentVariable("VX_TEST_ARTIFACTS");
    if (!dir.isEmpty())
        QVERIFY(widget.grab().save(QDir(dir).filePath(QString::fromLatin1(name))));
}

} // namespace

class TestInitComm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { InstallFonts(); }

    void shippedClipIsTheMovingBar();
    void readsWellFormedClips_data();
    void readsWellFormedClips();
    void refusesDamagedClips_data();
    void refusesDamagedClips();

    void layout_data();
    void layout();
    void textsAndFonts();
    void windowKind();
    void abortHidesAndSetsAborted_data();
    void abortHidesAndSetsAborted();
    void closeBoxOnlyHides();
    void showingClearsAborted();
    void animationLoopsFramesOneToFive();
    void animationFileChoice_data();
    void animationFileChoice();
    void screenshot();
};

void TestInitComm::shippedClipIsTheMovingBar()
{
    TAviClip clip;
    QString error;
    QVERIFY2(ReadAvi(shippedClip(), clip, &error), qPrintable(error));
    // Only the first five frames are compared, the loop that animationLoopsFramesOneToFive expects
    // the dialog to play.
    QVERIFY(clip.frames.size() >= 5);
    QCOMPARE(clip.frameSize(), QSize(451, 10));
    // The bar moves: every frame of the loop differs from the one before.
    for (int f = 1; f < 5; ++f)
        QVERIFY(clip.frames.at(f) != clip.frames.at(f - 1));
}

void TestInitComm::readsWellFormedClips_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("bitCount");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("inRecordList");

    QTest::newRow("24-bit, rows bottom-up") << 6 << 3 << 24 << 2 << false;
    QTest::newRow("24-bit, odd width pads rows") << 5 << 4 << 24 << 3 << false;
    QTest::newRow("24-bit, rows top-down") << 5 << -4 << 24 << 2 << false;
    QTest::newRow("32-bit") << 3 << 2 << 32 << 2 << false;
    QTest::newRow("frames inside a record list") << 4 << 2 << 24 << 3 << true;
}

void TestInitComm::readsWellFormedClips()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, bitCount);
    QFETCH(int, frames);
    QFETCH(bool, inRecordList);

    TAviClip clip;
    QString error;
    QVERIFY2(ReadAvi(buildAvi({width, height, bitCount, frames, inRecordList}), clip, &error), qPrintable(error));
    QCOMPARE(clip.frames.size(), frames);
    QCOMPARE(clip.frameSize(), QSize(width, std::abs(height)));
    // The 100 ms comes from the headers buildAvi writes (100000 microseconds per frame, or scale
    // over rate).
    QCOMPARE(clip.frameMs, 100);
    for (int f = 0; f < frames; ++f)
        for (int y = 0; y < std::abs(height); ++y)
            for (int x = 0; x < width; ++x)
                QCOMPARE(clip.frames.at(f).pixel(x, y), patternPixel(x, y, f));
}

void TestInitComm::refusesDamagedClips_data()
{
    QTest::addColumn<QByteArray>("data");

    // `single` has one frame, so patching the first "00db" affects every frame. `big` has a
    // 12288-byte frame, so cutting the file in half lands inside pixel data.
    const QByteArray good = buildAvi({});
    const QByteArray single = buildAvi({6, 3, 24, 1, false});
    const QByteArray big = buildAvi({64, 64, 24, 1, false});
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("only the RIFF tag") << QByteArray("RIFF");
    QTest::newRow("not an AVI") << patched(good, "AVI ", 0, 0x45564157); // "WAVE"
    QTest::newRow("not RIFF at all") << QByteArray(200, 'x');
    // Offsets into strf count from its tag: the size is at 4, the bitmap header starts at 8, and
    // width, height, bit count and compression sit at 12, 16, 22 and 24.
    QTest::newRow("truncated in the header") << good.left(60);
    QTest::newRow("truncated in a frame") << big.left(big.size() / 2);
    QTest::newRow("one byte short") << good.left(good.size() - 1);
    QTest::newRow("file size beyond the data") << patched(good, "RIFF", 4, 0xfffffff0u);
    QTest::newRow("header list beyond the file") << patched(good, "hdrl", -4, 0x7ffffff0u);
    QTest::newRow("format chunk beyond its list") << patched(good, "strf", 4, 0xffffffffu);
    QTest::newRow("format chunk too short") << patched(good, "strf", 4, 8);
    QTest::newRow("list too short for its type") << patched(good, "strl", -4, 2);
    QTest::newRow("movie list beyond the file") << patched(good, "movi", -4, 0xfffffff8u);
    QTest::newRow("frame chunk beyond the file") << patched(good, "00db", 4, 0x80000000u);
    // A 6 by 3 picture needs 20 * 3 = 60 bytes, but the chunk now claims only 10.
    QTest::newRow("frame shorter than its picture") << patched(single, "00db", 4, 10);
    QTest::newRow("huge declared width") << patched(good, "strf", 12, 0x7fffffffu);
    QTest::newRow("negative width") << patched(good, "strf", 12, 0xfffffff0u);
    QTest::newRow("zero height") << patched(good, "strf", 16, 0);
    // Width and height are both raised to 4096 while each frame still holds only the 6 by 3 data.
    QTest::newRow("huge declared frames, short data") << patched(patched(good, "strf", 12, 4096), "strf", 16, 4096);
    QTest::newRow("8-bit palette frames") << patched(good, "strf", 22, 8);
    QTest::newRow("compressed frames") << patched(good, "strf", 24, 0x47504a4d); // "MJPG"
    QTest::newRow("no video stream") << patched(good, "vids", 0, 0x73647561);   // "auds"
    QTest::newRow("no frames") << patched(single, "00db", 0, 0x62643130);         // "01db"
}

void TestInitComm::refusesDamagedClips()
{
    QFETCH(QByteArray, data);

    TAviClip clip;
    // The clip is pre-filled with one image and an odd frame time so any partial write by a failed
    // read shows.
    clip.frames.append(QImage(2, 2, QImage::Format_RGB32));
    clip.frameMs = 77;
    QString error;
    QVERIFY(!ReadAvi(data, clip, &error));
    QVERIFY(!error.isEmpty());
    // A failed read leaves the caller's clip as it was.
    QCOMPARE(clip.frames.size(), 1);
    QCOMPARE(clip.frameMs, 77);
}

void TestInitComm::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("WaitLabel") << "WaitLabel" << QRect(72, 12, 340, 22);
    QTest::newRow("Animation") << "Animation" << QRect(17, 50, 451, 10);
    QTest::newRow("AbortCommBtn") << "AbortCommBtn" << QRect(205, 82, 75, 25);
}

void TestInitComm::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);

    TInitCommForm form;
    QCOMPARE(form.size(), QSize(485, 121));
    // Equal minimum and maximum sizes mean the dialog cannot be resized.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    auto *widget = form.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
}

void TestInitComm::textsAndFonts()
{
    TInitCommForm form;
    Ui::InitCommForm *ui = form.Controls();
    form.ensurePolished();
    QCOMPARE(form.windowTitle(), QStringLiteral("Initiating Communication Link"));
    QCOMPARE(ui->WaitLabel->text(), QStringLiteral("Please Turn-On Vantorix device..."));
    QCOMPARE(ui->AbortCommBtn->text(), QStringLiteral("Abort"));
    QCOMPARE(ui->AbortCommBtn->toolTip(), QStringLiteral("Abort Communication with 47300C"));
    QCOMPARE(ui->AbortCommBtn->iconSize(), QSize(18, 18));
    const QIcon cross = ui->AbortCommBtn->icon();
    QVERIFY(!cross.pixmap(18, 18).isNull());
    // The icon must provide a distinct disabled look, not just the normal pixmap.
    QVERIFY(cross.pixmap(18, 18, QIcon::Disabled).toImage() != cross.pixmap(18, 18).toImage());

    const QFont wait = ui->WaitLabel->font();
    QCOMPARE(wait.family(), QStringLiteral("Arial Rounded MT Bold"));
    QCOMPARE(wait.pixelSize(), 19);
    QVERIFY(wait.bold());
    QCOMPARE(ui->WaitLabel->palette().color(QPalette::WindowText), QColor(Qt::red));
    const QFont button = ui->AbortCommBtn->font();
    QCOMPARE(button.family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(button.pixelSize(), 11);
}

void TestInitComm::windowKind()
{
    TInitCommForm form;
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!form.isVisible());
    QVERIFY(!form.isModal());
    const QRect screen = form.screen()->availableGeometry();
    // Two pixels of slack allow for rounding when centring an odd-sized window.
    QVERIFY((form.geometry().center() - screen.center()).manhattanLength() <= 2);
}

void TestInitComm::abortHidesAndSetsAborted_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Abort button") << false;
    QTest::newRow("Escape key") << true;
}

void TestInitComm::abortHidesAndSetsAborted()
{
    QFETCH(bool, byEscape);

    TInitCommForm form;
    // The spy shows that Escape goes through the button's click rather than around it.
    QSignalSpy clicks(form.Controls()->AbortCommBtn, &QPushButton::clicked);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(!form.Aborted);
    if (byEscape)
        QTest::keyClick(&form, Qt::Key_Escape);
    else
        QTest::mouseClick(form.Controls()->AbortCommBtn, Qt::LeftButton);
    QCOMPARE(clicks.count(), 1);
    QVERIFY(form.Aborted);
    QVERIFY(!form.isVisible());
}

void TestInitComm::closeBoxOnlyHides()
{
    TInitCommForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(form.close());
    QVERIFY(!form.isVisible());
    QVERIFY(!form.Aborted);
    // Still usable: shown again, it is the same dialog.
    form.show();
    QVERIFY(form.isVisible());
}

void TestInitComm::showingClearsAborted()
{
    TInitCommForm form;
    for (int round = 0; round < 2; ++round) {
        // Aborted is set before show to prove show clears it, and again before hide to prove hide
        // leaves it.
        form.Aborted = true;
        form.show();
        QVERIFY(!form.Aborted);
        form.Aborted = true;
        form.hide();
        QVERIFY(form.Aborted);
    }
}

void TestInitComm::animationLoopsFramesOneToFive()
{
    TInitCommForm form;
    TAviAnimation *animation = form.Controls()->Animation;
    QVERIFY(animation->isPlaying());
    QVERIFY(animation->frameCount() >= 5);
    QSignalSpy frames(animation, &TAviAnimation::frameChanged);
    // This waits up to 20 s for a dozen frame changes. Each reported frame must follow the one
    // before, wrapping from 5 back to 1.
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 12, 20000);
    for (int i = 1; i < frames.count(); ++i) {
        const int previous = frames.at(i - 1).at(0).toInt();
        QCOMPARE(frames.at(i).at(0).toInt(), previous == 5 ? 1 : previous + 1);
    }
}

void TestInitComm::animationFileChoice_data()
{
    QTest::addColumn<QByteArray>("fileContents"); // null: no file
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("frames");

    // The expected count is taken from the resource itself, or -1 if it cannot be read, so these
    // rows follow whatever clip is shipped.
    const int builtIn = [] {
        TAviClip clip;
        return ReadAvi(shippedClip(), clip) ? int(clip.frames.size()) : -1;
    }();
    QTest::newRow("no file: the built-in bar") << QByteArray() << QSize(451, 10) << builtIn;
    // A RIFF header holding only the AVI type is refused by the reader, so the dialog must fall
    // back to the built-in bar.
    QTest::newRow("unreadable file: the built-in bar") << QByteArray("RIFF\x04\0\0\0AVI ", 12) << QSize(451, 10)
                                                       << builtIn;
    QTest::newRow("a file of its own: its frames and size") << buildAvi({40, 6, 24, 7, false}) << QSize(40, 6) << 7;
}

void TestInitComm::animationFileChoice()
{
    QFETCH(QByteArray, fileContents);
    QFETCH(QSize, size);
    QFETCH(int, frames);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A null array means no file is written; an empty but non-null one would create an empty file.
    if (!fileContents.isNull()) {
        QFile file(dir.filePath(QString::fromLatin1(TInitCommForm::AnimationFile)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileContents);
    }
    // The form looks for its animation file in the current directory while it is being built. The
    // directory is switched only around the constructor and restored before any check can end the
    // test.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    TInitCommForm form;
    QDir::setCurrent(previous);

    TAviAnimation *animation = form.Controls()->Animation;
    QCOMPARE(animation->frameCount(), frames);
    QCOMPARE(animation->size(), size);
    QVERIFY(animation->isPlaying());
}

void TestInitComm::screenshot()
{
    TInitCommForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QSignalSpy frames(form.Controls()->Animation, &TAviAnimation::frameChanged);
    QTRY_VERIFY(frames.count() >= 2); // the bar has moved on from the first frame
    // The grab is taken only after the bar has advanced, so the picture shows it moving.
    saveArtifact(form, "initcommform.png");
}

QTEST_MAIN(TestInitComm)
#include "tst_initcomm.moc"

#include "ui/fonts.h"

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <QtGlobal>

// The resource initialiser lives in the global namespace. The artwork sits in
// a static library, so the linker would drop it unless something names it.
static void registerArtwork()
{
    Q_INIT_RESOURCE(resources);
}

namespace vx {

namespace {

// The 96-dpi bitmap face, which has the classic sizes of 11, 13 and 16 px.
const char *const kSansSerifFile = "sserife.fon";

// The bitmap face has no table of glyph bearings, and the text engine warns
// about that every time it measures text in it. The warning tells nobody
// anything, so it is dropped; every other message goes on as before.
QtMessageHandler g_nextHandler = nullptr;

void dropBearingWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg
        && message == QLatin1String(R"(Failed to compute left/right minimum bearings for "MS Sans Serif")"))
        return;
    if (g_nextHandler)
        g_nextHandler(type, context, message);
}

struct Substitute {
    const char *family;
    QStringList standIns;
};

} // namespace

QString FindSansSerifFace()
{
    for (const char *dir : {"/usr/share/wine/fonts", "/usr/share/fonts"}) {
        QDirIterator it(QString::fromLatin1(dir), {QString::fromLatin1(kSansSerifFile)}, QDir::Files,
                        QDirIterator::Subdirectories);
        if (it.hasNext())
            return it.next();
    }
    return {};
}

void InstallFonts()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    registerArtwork();

    const QString face = FindSansSerifFace();
    if (!face.isEmpty() && QFontDatabase::addApplicationFont(face) >= 0)
        g_nextHandler = qInstallMessageHandler(dropBearingWarnings);

    const Substitute substitutes[] = {
        {"MS Sans Serif", {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}},
        {"Arial", {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}},
        {"Courier New", {QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")}},
        {"Arial Rounded MT Bold", {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}},
        {"Terminal", {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono")}},
    };
    for (const Substitute &s : substitutes)
        QFont::insertSubstitutions(QString::fromLatin1(s.family), s.standIns);
}

} // namespace vx

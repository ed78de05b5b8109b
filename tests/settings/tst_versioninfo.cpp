/*
 * Checks that TStVersionInfo carries a filled-in identity: each listed field is non-blank and has
 * no '@', and the company name names the maker.
 */
#include "settings/versioninfo.h"

#include <QRegularExpression>
#include <QtTest>

using namespace vx;

class TestVersionInfo : public QObject {
    Q_OBJECT
private slots:
    void identityIsFilledIn()
    {
        const TStVersionInfo info;
        const QStringList values{info.CompanyName(), info.ProductName(), info.FileVersion(), info.FileDescription(),
                                 info.InternalName(), info.ProductVersion(), info.Comments()};
        for (const QString &value : values) {
            QVERIFY(!value.trimmed().isEmpty());
            QVERIFY2(!value.contains(u'@'), qPrintable(value)); // a placeholder left unfilled
        }
        QVERIFY(info.CompanyName().contains("Vantorix"));
    }

    void fileVersionIsTheBuildsVersionNumber()
    {
        const QString version = TStVersionInfo().FileVersion();
        QVERIFY2(QRegularExpression("^\\d+(\\.\\d+){1,3}$").match(version).hasMatch(), qPrintable(version));
    }
};

QTEST_GUILESS_MAIN(TestVersionInfo)
#include "tst_versioninfo.moc"

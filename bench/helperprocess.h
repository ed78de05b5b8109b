#pragma once
// The helper programs a benchmark runs beside the program (the link emulator,
// the virtual instrument): each prints the device to open on its first line
// and runs until its standard input closes.

#include <QProcess>
#include <QString>
#include <QStringList>

// Starts a helper program and returns the first line it prints.
inline QString startHelper(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.start(program, arguments);
    if (!process.waitForStarted(10000) || !process.waitForReadyRead(10000))
        return {};
    return QString::fromLocal8Bit(process.readLine()).trimmed();
}

inline void stopHelper(QProcess &process)
{
    process.closeWriteChannel();
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(5000);
}

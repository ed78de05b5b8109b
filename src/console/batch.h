#pragma once
// The one-click upgrade without a window, for scripted and production use.

#include <QString>
#include <QStringList>

#include <functional>

namespace vx {

struct BatchOptions {
    QString port;          // a port number (mapped as usual) or a device path
    QStringList files;     // the firmware image, or one per family
    bool assumeYes = false;
    int linkTimeoutSeconds = 120; // 0: no bound
    bool force = false;    // send an image whose extension names the other family
    int family = 0;        // the family the unit must be (1: 47300C, 2: 5180C); 0: any
    bool trace = false;    // the line's dialogue on stderr
    bool json = false;     // JSON lines on stdout instead of text
    QString log;           // the file the session record is appended to
    QString usageError;    // what was wrong with the command line, if anything
};

// Exit codes.
enum BatchResult { BatchFlashed = 0, BatchStepFailed = 1, BatchUsageError = 2 };

// Why an image cannot be sent, or a port number cannot be used; empty when
// they can. Checked before anything is opened.
QString BatchImageError(const QString &file);
QString BatchPortError(const QString &port);
// The first of the arguments every batch and station run needs that is
// missing or wrong, named as on the command line ("--file missing",
// "--link-timeout abc: not a number of seconds"); empty when they are sound.
// `linkTimeout` is empty when not given. Which images go together is the
// family rule's to say (FamilyRule::ImagesError).
QString BatchArgumentError(const QStringList &ports, const QStringList &files, const QString &linkTimeout);

// Runs the upgrade with the application already created; returns the exit
// code. A run that does not end with the flash confirmed prints, as its last
// line, the step it ended in and why.
int RunBatch(const BatchOptions &options);

// Runs a batch or demo run. An exception that escapes it is not a success:
// its text goes to stderr and the exit code is BatchStepFailed.
int RunOnConsole(const std::function<int()> &run);

} // namespace vx

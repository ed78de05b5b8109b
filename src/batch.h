#pragma once
// The one-click upgrade without a window, for scripted and production use.

#include <QString>

namespace vx {

struct BatchOptions {
    QString port;          // a port number (mapped as usual) or a device path
    QString file;          // the firmware image
    bool assumeYes = false;
    int linkTimeoutSeconds = 120;
};

// Exit codes.
enum BatchResult { BatchFlashed = 0, BatchStepFailed = 1, BatchUsageError = 2 };

// Runs the upgrade with the application already created; returns the exit code.
int RunBatch(const BatchOptions &options);

} // namespace vx

// The window-state component as a process of its own, so that a test can run
// it under the display settings a user's desktop gives it (scale factor, font
// resolution, screens), which are fixed when the application starts.
//
// formstatechild STORE X Y
// Restores the window state from STORE and prints "restored X Y" or
// "centred", then moves the window to X,Y, shows it and closes it, which
// saves the state to STORE.

#include "core/apdexception.h"
#include "settings/formevents.h"
#include "window/formstate.h"
#include "settings/registrystore.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>

using namespace vx;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: formstatechild STORE X Y\n");
        return 2;
    }
    setExceptionDisplay([](const QString &text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    TOvcRegistryStore::setDefaultFileName(args[1]);

    QWidget window;
    window.resize(400, 300);
    TOvcRegistryStore store;
    TOvcFormState formState(window, store);
    TFormEvents events;
    formState.Attach(events);
    events.Create();

    const QVariant autoCenter = window.property(kAutoCenterProperty);
    if (autoCenter.isValid() && !autoCenter.toBool())
        std::printf("restored %d %d\n", window.x(), window.y());
    else
        std::printf("centred\n");

    window.move(args[2].toInt(), args[3].toInt());
    window.show();
    bool canClose = true;
    events.CloseQuery(canClose);
    return canClose && formState.Saved() ? 0 : 1;
}

#pragma once
// Failures of the lower layers: a negative code and a fixed English text.
// Event handlers of the user interface catch them at their boundary and hand
// them to the application's exception display, after which the program goes on.

#include <QString>

#include <exception>
#include <functional>
#include <string>

namespace vx {

class EAPDException : public std::exception {
public:
    // The text is the message table's text for the code.
    explicit EAPDException(int code);
    EAPDException(int code, const QString &text);

    int code() const { return m_code; }
    QString text() const { return m_text; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    int m_code;
    QString m_text;
    std::string m_what;
};

// The application's standard exception display. The program installs a
// message box (or a console line in batch mode); tests install a recorder.
using ExceptionDisplay = std::function<void(const QString &text)>;
void setExceptionDisplay(ExceptionDisplay display);
void showException(const QString &text);

// Runs `fn`, showing any exception that escapes it instead of letting it
// cross the event loop. Returns false when one was shown.
bool guarded(const std::function<void()> &fn);

} // namespace vx

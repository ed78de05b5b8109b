#pragma once
// What the operator sees while the sequence calls the unit with its beacon:
// the window's link-start dialog, a line on the console, or a test's script.
// It holds one flag, set when the operator aborts the wait and read and
// cleared by the sequence.

namespace vx {

// The words that ask the operator to switch the unit on.
inline constexpr char kLinkWaitText[] = "Please Turn-On Vantorix device...";

class LinkWait {
public:
    virtual ~LinkWait() = default;

    // True once the operator aborted the current wait; cleared each time the
    // wait is shown and at every link start.
    bool Aborted = false;

    // Shows the wait (clearing Aborted), and takes it away again.
    virtual void ShowWait() = 0;
    virtual void HideWait() = 0;

    // The operator's abort: the sequence acts on it at its next beacon tick.
    void Abort()
    {
        Aborted = true;
        HideWait();
    }
};

} // namespace vx

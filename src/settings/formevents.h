#pragma once
// The three life events of the main window that the state components take
// over. The window owns one, raises Create after its construction,
// CloseQuery from its close event and Destroy from its destructor (its own
// clean-up installed as OnDestroy before any component attaches).
// Components wrap the handler already installed and call it themselves, so
// the last component to attach runs outermost.

#include <functional>

namespace vx {

struct TFormEvents {
    std::function<void()> OnCreate;
    std::function<void(bool &canClose)> OnCloseQuery;
    std::function<void()> OnDestroy;

    void Create() const
    {
        if (OnCreate)
            OnCreate();
    }
    void CloseQuery(bool &canClose) const
    {
        if (OnCloseQuery)
            OnCloseQuery(canClose);
    }
    void Destroy() const
    {
        if (OnDestroy)
            OnDestroy();
    }
};

} // namespace vx

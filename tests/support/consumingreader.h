#pragma once
// A port reader that takes every offered byte, as the response matchers do in
// the program, so tests see bytes consumed the way the program consumes them.

#include "link/portservice.h"

#include <QByteArray>

namespace vx::test {

class ConsumingReader : public PortHandler {
public:
    explicit ConsumingReader(PortService &port)
        : m_port(port)
    {
    }
    void portEvent(PortEvent kind, int, int count) override
    {
        if (kind != PortEvent::Data)
            return;
        QByteArray sink(count, Qt::Uninitialized);
        m_port.getBlock(sink.data(), count);
    }

private:
    PortService &m_port;
};

} // namespace vx::test

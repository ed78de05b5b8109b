#pragma once
// A pseudo-terminal for a port under test, with nobody at the far end.

#include <QString>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace vx::test {

class SparePty {
public:
    SparePty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        const char *name = ::ptsname(m_master);
        m_name = name ? QString::fromLocal8Bit(name) : QString();
        // Held open, so the slave stays a terminal whoever else opens it.
        m_slave = m_name.isEmpty() ? -1 : ::open(name, O_RDWR | O_NOCTTY);
        m_ok = m_slave >= 0;
    }
    ~SparePty()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    SparePty(const SparePty &) = delete;
    SparePty &operator=(const SparePty &) = delete;
    bool isOk() const { return m_ok; }
    QString path() const { return m_name; }

private:
    int m_master = -1, m_slave = -1;
    QString m_name;
    bool m_ok = false;
};

} // namespace vx::test

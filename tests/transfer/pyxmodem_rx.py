#!/usr/bin/python3
# Receives one file with python3-xmodem on a serial device (a pseudo-
# terminal of the emulated cable): pyxmodem_rx.py DEVICE OUTPUT. Exits 0 when
# the receiver took the whole transfer, 1 when it gave up or was cancelled.

import os
import select
import sys
import termios
import time
import tty

from xmodem import XMODEM


def main():
    device, output = sys.argv[1], sys.argv[2]
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)

    def getc(size, timeout=1):
        data = b''
        while len(data) < size:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                return None
            data += os.read(fd, size - len(data))
        return data

    def putc(data, timeout=1):
        return os.write(fd, data)

    with open(output, 'wb') as stream:
        received = XMODEM(getc, putc, mode='xmodem1k').recv(stream, crc_mode=1, timeout=10, quiet=1)
    # On a pseudo-terminal the drain returns at once; the last ACK is given
    # the moment a serial line would take before the device closes.
    termios.tcdrain(fd)
    time.sleep(0.2)
    return 0 if received is not None else 1


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""The far end of the guest's ttyS3: answers every "B" it receives with a break.

QEMU's UART does not loop a break back to its own receiver, so the guest's break test needs
somebody on the line who sends one. The line's host end is a QEMU multiplexed character device,
on which Ctrl-A b sends a break to the guest's UART.

    break_on_request.py SOCKET

Ends when QEMU closes the socket.
"""
import socket
import sys

SEND_BREAK = b"\x01b"


def main() -> int:
    line = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    line.connect(sys.argv[1])
    while True:
        received = line.recv(256)
        if not received:
            return 0
        for _ in range(received.count(b"B")):
            line.sendall(SEND_BREAK)


if __name__ == "__main__":
    sys.exit(main())

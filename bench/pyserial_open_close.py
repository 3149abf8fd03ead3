#!/usr/bin/python3
"""pyserial's open + configure 9600 8N1 + time-outs + close on one port, timed in its own loop.

  pyserial_open_close.py PORT    reads a count per line from stdin, runs that many times and
                                 prints the times (ns) on one line; an empty line or end of
                                 input ends it

Serving rounds on request lets the C++ benchmark interleave pyserial's rounds with its own
without paying for a new interpreter each time. Run it with /usr/bin/python3, which has pyserial.
"""
import sys
import time

import serial


def open_close(port):
    link = serial.Serial(port, baudrate=9600, bytesize=serial.EIGHTBITS,
                         parity=serial.PARITY_NONE, stopbits=serial.STOPBITS_ONE,
                         timeout=0.25, write_timeout=1.5, exclusive=True)
    link.close()


def run(port, count):
    samples = []
    clock = time.perf_counter_ns
    for _ in range(count):
        start = clock()
        open_close(port)
        samples.append(clock() - start)
    return samples


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} PORT")
    port = sys.argv[1]
    for line in sys.stdin:
        line = line.strip()
        if not line:
            break
        print(" ".join(str(ns) for ns in run(port, int(line))), flush=True)


if __name__ == "__main__":
    main()

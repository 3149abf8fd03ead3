#!/usr/bin/python3
"""pyserial's open + configure 9600 8N1 + time-outs + close on one port, timed in its own loop.

  pyserial_open_close.py PORT [--iterations N]   runs N times, prints "median_us p99_us N"
  pyserial_open_close.py PORT --serve            reads a count per line from stdin, runs that
                                                 many times and prints the times (ns) on one
                                                 line; an empty line or end of input ends it

The serve mode lets the C++ benchmark interleave pyserial's rounds with its own without paying
for a new interpreter each time. Run it with /usr/bin/python3, which has pyserial.
"""
import argparse
import math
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
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument("--serve", action="store_true")
    args = parser.parse_args()

    if args.serve:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                break
            print(" ".join(str(ns) for ns in run(args.port, int(line))), flush=True)
        return

    samples = sorted(run(args.port, args.iterations))
    n = len(samples)
    median = samples[n // 2] if n % 2 else (samples[n // 2 - 1] + samples[n // 2]) / 2
    p99 = samples[max(1, math.ceil(0.99 * n)) - 1]
    print(f"{median / 1000:.2f} {p99 / 1000:.2f} {n}")


if __name__ == "__main__":
    main()

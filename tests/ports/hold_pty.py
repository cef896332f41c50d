#!/usr/bin/env python3
"""Holds a pseudo-terminal open at a given speed so that a Wine COM port backed by its slave has a comm
state to report. Writes the slave's path to the file named by the second argument once it is ready and
then waits until it is told to stop (SIGTERM from the script that started it)."""
import os
import pty
import signal
import sys
import termios
import time


def main():
    speed = getattr(termios, "B" + sys.argv[1])
    master, slave = pty.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[4] = speed
    attributes[5] = speed
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    ready = sys.argv[2] + ".tmp"
    with open(ready, "w") as out:
        out.write(os.ttyname(slave))
    os.rename(ready, sys.argv[2])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        time.sleep(60)


if __name__ == "__main__":
    main()

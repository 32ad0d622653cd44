"""Watching the command run in a child process: the temporary files it
leaves in a folder, and a wait for a point it reaches."""
from __future__ import absolute_import, division, print_function

import os
import time


def temporary_files(folder):
    return [name for name in os.listdir(str(folder)) if name.endswith('.tmp')]


def wait_for(condition):
    # Waits for the child to reach a point; no time limit is asserted.
    for _ in range(3000):
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError('the child never got there')

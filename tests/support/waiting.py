"""Waiting in python test peers and drivers.

A test waits for the condition it needs, never for a fixed time. The deadline only ends a test that
hangs; it never decides a pass, so it is generous enough for any load the machine may carry."""
import asyncio
import time

DEADLINE = 60.0


class WaitTimeout(AssertionError):
    pass


def _pauses(timeout):
    """The pauses between the checks of a wait, until the deadline: 5 ms, backing off to 200 ms."""
    end = time.monotonic() + timeout
    pause = 0.005
    while time.monotonic() < end:
        yield pause
        pause = min(pause * 1.5, 0.2)


def _last_check(pred, what, timeout):
    value = pred()
    if value:
        return value
    text = what() if callable(what) else what
    raise WaitTimeout("timed out after %.0f s waiting for %s" % (timeout, text))


def wait_for(pred, what="condition", timeout=DEADLINE):
    """Checks pred() until it returns a true value, and returns that value. Raises WaitTimeout
    naming `what` (a text, or a callable that makes one) when the deadline passes. The checks
    start 5 ms apart and back off to 200 ms."""
    for pause in _pauses(timeout):
        value = pred()
        if value:
            return value
        time.sleep(pause)
    return _last_check(pred, what, timeout)


async def wait_for_async(pred, what="condition", timeout=DEADLINE):
    """wait_for inside a coroutine: the event loop runs on between the checks."""
    for pause in _pauses(timeout):
        value = pred()
        if value:
            return value
        await asyncio.sleep(pause)
    return _last_check(pred, what, timeout)


def turns(timeout=DEADLINE, floor=0.05):
    """Yields the seconds left before the deadline, once per turn of the caller's loop, and ends
    when the deadline passes. For loops that block on something of their own instead of polling a
    predicate, such as reading one message at a time:

        for left in turns():
            raw = peer.message(timeout=left)

    A value is never below `floor`, so a blocking call at the very end still gets a real
    time-out. The caller decides what running out means (it falls out of the loop)."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        yield max(floor, left)


def turns_while_moving(progress, timeout=DEADLINE):
    """Like turns(), for loops that drive slow work along: yields once per turn of the caller's
    loop for as long as the work moves, and ends when progress() (any value that changes while
    the work goes on) has stayed the same for `timeout` seconds. However slowly a loaded machine
    goes, the loop runs to the end of the work; only a hang ends it."""
    last = progress()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        yield
        now = progress()
        if now != last:
            last = now
            end = time.monotonic() + timeout


def wait_exit(proc, timeout=DEADLINE):
    """Waits for a subprocess.Popen to end and returns its exit code; kills it and raises
    WaitTimeout when it is still running at the deadline."""
    try:
        return proc.wait(timeout=timeout)
    except Exception:
        proc.kill()
        proc.wait()
        raise WaitTimeout("process %s still running after %.0f s" % (proc.args, timeout))

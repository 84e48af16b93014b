"""Argument objects that call back into the module while being converted."""


class ReadsDuring:
    """A float whose conversion first runs `probe` (re-entering the module)."""

    def __init__(self, probe, value):
        self.probe, self.value = probe, value

    def __float__(self):
        self.probe()
        return self.value

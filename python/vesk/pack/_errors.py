"""The pack job's one error."""


class PackError(ValueError):
    """A pack, unpack or info that cannot be done as asked; the message says why."""

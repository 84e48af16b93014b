"""File-error classes of davure_dizize_native, importable so that they can be
pickled: unpickling one in a process that has not imported the extension
imports this module, which imports the extension, which fills this module."""
import davure_dizize_native  # noqa: F401

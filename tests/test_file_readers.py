"""The three file loaders side by side: the reactor configuration
(PyFusionKernel) and the two weight archives (PyNeuralTransport.from_npz,
PyFnoController.from_npz).

A failure the operating system reports raises the OSError subclass of its
number with errno, strerror and filename set, and keeps its text, also through
pickling (a worker process's error reaches its caller) and copying; anything but
a regular file is refused before a byte is read; an archive entry whose
declared shape cannot fit its role is checked without being held. What would
hang or exhaust memory runs in a child process with a timeout and an
address-space limit."""
import copy
import errno
import functools
import io
import multiprocessing
import os
import pickle
import subprocess
import sys
import zipfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import davure_dizize_native as dd

LOADERS = {
    "config": dd.PyFusionKernel,
    "neural": dd.PyNeuralTransport.from_npz,
    "fno": dd.PyFnoController.from_npz,
}
OPEN_FAILED = {"neural": "Failed to open npz", "fno": "Failed to open FNO weight archive"}

# Runs one loader on argv[2] under an address-space limit of what the
# interpreter holds now plus 400 MiB, and prints the error it raises.
CHILD = """
import resource, sys
import davure_dizize_native as dd
load = {"config": dd.PyFusionKernel, "neural": dd.PyNeuralTransport.from_npz,
        "fno": dd.PyFnoController.from_npz}[sys.argv[1]]
vm = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 400 * 2**20, resource.RLIM_INFINITY))
try:
    load(sys.argv[2])
    print("loaded")
except (OSError, MemoryError) as e:
    print(type(e).__name__, e.errno if isinstance(e, OSError) else None, e, sep="|")
"""


def in_child(kind, path, timeout=120):
    done = subprocess.run([sys.executable, "-c", CHILD, kind, str(path)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def os_text(number):
    return f"{os.strerror(number)} (os error {number})"


# ------------------------------------------------------- errors and classes

def symlink_loop(d):
    os.symlink(d / "loop", d / "loop")
    return d / "loop"


def unreadable(d):
    (d / "locked").write_text("{}")
    os.chmod(d / "locked", 0)
    return d / "locked"


SYSTEM_ERRORS = [
    pytest.param(lambda d: d / "missing", FileNotFoundError, errno.ENOENT, id="missing"),
    pytest.param(lambda d: d, IsADirectoryError, errno.EISDIR, id="directory"),
    pytest.param(lambda d: d / "plain" / "x", NotADirectoryError, errno.ENOTDIR, id="below-a-file"),
    pytest.param(symlink_loop, OSError, errno.ELOOP, id="symlink-loop"),  # no subclass of its own
    pytest.param(unreadable, PermissionError, errno.EACCES, id="unreadable",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
]


def system_error(tmp_path, kind, make, cls):
    (tmp_path / "plain").write_text("")
    path = str(make(tmp_path))
    with pytest.raises(cls) as info:
        LOADERS[kind](path)
    return info.value, path


@pytest.mark.parametrize("kind", LOADERS)
@pytest.mark.parametrize("make, cls, number", SYSTEM_ERRORS)
def test_system_errors_raise_the_subclass_of_their_number(tmp_path, kind, make, cls, number):
    e, path = system_error(tmp_path, kind, make, cls)
    assert (e.errno, e.strerror, e.filename) == (number, os.strerror(number), path)
    # A directory opens, and only reading it fails: an archive loader reports
    # that as its open failure, with the same number.
    if kind != "config" and number == errno.EISDIR:
        text = f"Configuration error: {OPEN_FAILED[kind]} '{path}': zip file error: i/o error: " + os_text(number)
    else:
        text = "IO error: " + os_text(number)
    assert str(e) == text and e.args == (text,)


COPIES = {f"pickle-{p}": functools.partial(lambda e, p: pickle.loads(pickle.dumps(e, p)), p=p)
          for p in range(pickle.HIGHEST_PROTOCOL + 1)}
COPIES.update(copy=copy.copy, deepcopy=copy.deepcopy)


def same_error(a, b):
    """Caught by the same except clauses, with the same text and attributes."""
    return (type(a) is type(b) and isinstance(a, OSError) and
            (str(a), a.args, a.errno, a.strerror, a.filename, getattr(a, "__notes__", None)) ==
            (str(b), b.args, b.errno, b.strerror, b.filename, getattr(b, "__notes__", None)))


@pytest.mark.parametrize("kind", LOADERS)
@pytest.mark.parametrize("make, cls, number", SYSTEM_ERRORS)
def test_system_errors_survive_pickling_and_copying(tmp_path, kind, make, cls, number):
    e, _ = system_error(tmp_path, kind, make, cls)
    e.add_note("seen in a test")
    for how, duplicate in COPIES.items():
        d = duplicate(e)
        assert d is not e and isinstance(d, cls) and same_error(d, e), how


def load_in_worker(kind, path):
    LOADERS[kind](path)


def test_worker_file_error_reaches_the_caller_as_itself(tmp_path):
    path = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as here:
        load_in_worker("fno", path)
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        with pytest.raises(FileNotFoundError) as there:
            pool.submit(load_in_worker, "fno", path).result()
    assert same_error(there.value, here.value)


def test_file_error_unpickles_in_a_process_without_the_module():
    with pytest.raises(FileNotFoundError) as info:
        dd.PyFusionKernel("/nonexistent/reactor.json")
    child = ("import pickle, sys\n"
             "e = pickle.loads(sys.stdin.buffer.read())\n"
             "print(type(e).__module__, type(e).__name__, isinstance(e, FileNotFoundError), e.errno, e.filename, e)")
    done = subprocess.run([sys.executable, "-c", child], input=pickle.dumps(info.value), capture_output=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split(" ", 5) == [
        "davure_dizize_native_runtime", "FileNotFoundError", "True", str(errno.ENOENT), "/nonexistent/reactor.json",
        "IO error: " + os_text(errno.ENOENT) + "\n"]


def test_every_errno_has_its_class_in_the_runtime_module_and_none_in_the_extension():
    import davure_dizize_native_runtime as runtime
    for number in range(1, 200):
        base = type(OSError(number, ""))
        cls = getattr(runtime, base.__name__)
        assert cls.__bases__ == (base,) and cls.__module__ == runtime.__name__ and cls.__qualname__ == base.__name__
    names = {runtime.__name__, "OSError", "FileNotFoundError", "PermissionError"}
    assert not names & (set(vars(dd)) | set(dd.__all__))


@pytest.mark.parametrize("kind", LOADERS)
@pytest.mark.parametrize("case", ["nul", "too large", "junk"])
def test_own_io_texts_stay_plain_oserror(tmp_path, kind, case):
    path = tmp_path / "file"
    if case == "nul":
        path = str(tmp_path / "a\0b")
    else:
        path.write_bytes(b"\xff" * (10485761 if case == "too large" else 8))
    with pytest.raises(OSError) as info:
        LOADERS[kind](str(path))
    e = info.value
    assert type(e) is OSError and (e.errno, e.strerror, e.filename) == (None, None, None)
    assert e.args == (str(e),)


# ------------------------------------------------------- not a regular file

@pytest.mark.parametrize("kind", LOADERS)
def test_named_pipe_without_writer_is_refused_at_once(tmp_path, kind):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    assert in_child(kind, pipe, timeout=30) == "OSError|None|IO error: not a regular file"


# ------------------------------------------------------- declared shapes

def write_bomb(path, arrays, key, shape, zero_bytes):
    """`arrays` as .npy entries, plus `key` whose header declares `shape` and
    whose data is `zero_bytes` zero bytes, all deflated."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for k, v in arrays.items():
            buf = io.BytesIO()
            np.save(buf, v)
            z.writestr(k + ".npy", buf.getvalue())
        with z.open(key + ".npy", "w") as f:
            np.lib.format.write_array_header_1_0(f, {"descr": "<f8", "fortran_order": False, "shape": shape})
            chunk = bytes(1 << 24)
            for start in range(0, zero_bytes, len(chunk)):
                f.write(chunk[:zero_bytes - start])
    assert os.path.getsize(path) <= 10485760
    return path


NEURAL = {"b1": np.zeros(64), "w2": np.zeros((64, 32)), "b2": np.zeros(32), "w3": np.zeros((32, 3)),
          "b3": np.zeros(3), "input_mean": np.zeros(10), "input_std": np.ones(10), "output_scale": np.ones(3)}
FNO = {"modes": np.array([3]), "width": np.array([4]), "n_layers": np.array([0]), "lift_b": np.zeros(4),
       "project_w": np.zeros(4), "project_b": np.zeros(1)}
GIB_1_5 = 3 * 2**29  # 1.5 GiB of float64 zeros: 201326592 values


@pytest.mark.parametrize("kind, arrays, key, shape, zero_bytes, expected", [
    ("neural", NEURAL, "w1", (3 * 2**20, 64), GIB_1_5,
     "OSError|None|Configuration error: Invalid w1 shape (3145728, 64), expected (10, 64)"),
    ("fno", FNO, "lift_w", (3 * 2**26,), GIB_1_5,
     "OSError|None|Configuration error: Invalid lift shapes lift_w=201326592, lift_b=4, width=4"),
    # The shape fits the role, but 8 TiB cannot be had: refused before inflating.
    ("fno", dict(FNO, width=np.array([2**40])), "lift_w", (2**40,), 64, "MemoryError|None|"),
    # 1 GiB could be had, but the entry holds 64 bytes: no room is taken for
    # more, and the entry fails reading (so the bare name is tried, and is absent).
    ("fno", dict(FNO, width=np.array([2**27])), "lift_w", (2**27,), 64,
     "OSError|None|Configuration error: Failed to read key 'lift_w' from NPZ: "
     "zip file error: specified file not found in archive"),
], ids=["neural-w1", "fno-lift_w", "fno-unallocatable", "fno-promised-more-than-held"])
def test_entry_that_cannot_fit_its_role_is_not_held(tmp_path, kind, arrays, key, shape, zero_bytes, expected):
    path = write_bomb(tmp_path / "bomb.npz", arrays, key, shape, zero_bytes)
    assert in_child(kind, path) == expected

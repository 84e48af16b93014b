"""Compile the frame probe extension (frame sources + probe.cpp) into a directory."""
import concurrent.futures
import pathlib
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = [
    ROOT / "tests/frame_probe/probe.cpp",
    *(ROOT / "src/python" / f for f in ("errors.cpp", "frame.cpp", "types.cpp", "arrays.cpp", "convert.cpp")),
    ROOT / "src/base/buffer.cpp",
    ROOT / "src/base/error.cpp",
    ROOT / "src/base/memory.cpp",
    ROOT / "src/base/numfmt.cpp",
]
FLAGS = ["-std=c++20", "-O1", "-fPIC", "-fvisibility=hidden", "-ffp-contract=off",
         f"-I{ROOT / 'src'}", f"-I{sysconfig.get_paths()['include']}"]


def build(out_dir: pathlib.Path) -> pathlib.Path:
    out_dir.mkdir(parents=True, exist_ok=True)
    cxx = "g++"

    def compile_one(src):
        obj = out_dir / (src.parent.name + "_" + src.stem + ".o")
        subprocess.run([cxx, *FLAGS, "-c", str(src), "-o", str(obj)], check=True, capture_output=True, text=True)
        return obj

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        objs = list(pool.map(compile_one, SOURCES))
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    so = out_dir / f"frame_probe{suffix}"
    subprocess.run([cxx, "-shared", *map(str, objs), "-o", str(so)], check=True, capture_output=True, text=True)
    return so


if __name__ == "__main__":
    print(build(pathlib.Path(sys.argv[1])))

"""Check that every #include "X/..." in src/, tests/cpp/ and bench/cpp/ names a
folder its layer may use, as src/layers.txt lists them (CMake reads the same file).

Run: python3 tools/check_layers.py   (exit status 1 and one line per fault)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def read_layers(path=ROOT / "src/layers.txt"):
    layers = {}
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, _, deps = line.partition(":")
        deps = deps.split()
        unknown = [d for d in deps if d not in layers]
        if unknown:
            raise SystemExit(f"layers.txt: {name} uses {unknown}, which are not listed above it")
        layers[name] = set(deps)
    return layers


def layer_of(path):
    """The layer a source file belongs to: src/<layer>/..., tests/cpp/<layer>/..., bench/cpp/<layer>/..."""
    rel = path.relative_to(ROOT).parts
    return rel[1] if rel[0] == "src" else rel[2]


def main():
    layers = read_layers()
    faults = []
    sources = [p for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp")]
    for d in ("tests/cpp", "bench/cpp"):
        sources += [p for p in (ROOT / d).glob("*/*") if p.suffix in (".cpp", ".hpp")]
    folders = {p.name for p in (ROOT / "src").iterdir() if p.is_dir()}
    for missing in sorted(folders - layers.keys()):
        faults.append(f"src/{missing}/ is not in src/layers.txt")
    for path in sorted(sources):
        layer = layer_of(path)
        if layer not in layers:
            faults.append(f"{path.relative_to(ROOT)}: folder '{layer}' is not a layer")
            continue
        allowed = layers[layer] | {layer}
        text = path.read_text()
        for m in INCLUDE.finditer(text):
            if m.group(1) not in allowed:
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"{path.relative_to(ROOT)}:{line}: layer '{layer}' may not include "
                              f"'{m.group(1)}/' (allowed: {', '.join(sorted(allowed))})")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

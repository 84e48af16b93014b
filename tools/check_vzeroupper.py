"""Check a built binary for calls out of AVX code with dirty upper register halves.

On Intel processors, SSE code that runs while the upper halves of the ymm/zmm
registers are dirty pays a transition penalty or a false dependency on every
instruction; one such call per row made a kernel ten times slower. Code
compiled for a vector tier must therefore clear the upper halves (vzeroupper)
before it calls, jumps to or returns into anything that may run SSE code.

The check reads the disassembly (objdump) and follows each function's control
flow: an instruction that names a ymm or zmm register leaves the upper halves
dirty, vzeroupper and vzeroall clear them, and a call returns them clean. A
call, a jump to another function or a return reached with dirty halves is a
fault, unless the callee itself is AVX code (VEX or EVEX encoded throughout).

Usage: check_vzeroupper.py BINARY...   (exit status 1 on any fault)
"""
import re
import subprocess
import sys

FUNC = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET = re.compile(r"^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")
WIDE = re.compile(r"%[yz]mm\d+")
XMM = re.compile(r"%xmm\d+")
PREFIXES = ("bnd", "notrack", "rep", "repz", "repnz", "lock", "data16", "cs", "ds")


def disassemble(path):
    """Every instruction in address order, the functions (name -> [first, end) index) and each
    instruction's function."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", "-w", path],
                         capture_output=True, text=True, check=True).stdout
    insns, funcs, owner = [], {}, []  # (addr, mnemonic, operands)
    name = None
    for line in out.splitlines():
        m = FUNC.match(line)
        if m:
            name = m.group(2)
            funcs[name] = [len(insns), len(insns)]
            continue
        m = INSN.match(line)
        if m and name is not None:
            mnem, ops = m.group(2), m.group(3).split("#")[0].strip()
            while mnem in PREFIXES:
                parts = ops.split(None, 1)
                if not parts:
                    break
                mnem, ops = parts[0], parts[1] if len(parts) > 1 else ""
            insns.append((int(m.group(1), 16), mnem, ops))
            owner.append(name)
            funcs[name][1] = len(insns)
    return insns, funcs, owner


def avx_functions(insns, funcs):
    """Functions compiled for AVX: vector instructions, all VEX or EVEX encoded."""
    avx = set()
    for name, (first, end) in funcs.items():
        vex = False
        for _, mnem, ops in insns[first:end]:
            if XMM.search(ops) or WIDE.search(ops):
                if not mnem.startswith(("v", "k")):
                    break
                vex = True
        else:
            if vex:
                avx.add(name)
    return avx


def check(path):
    insns, funcs, owner = disassemble(path)
    index = {addr: k for k, (addr, _, _) in enumerate(insns)}
    starts = {first: name for name, (first, end) in funcs.items() if end > first}
    avx = avx_functions(insns, funcs)
    faults = set()

    def where(k):
        first = funcs[owner[k]][0]
        return f"{owner[k]}+{insns[k][0] - insns[first][0]:#x}"

    def callee_ok(ops):
        t = TARGET.match(ops)
        return bool(t) and t.group(2) in avx

    # State entering each instruction: None (not reached), False (clean) or
    # True (dirty). Functions are entered clean; their cold parts only by jumps.
    state = [None] * len(insns)
    work = []
    for first, name in starts.items():
        if "[clone .cold" not in name:
            state[first] = False
            work.append(first)
    while work:
        k = work.pop()
        d = state[k]
        addr, mnem, ops = insns[k]
        nexts = []
        if mnem in ("vzeroupper", "vzeroall"):
            d = False
        elif WIDE.search(ops):
            d = True
        if mnem.startswith("call"):
            if d and not callee_ok(ops):
                faults.add(f"{where(k)}: call {ops} with dirty upper halves")
            d = False
            nexts.append(k + 1)
        elif mnem.startswith("j"):
            t = TARGET.match(ops)
            if not t:
                if d:
                    faults.add(f"{where(k)}: indirect jump with dirty upper halves")
            else:
                j = index.get(int(t.group(1), 16))
                if j is not None and j in starts and "[clone .cold" not in starts[j]:
                    if d and starts[j] not in avx:  # a tail call
                        faults.add(f"{where(k)}: jump to {starts[j]} with dirty upper halves")
                elif j is not None:
                    nexts.append(j)
            if mnem != "jmp":
                nexts.append(k + 1)
        elif mnem.startswith("ret"):
            if d:
                faults.add(f"{where(k)}: return with dirty upper halves")
        elif not mnem.startswith(("ud2", "hlt")):
            nexts.append(k + 1)
        for j in nexts:
            if j >= len(insns) or (j == k + 1 and owner[j] != owner[k]):
                continue  # off the end of the function
            if state[j] is None or (d and not state[j]):
                state[j] = d
                work.append(j)
    wide = sum(1 for name, (first, end) in funcs.items() if any(WIDE.search(o) for _, _, o in insns[first:end]))
    return sorted(faults), wide


def main(paths):
    total = 0
    for path in paths:
        faults, wide = check(path)
        for f in faults:
            print(f"{path}: {f}")
        print(f"{path}: {wide} functions use ymm or zmm registers; {len(faults)} call(s), jump(s) or return(s) "
              "with dirty upper halves")
        total += len(faults)
    return 1 if total else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))

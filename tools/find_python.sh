#!/usr/bin/env bash
# Prints the path of a CPython the module supports, or nothing.
#   find_python.sh        3.12 if there is one, else the newest 3.13 or later
#   find_python.sh 3.13   exactly that version
# Looks at pyenv's builds first, then at pythonX.Y and python3 on PATH.
want=${1:-}
candidates() {
  local root
  root=$(pyenv root 2>/dev/null) && ls -d "$root"/versions/3.*/bin/python3.* 2>/dev/null | grep -E 'python3\.[0-9]+$'
  for v in 3.12 3.13 3.14 3.15; do command -v "python$v"; done
  command -v python3
}
best=""
best_minor=0
while read -r p; do
  [ -x "$p" ] || continue
  v=$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.implementation.name == "cpython" else None' 2>/dev/null) || continue
  [ -n "$v" ] || continue
  # pyenv shims print a version but fail when the version is not selected: the call above filters them.
  if [ -n "$want" ]; then
    [ "$v" = "$want" ] && { echo "$p"; exit 0; }
    continue
  fi
  minor=${v#3.}
  [ "${v%%.*}" = 3 ] && [ "$minor" -ge 12 ] 2>/dev/null || continue
  [ "$minor" = 12 ] && { echo "$p"; exit 0; }
  [ "$minor" -gt "$best_minor" ] && { best=$p; best_minor=$minor; }
done < <(candidates | awk '!seen[$0]++')
[ -n "$best" ] && echo "$best"
exit 0

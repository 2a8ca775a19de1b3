#!/usr/bin/env bash
# The code fences of every Markdown file in the repository: each fence that
# opens closes, and a closing fence stands alone on its line. A fence with
# text after it does not close, so everything after it would show as code.
#
#   .ci/markdown-fences.sh [FILE.md...]   (default: every tracked *.md)
#
# One line per fault, FILE:LINE: what; exit status 1 after any.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  cd "$(dirname "$0")/.."
  mapfile -t -d '' files < <(git ls-files -z '*.md')
  set -- "${files[@]}"
fi
awk '
  function fault(text) { printf "%s:%d: %s\n", FILENAME, FNR, text; faults++ }
  function unclosed() { if (open) printf "%s:%d: the fence opened here never closes\n", file, opened_at; faults += open; open = 0 }
  FNR == 1 { unclosed(); file = FILENAME; files++ }
  {
    if (!match($0, /^[ \t]*(```+|~~~+)/)) next
    run = substr($0, RSTART, RLENGTH); sub(/^[ \t]*/, "", run)
    rest = substr($0, RSTART + RLENGTH)
    # A backtick fence has no backtick in its info string: "```x```" is inline code.
    if (!open && run ~ /^`/ && rest ~ /`/) next
    if (!open) { open = 1; fence = run; opened_at = FNR; fences++; next }
    if (substr(run, 1, 1) != substr(fence, 1, 1) || length(run) < length(fence)) next
    if (rest ~ /^[ \t]*$/) { open = 0; next }
    fault("text after a fence inside a code block (opened on line " opened_at "): it does not close the block")
  }
  END {
    unclosed()
    if (faults) exit 1
    printf "ok: %d Markdown files, %d code fences, each closed by a fence alone on its line\n", files, fences
  }
' "$@"

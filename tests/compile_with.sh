#!/usr/bin/env bash
# A compiler launcher that hands a compile to another compiler of the same ABI:
#   compile_with.sh <compiler> [launcher...] -- <build's compiler> <arguments...>
# runs "[launcher...] <compiler> <arguments...>".
compiler=$1
shift
launchers=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    launchers+=("$1")
    shift
done
if [ $# -lt 2 ]; then
    echo "compile_with.sh: usage: compile_with.sh <compiler> [launcher...] -- <compiler> <arguments...>" >&2
    exit 2
fi
shift 2
# clang takes an existing "<header>.gch" for "-include <header>", also while
# making that very file: an old one (other flags) goes first.
args=" $* "
if [[ $args == *" -x c++-header "* ]]; then
    prev=
    for a in "$@"; do
        [ "$prev" = "-o" ] && rm -f "$a"
        prev=$a
    done
fi
exec "${launchers[@]}" "$compiler" "$@"

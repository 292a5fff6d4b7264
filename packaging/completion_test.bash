#!/usr/bin/env bash
# Completes command lines of vorlex and Vorlex.exe with the installed
# completion file and checks the candidates: once in a bare bash, as when
# the file is sourced by hand, and once with bash-completion's helpers
# loaded, as in an interactive shell (skipped, and said so, where
# bash-completion is not installed).
#
# completion_test.bash COMPLETION_FILE
set -uo pipefail

completion_file=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir letters
touch a.txt b.txt 'my notes.txt' ./-dash.txt letters/c.txt

# Runs one round in a fresh bash, so that the two rounds do not share what
# bash-completion defines.
run_round() {
  local helpers=$1
  bash --norc --noprofile -s "$completion_file" "$helpers" <<'EOF'
set -u
if [[ -n $2 ]]; then
  # bash-completion expects an interactive shell's options.
  shopt -s extglob progcomp
  source "$2" || exit 1
  declare -F _init_completion >/dev/null ||
    { echo "bash-completion's helpers did not load"; exit 1; }
fi
source "$1" || exit 1

passed=0 failed=0
# expect 'CANDIDATES' WORD...: completing the last WORD of the line gives
# the CANDIDATES, sorted and separated by |.
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local registered function
  registered=$(complete -p "$1") || { echo "no completion for $1"; ((failed++)); return; }
  function=${registered#*-F }
  function=${function%% *}
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
  if [[ $got == "$want" ]]; then
    ((passed++))
  else
    echo "FAILED: completing '$*' gave '$got', expected '$want'"
    ((failed++))
  fi
}

expect 'cat|decode|edit|encode|help|rekey|status' vorlex ''
expect 'edit|encode' vorlex e
expect '--help|--version|-h' vorlex -
expect '--version' vorlex --v
expect 'cat|decode|edit|encode|rekey|status' vorlex help ''
expect 'decode' vorlex help d
expect '' vorlex bogus ''
expect '--|--force|--help|--jobs|--keep-backup|--quiet|--recursive|--verbose|-f|-j|-k|-q|-r|-v' vorlex encode -
expect '' vorlex encode -j ''
expect '--old-seed' vorlex rekey --o
expect '' vorlex rekey --old-seed ''
expect '--keep-backup' vorlex decode --k
expect '--|--help|--recursive|-r' vorlex status -
expect '--|--force|--help|-f' vorlex cat -
expect '--help' vorlex edit -
# Files, and folders to reach them or for -r; after -- a dash is a name.
expect '-dash.txt|a.txt|b.txt|letters|my notes.txt' vorlex encode ''
expect 'a.txt' vorlex encode -k a
expect 'letters' vorlex encode -r l
expect 'letters/c.txt' vorlex status letters/
expect 'my notes.txt' vorlex cat my
expect '-dash.txt' vorlex decode -- -d
expect 'a.txt' vorlex cat -- a.txt -- a
expect 'b.txt' vorlex encode a.txt -r b
# edit takes one file.
expect 'a.txt' vorlex edit a
expect '' vorlex edit a.txt ''
expect '-dash.txt' vorlex edit -- -
expect '' vorlex edit -- -dash.txt ''
# Vorlex.exe FILE [-E].
expect 'a.txt' Vorlex.exe a
expect '-E' Vorlex.exe a.txt ''
expect '' Vorlex.exe a.txt -E ''

echo "$passed passed, $failed failed"
((failed == 0))
EOF
}

status=0
echo "bare bash:"
run_round '' || status=1
helpers=/usr/share/bash-completion/bash_completion
if [[ -f $helpers ]]; then
  echo "with bash-completion:"
  run_round "$helpers" || status=1
else
  echo "with bash-completion: skipped, $helpers is not installed"
fi
exit $status

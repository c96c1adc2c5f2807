#!/usr/bin/env bash
# man-page.sh OUTPUT INCLUDE TOOL...: writes the man page installer-tool(1) to OUTPUT with help2man, from
# what TOOL... (a command that runs installer-tool) prints for --help and for each command's --help, with
# INCLUDE for the sections that the help cannot carry (help2man's include file). The page follows the help
# by construction: nothing of the help is written twice.
#
# help2man reads a program's --help and --version; this script is that program too (with --help or
# --version as its only argument, and the tool's command in MAN_PAGE_TOOL), and puts the tool's text into
# the shape help2man reads: the tool's help as it is, then each command's help as a subsection of a section
# of the commands, and the exit status once, as a section of its own.
set -euo pipefail

tool_text() {
  # shellcheck disable=SC2086  # MAN_PAGE_TOOL is a command with its arguments
  ${MAN_PAGE_TOOL} "$@" | tr -d '\r'
}

# A help text without its "Exit status:" block, which the page has once, as a section of its own.
without_exit_status() {
  sed -e '/^Exit status:$/,/^$/d'
}

help_source() {
  local help commands command text
  help=$(tool_text --help)
  without_exit_status <<<"$help"
  echo
  # Each command's help as a subsection: its usage line the heading, its description under it, then its
  # options.
  commands=$(sed -n -e '/^Commands:$/,/^$/s/^  \([a-z][a-z-]*\)  .*/\1/p' <<<"$help" | grep -vx help)
  echo "*Commands*"
  for command in $commands; do
    text=$(tool_text "$command" --help | without_exit_status)
    sed -n -e 's/^Usage: installer-tool \(.*\)/\1:/p' <<<"$text"
    sed -n -e '2,/^$/{/^$/d;s/^/ /;p}' <<<"$text"
    echo
    sed -n -e '/^Options/,$p' <<<"$text"
    echo
  done
  echo "*Exit status*"
  sed -n -e '/^Exit status:$/,/^$/{/^Exit status:$/d;p}' <<<"$help"
  echo
}

case "${1:-}" in
  --help) help_source; exit 0 ;;
  --version) tool_text --version; exit 0 ;;
esac

output=$1 include=$2
shift 2
export MAN_PAGE_TOOL="$*"
# The help's line under the usage lines says what the tool does.
summary=$("$@" --help | tr -d '\r' | sed -n -e '/^Usage: \|^  or: /d' -e 's/\.$//' -e 's/^./\L&/' -e 'p' | head -n 1)
help2man --no-info --section=1 --name="$summary" --include="$include" --output="$output" "${BASH_SOURCE[0]}"

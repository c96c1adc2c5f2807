#!/usr/bin/env bash
# man-page.sh OUTPUT INCLUDE TOOL...: writes the man page installer-tool(1) to OUTPUT with help2man, from
# what TOOL... (a command that runs installer-tool) prints for --help and for each command's --help, with
# INCLUDE for the sections that the help cannot carry (help2man's include file). The page follows the help
# by construction: nothing of the help is written twice.
#
# help2man reads a program's --help and --version; this script is that program too (with --help or
# --version as its only argument, and the tool's command in MAN_PAGE_TOOL), and puts the tool's text into
# the shape help2man reads: "Usage:" and "or:" lines, subsections, an indented list per option.
set -euo pipefail

tool_text() {
  # shellcheck disable=SC2086  # MAN_PAGE_TOOL is a command with its arguments
  ${MAN_PAGE_TOOL} "$@" | tr -d '\r'
}

# The usage lines ("usage: A" and the lines under it) as help2man's "Usage: A" and "  or:  B".
usage_lines() {
  sed -n -e 's/^usage: \(.*\)/Usage: \1/p' -e 's/^       \(installer-tool .*\)/  or:  \1/p'
}

# "exit codes: TEXT" with its continuation lines, as one line of TEXT.
exit_codes() {
  sed -n -e '/^exit codes: /,/^$/p' | sed -e 's/^exit codes: //' -e 's/^ *//' | tr '\n' ' ' | sed -e 's/  *$//'
}

help_source() {
  local help commands command text
  help=$(tool_text --help)
  usage_lines <<<"$help"
  echo
  # The commands' list, a subsection of the description.
  sed -n -e '/^commands:$/,/^$/{s/^commands:$/Commands:/;p}' <<<"$help"
  commands=$(sed -n -e '/^commands:$/,/^$/s/^  \([a-z][a-z-]*\)  .*/\1/p' <<<"$help")
  echo "*Commands*"
  for command in $commands; do
    text=$(tool_text "$command" --help)
    # The command's usage line as its subsection, its description below, then its options.
    sed -n -e 's/^usage: installer-tool \(.*\)/\1:/p' <<<"$text"
    sed -n -e '/^usage: /,/^options/{/^usage: /d;/^options/d;/^$/d;s/^/ /;p}' <<<"$text"
    echo
    sed -n -e 's/^options \(.*\):$/Options \1:/p' <<<"$text"
    sed -n -e '/^options/,/^$/{/^options/d;p}' <<<"$text"
  done
  echo "*Exit status*"
  exit_codes <<<"$help"
  echo
}

case "${1:-}" in
  --help) help_source; exit 0 ;;
  --version) tool_text --version; exit 0 ;;
esac

output=$1 include=$2
shift 2
export MAN_PAGE_TOOL="$*"
summary=$("$@" --help | tr -d '\r' | sed -n -e '1s/^installer-tool [^:]*: //p')
help2man --no-info --section=1 --name="$summary" --include="$include" --output="$output" "${BASH_SOURCE[0]}"

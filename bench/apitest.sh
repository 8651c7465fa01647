#!/bin/sh
# The job of one apitest run done with the usual shell tools, as a
# yardstick for the benchmark: the counter under flock(1), the foreground
# test, the prompt and the key in the foreground, logger(1) and a wait for
# a signal in the background, the same lines.
counter=/tmp/apitest
sleeper=

case $1 in
  [Rr][Ee][Ss][Ee][Tt]) rm -f "$counter" ;;
esac

# The lock belongs to descriptor 9's open file; the write-back through a
# second open stays under it.
if ! exec 9<>"$counter"; then
  echo "***ERROR***:[0] $counter open error"
  exit 255
fi
if ! flock 9; then
  echo "***ERROR***:[0] $counter lock error"
  exit 255
fi
n=
read -r n <&9
case $n in
  '' | *[!0-9]*) n=0 ;;
esac
printf %d "$((n + 1))" >"$counter"
exec 9>&-

# Foreground: stdout a terminal, and our group its foreground group
# (fields 3 and 6 after the command name in /proc/self/stat).
fg=false
if [ -t 1 ]; then
  read -r stat </proc/$$/stat
  set -- ${stat##*) }
  [ "$3" = "$6" ] && fg=true
fi

say() {
  if $fg; then
    printf '%s\n' "$1"
  else
    logger -t apitest -p user.notice -- "$1"
  fi
}

finish() {
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  say "test [$n] は終了しました"
  exit 0
}

trap 'say "test [$n] is terminating"; finish' INT HUP TERM

if $fg; then
  printf '%s\n' '*** Enterで終了 *** '
  read -r _
  finish
fi
sleep infinity &
sleeper=$!
wait "$sleeper"  # a trapped signal ends the wait and runs the trap
echo "test [$n] lost its sleep before a signal came" >&2
exit 255

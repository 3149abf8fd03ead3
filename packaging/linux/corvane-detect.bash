# Bash completion of corvane-detect: its options, for --port (-p) the COM names that lead to a
# device here (as corvane-detect --list shows them; nothing is opened) or a path, and for --usb
# the ids of the USB devices --list shows. Installed as
# /usr/share/bash-completion/completions/corvane-detect; needs only bash itself.
_corvane_detect() {
  local current=${COMP_WORDS[COMP_CWORD]} previous='' before='' word
  [ "$COMP_CWORD" -gt 0 ] && previous=${COMP_WORDS[COMP_CWORD - 1]}
  [ "$COMP_CWORD" -gt 1 ] && before=${COMP_WORDS[COMP_CWORD - 2]}
  COMPREPLY=()
  # After "--" no option is taken, nor anything else.
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    [ "$word" = "--" ] && return 0
  done
  # Bash splits "--port=COM3" into "--port", "=" and "COM3".
  local option=$previous prefix=''
  if [ "$current" = "=" ]; then
    prefix="=" current=
  elif [ "$previous" = "=" ]; then
    option=$before
  fi
  case $option in
    --port | -p)
      # A path is completed as a file name (/dev/ttyUSB0, /dev/serial/by-id/...).
      if [[ $current == */* ]]; then
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$current")
        return 0
      fi
      # The COM names that lead to a device here, as --list shows them (it opens nothing).
      local names
      names=$("${COMP_WORDS[0]}" --list 2>/dev/null | cut -d' ' -f1)
      mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$names" -- "$current")
      return 0 ;;
    --usb)
      # VID:PID and VID:PID:SERIAL of the USB devices --list shows.
      local ids
      ids=$("${COMP_WORDS[0]}" --list 2>/dev/null |
        sed -n 's/.*USB VID:PID=\([0-9a-fA-F]*:[0-9a-fA-F]*\)\( SER=\([^ ,]*\)\)\{0,1\}.*/\1 \1:\3/p' |
        tr ' ' '\n' | grep -v ':$' | sort -u)
      mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$ids" -- "$current")
      return 0 ;;
    --ports)
      # A range FIRST-LAST of COM numbers: nothing to offer.
      return 0 ;;
    --wait)
      # A number of seconds: nothing to offer.
      if [ "$previous" = "=" ] || [ -n "$prefix" ]; then return 0; fi ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "--port --ports --verbose --quiet --parallel --wait --json
    --list --all --path --usb --help --version -- -p -v -q -w -j -l -a -h" -- "$current")
  return 0
}
complete -F _corvane_detect corvane-detect

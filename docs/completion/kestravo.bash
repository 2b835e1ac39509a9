# bash completion for kestravo, portmute and kestravo-sim

# File names (or, with -d, directories) starting with the word: one a line, so that names
# with blanks stay whole, and marked as file names, so that bash quotes them and adds '/'
# to directories.
_kestravo_files() {
  local kind=-f
  [[ $1 == -d ]] && { kind=-d; shift; }
  # The word as typed: blanks escaped with a backslash, or after an opening quote.
  local word=${1//\\ / }
  word=${word#[\"\']}
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen "$kind" -- "$word"))
}

_kestravo_words() {
  local IFS=$' \t\n'
  COMPREPLY=($(compgen -W "$1" -- "$2"))
}

# The options of the real machine, which kestravo and portmute share.
_kestravo_hardware_options="--hardware --allow-driver --share-acpi-ec --ec-gpe --allow-battery
  --mains-connected --bus6-function --hardware-root"

_kestravo() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --machine|--hardware-root) _kestravo_files -d "$cur"; return ;;
    --backup|--read|--verify|--report|--trace|--info) _kestravo_files "$cur"; return ;;
    --allow-driver|--ec-gpe|--bus6-function) COMPREPLY=(); return ;;
  esac
  if [[ $cur == -* ]]; then
    _kestravo_words "--machine --fast --yes --no --quiet --backup --read --verify --report
      --probe --info --json --trace $_kestravo_hardware_options --help --version --" "$cur"
  else
    _kestravo_files "$cur"
  fi
}

_portmute() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --trace) _kestravo_files "$cur"; return ;;
    --machine|--hardware-root) _kestravo_files -d "$cur"; return ;;
    --allow-driver|--ec-gpe|--bus6-function) COMPREPLY=(); return ;;
  esac
  _kestravo_words "--machine $_kestravo_hardware_options --trace --help --version" "$cur"
}

_kestravo_sim() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command i
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} != -* ]] && { command=${COMP_WORDS[i]}; break; }
  done
  if [[ -z $command ]]; then
    _kestravo_words "new image keys screen trace state flash serve-root --help --version" "$cur"
    return
  fi
  case $prev in
    --flash) _kestravo_words "sst generic direct" "$cur"; return ;;
    --absent) _kestravo_words "ehci1 ehci2 bus6 lpc" "$cur"; return ;;
    --fault) _kestravo_words "ec-silent ibf-stuck kbc-silent kbc-stuck stuck-bit= verify-fail=
      never-blank bridge-glitch=" "$cur"; return ;;
    --fill) _kestravo_words "ff random" "$cur"; return ;;
    --fail) _kestravo_words "rights lockdown battery i8042 acpi-ec" "$cur"; return ;;
    --png|--from-trace|--pass-through) _kestravo_files "$cur"; return ;;
    --project|--version|--chip-byte|--flash-ids|--chip|--size|--seed|--ports|--ops)
      COMPREPLY=(); return ;;
  esac
  local options
  case $command in
    new) options="--project --version --chip-byte --trace --trace-all --force --flash --flash-ids
      --superio-alt --fault --absent --from-trace" ;;
    image) options="--version --project --chip --size --fill --seed" ;;
    screen) options="--attributes --cursor --png" ;;
    trace) options="--clear --ports --ops" ;;
    serve-root) options="--fail --pass-through" ;;
  esac
  if [[ $cur == -* ]]; then
    _kestravo_words "$options --help" "$cur"
    return
  fi
  # Which positional argument this is (options and their values not counted).
  local position=0 j
  for ((j = i + 1; j < COMP_CWORD; j++)); do
    case ${COMP_WORDS[j]} in
      --project|--version|--chip-byte|--flash-ids|--chip|--size|--seed|--ports|--ops|--flash|\
      --absent|--fault|--fill|--png|--fail|--from-trace|--pass-through) ((j++)) ;;
      -*) ;;
      *) ((position++)) ;;
    esac
  done
  case $command in
    image) _kestravo_files "$cur" ;;                       # OUT
    flash) if ((position == 0)); then _kestravo_files -d "$cur"; else _kestravo_files "$cur"; fi ;;
    keys) if ((position == 0)); then _kestravo_files -d "$cur"
          else _kestravo_words "y Y n N enter esc space" "$cur"; fi ;;
    serve-root) ((position <= 1)) && _kestravo_files -d "$cur" ;;  # DIR MOUNTPOINT
    *) ((position == 0)) && _kestravo_files -d "$cur" ;;   # DIR
  esac
}

complete -F _kestravo kestravo
complete -F _portmute portmute
complete -F _kestravo_sim kestravo-sim

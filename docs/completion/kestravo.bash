# bash completion for kestravo, portmute and kestravo-sim

_kestravo() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --machine|--hardware-root) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --backup|--read|--verify|--report|--trace|--info) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--machine --fast --yes --no --backup --read --verify --report
      --probe --info --json --trace --hardware --ignore-drivers --allow-battery --help
      --version --" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

_portmute() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --trace) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -W "--hardware --ignore-drivers --allow-battery --trace --help
    --version" -- "$cur"))
}

_kestravo_sim() {
  local cur prev command i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} != -* ]] && { command=${COMP_WORDS[i]}; break; }
  done
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "new image keys screen trace state flash serve-root --help --version" -- "$cur"))
    return
  fi
  case $prev in
    --flash) COMPREPLY=($(compgen -W "sst generic direct" -- "$cur")); return ;;
    --absent) COMPREPLY=($(compgen -W "ehci1 ehci2 bus6 lpc" -- "$cur")); return ;;
    --fault) COMPREPLY=($(compgen -W "ec-silent ibf-stuck kbc-silent kbc-stuck stuck-bit=
      verify-fail= never-blank bridge-glitch=" -- "$cur")); return ;;
    --fill) COMPREPLY=($(compgen -W "ff random" -- "$cur")); return ;;
    --fail) COMPREPLY=($(compgen -W "rights lockdown battery i8042 acpi-ec" -- "$cur")); return ;;
    --png) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --project|--version|--chip-byte|--flash-ids|--chip|--size|--seed|--ports|--ops) return ;;
  esac
  local options
  case $command in
    new) options="--project --version --chip-byte --trace --trace-all --force --flash --flash-ids
      --superio-alt --fault --absent" ;;
    image) options="--version --project --chip --size --fill --seed" ;;
    screen) options="--attributes --cursor --png" ;;
    trace) options="--clear --ports --ops" ;;
    serve-root) options="--fail" ;;
    keys) [[ $cur != -* ]] && COMPREPLY=($(compgen -W "y Y n N enter esc space" -- "$cur")) ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
  elif [[ $command == image ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  elif [[ $command != keys || $COMP_CWORD -eq $((i + 1)) ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -F _kestravo kestravo
complete -F _portmute portmute
complete -F _kestravo_sim kestravo-sim

# bash completion for cla: subcommands, their options, the values of
# options that take a fixed set, and data files (*.dat) for the table.
_cla() {
  local cur prev cmd opts
  COMPREPLY=()
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "info export schema check rebuild repair-header sql sync ls verify guess-encoding create import recover help --help --version" -- "$cur"))
    return
  fi
  cmd=${COMP_WORDS[1]}
  case $prev in
    -f|--format)
      if [ "$cmd" = import ]; then
        COMPREPLY=($(compgen -W "csv jsonl" -- "$cur"))
      elif [ "$cmd" = sql ]; then
        COMPREPLY=($(compgen -W "table csv jsonl" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "csv jsonl sqlite sql pgcopy" -- "$cur"))
      fi
      return ;;
    --dialect) COMPREPLY=($(compgen -W "sqlite postgres mysql" -- "$cur")); return ;;
    --names) COMPREPLY=($(compgen -W "plain stored" -- "$cur")); return ;;
    --line-end) COMPREPLY=($(compgen -W "lf crlf" -- "$cur")); return ;;
    --delimiter) COMPREPLY=($(compgen -W "tab , ; |" -- "$cur")); return ;;
    --encoding)
      COMPREPLY=($(compgen -W "cp437 cp850 cp852 cp857 cp866 cp1250 cp1251 cp1252 cp1253 latin1 latin2 utf8" -- "$cur"))
      return ;;
    --key) COMPREPLY=($(compgen -W "all" -- "$cur")); return ;;
    -o|--output|--manifest) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --schema) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --from) COMPREPLY=($(compgen -f -X '!*.[dD][aA][tT]' -- "$cur") $(compgen -d -- "$cur")); return ;;
    --to) [[ $cur == *=* || $cur == postgres* ]] || COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --candidates)
      COMPREPLY=($(compgen -W "cp437,cp850,cp852 cp1250,cp1251,cp1252 cp866,koi8-r" -- "$cur"))
      return ;;
    --fields|--null|--date-format|--table|--wait|--as|--interval|--show|--records) return ;;
  esac
  case $cmd in
    info) opts="--json --raw --encoding --help" ;;
    export)
      opts="--format --output --fields --include-deleted --record-number --encoding --raw-dates --strict --no-primary-key --names
            --delimiter --no-header --line-end --null --date-format --table --replace --dialect --manifest --help" ;;
    schema) opts="--dialect --table --fields --include-deleted --record-number --raw-dates --names --help" ;;
    check) opts="--json --wait --help" ;;
    rebuild) opts="--key --wait --force --no-backup --help" ;;
    repair-header) opts="--from --wait --help" ;;
    sql) opts="--as --format --encoding --raw-dates --read-only --help" ;;
    sync) opts="--to --once --follow --interval --table --encoding --replace --verbose --help" ;;
    create) opts="--schema --encoding --help" ;;
    import) opts="--fields --format --encoding --raw-dates --atomic --help" ;;
    recover) opts="--discard --wait --help" ;;
    ls) opts="--json --encoding --help" ;;
    verify)
      opts="--table --fields --encoding --raw-dates --show --help"
      # the second argument is the database
      if [[ $cur != -* ]] && [ "$COMP_CWORD" -ge 3 ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
      fi ;;
    guess-encoding) opts="--candidates --records --help" ;;
    help)
      COMPREPLY=($(compgen -W "info export schema check rebuild repair-header sql sync ls verify guess-encoding create import recover" -- "$cur"))
      return ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -X '!*.[dD][aA][tT]' -- "$cur") $(compgen -d -- "$cur"))
  fi
}
complete -F _cla cla

#!/usr/bin/env bash
# Loads the installed bash completions and completes words as bash would.
# Usage: completion_test.sh COMPLETIONS_DIR
set -u
dir=$1
failed=0
passed=0

# complete COMMAND-LINE...: the words offered for the last word of the line.
complete_line() {
    local line=$1
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local function
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
    local line=$1 want=$2 got
    got=$(complete_line "$line")
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
    else
        echo "FAIL: '$line' offers '$got', expected '$want'"
        failed=$((failed + 1))
    fi
}

source "$dir/peci" || exit 1
source "$dir/tolvane-status" || exit 1
source "$dir/tolvane" || exit 1
source "$dir/tolvane-check" || exit 1

expect "peci " "dib ping raw rdiamsr rdpciconfig rdpciconfiglocal rdpkgconfig temp wriamsr wrpciconfig wrpciconfiglocal wrpkgconfig"
expect "peci rd" "rdiamsr rdpciconfig rdpciconfiglocal rdpkgconfig"
expect "peci -a 0x30 te" "temp"
expect "peci --js" "--json"
expect "peci -" "--help --json --retry --version -D -H -a -d"
expect "peci -d " ""
expect "peci temp " ""
expect "peci --json wrpci" "wrpciconfig wrpciconfiglocal"
expect "tolvane-status --" "--help --history --json --version --watch"
expect "tolvane-status --watch --" "--help --interval --json --version"
expect "tolvane-status --watch --interval " ""
expect "tolvane-status --json --w" "--watch"
expect "tolvane-status --history -" "--help --json --version -n"
expect "tolvane-status --history -n " ""
expect "tolvane-status -" "--help --history --json --version --watch"
expect "tolvane -" "--bus --forget --help --instance --json --recover --version"
expect "tolvane --json -" "--bus --forget --instance --recover"
expect "tolvane --bus /dev/i2c7 -" "--forget --recover"
expect "tolvane --json --bus /dev/i2c7 --" "--forget --recover"
expect "tolvane --bus /dev/i2c7 --forget a0 -" ""
expect "tolvane --instance " ""
expect "tolvane --json --instance i2c7-a0 -" ""
expect "tolvane --recover " ""
expect "tolvane --json --forget a0 -" ""
mkdir -p /var/tmp/completion-keys
expect "tolvane-check --keys /var/tmp/completion-k" "/var/tmp/completion-keys"
expect "tolvane-check --json -" "--help --keys --version"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

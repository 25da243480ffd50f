#!/usr/bin/env bash
# The program in a real terminal: interactive and conversation sessions driven
# through tmux (keys sent, the pane read back), with the raw console, Ctrl+C
# and Ctrl+D.
#
#     test-main-tmux.sh path/to/orvik-cli path/to/model.vexf
set -u

cli=$1
model=$2
socket="orvik-test-$$"
workdir=$(mktemp -d)
failures=0

tm() { tmux -L "$socket" "$@"; }
cleanup() {
    tm kill-server 2>/dev/null
    rm -rf "$workdir"
}
trap cleanup EXIT

# Starts one session running the program with the given arguments; the pane
# shows "EXIT:<status>" once the program ends.
start() {
    local name=$1
    shift
    {
        printf 'export LANG=C.UTF-8\n'
        printf '%q ' "$cli" -m "$model" -s 3 -t 2 --no-warmup "$@"
        printf '\necho EXIT:$?\nsleep 60\n'
    } >"$workdir/$name.sh"
    tm new-session -d -s "$name" -x 160 -y 50 "bash $workdir/$name.sh"
}

pane() { tm capture-pane -p -J -S - -t "$1"; }

# Waits up to 30 s for a text (a fixed string) to show in the pane.
wait_for() {
    local name=$1 text=$2
    for _ in $(seq 1 300); do
        if pane "$name" | grep -qF -- "$text"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        echo "----- pane -----"
        pane "${session:-}" | tail -40
        echo "----------------"
        failures=$((failures + 1))
    fi
}

count() { pane "$1" | grep -oF -- "$2" | wc -l; }

# Interactive: the prompt ends in the reverse prompt, so control comes to the
# user at once; a typed line is answered; Ctrl+C during the wait ends with 130.
session=interactive
start "$session" -i -p $'Question: what is a friend?\nAnswer: someone who cares.\nQuestion:' -r "Question:" -n 24 --temp 0
check "interactive banner" wait_for "$session" "== Running in interactive mode. =="
sleep 1
tm send-keys -t "$session" " why is the sky blue?" Enter
check "the typed line is shown" wait_for "$session" "why is the sky blue?"
sleep 2
tm send-keys -t "$session" C-c
check "Ctrl+C while waiting ends the run" wait_for "$session" "Interrupted by user"
check "status 130" wait_for "$session" "EXIT:130"

# Conversation: the "> " marker, a turn, a reply; Ctrl+C while generating
# hands control back without a message; Ctrl+D ends the session normally.
session=conversation
start "$session" -cnv --chat-template chatml -p "You are helpful." -n -1 --ignore-eos -c 4096
check "conversation marker" wait_for "$session" "> "
sleep 1
tm send-keys -t "$session" "Tell me a story" Enter
sleep 1.5
tm send-keys -t "$session" C-c
sleep 2
# waiting for the user: the pane no longer changes
before=$(pane "$session")
sleep 1.5
after=$(pane "$session")
check "Ctrl+C during a reply stops it and asks for the next turn" test "$before" == "$after"
check "no interrupt message in interactive mode" test "$(count "$session" "Interrupted by user")" -eq 0
tm send-keys -t "$session" C-d
check "Ctrl+D ends the session with status 0" wait_for "$session" "EXIT:0"

# Multi-line input: a trailing backslash continues the input on the next line.
session=multiline
start "$session" -if -n 4 --temp 0
check "interactive-first waits" wait_for "$session" "== Running in interactive mode. =="
sleep 1
tm send-keys -t "$session" 'first line\' Enter
tm send-keys -t "$session" "second line" Enter
check "both lines are shown" wait_for "$session" "second line"
sleep 2
tm send-keys -t "$session" C-d
check "Ctrl+D ends the run" wait_for "$session" "EXIT:0"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all terminal checks passed"

#!/usr/bin/env python3
"""Each command's options, as its --help lists them, its manual's OPTIONS
section and its bash completion: the three name the same options.
Usage: options_agree.py STAGE MANUALS COMPLETIONS"""
import re
import subprocess
import sys

stage, manuals, completions = sys.argv[1:4]
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")

COMMANDS = [
    ("tolvane", "sbin/tolvane", "tolvane.8", "tolvane"),
    ("tolvane-status", "bin/tolvane-status", "tolvane-status.1", "tolvane-status"),
    ("tolvane-check", "bin/tolvane-check", "tolvane-check.1", "tolvane-check"),
    ("peci", "bin/peci", "peci.1", "peci"),
]


def from_help(program):
    text = subprocess.run([f"{stage}/{program}", "--help"], capture_output=True, text=True,
                          check=True).stdout
    return set(OPTION.findall(text))


def from_manual(page):
    text = open(f"{manuals}/{page}").read()
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", text, re.M | re.S)
    if section is None:
        return set()
    heads = re.findall(r"^\.TP\n\.BI? (\S+)", section.group(1), re.M)
    return {h.replace("\\-", "-").strip('"') for h in heads if h.replace("\\-", "-") != "--"}


def from_completion(name):
    text = open(f"{completions}/{name}").read()
    lists = re.findall(r'options="([^"]*)"', text) + re.findall(r"for word in ([^;]*); do", text)
    return {word for words in lists for word in words.split() if OPTION.fullmatch(word)}


failed = 0
for name, program, page, completion in COMMANDS:
    shown = from_help(program)
    documented = from_manual(page)
    completed = from_completion(completion)
    for what, options in (("its manual's OPTIONS", documented), ("its completion", completed)):
        if options != shown:
            failed += 1
            print(f"FAIL: {name}: --help lists {sorted(shown)}, {what} {sorted(options)}")
    if not shown:
        failed += 1
        print(f"FAIL: {name}: --help lists no option")
passed = len(COMMANDS) * 2 - failed
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)

#!/usr/bin/env python3
"""Turns `quillory-server --help` into the server's man page and its commented configuration file.

Both are made from the help text at build time, so a new option or config key appears in the man
page and in /etc/quillory/server.ini as soon as --help lists it, and neither can drift from it.

    from_help.py man HELP_FILE TAIL_FILE VERSION DATE > quillory-server.8
    from_help.py ini HELP_FILE > server.ini

The help text is read in blocks separated by blank lines: the "Usage:" block, the paragraphs that
describe the server, the option list (lines starting with "  --"), further paragraphs, and the
configuration section, whose indented lines are INI: "[section]" headers and "key = default"
lines, each optionally followed by "; comment" (comment lines may continue below it).
"""
import re
import sys

OPTION = re.compile(r"^  (-[^ ]+(?: [^ ]+)*?)(?:  +(.*))?$")
SECTION = re.compile(r"^\s+\[([a-z0-9_]+)\]\s*(?:;\s?(.*))?$")
KEY = re.compile(r"^\s+([a-z0-9_]+)\s*=\s*(.*?)\s*(?:;\s?(.*))?$")
CONTINUED_COMMENT = re.compile(r"^\s+;\s?(.*)$")


def blocks(text):
    current = []
    for line in text.splitlines():
        if line.strip():
            current.append(line.rstrip())
        elif current:
            yield current
            current = []
    if current:
        yield current


def parse(text):
    """Splits the help into usage lines, description paragraphs, options, other paragraphs and
    the configuration lines (with the sentence that introduces them)."""
    usage, description, options, notes, config_intro, config = [], [], [], [], None, []
    for block in blocks(text):
        if block[0].startswith("Usage:"):
            first = block[0][len("Usage:"):].strip()
            usage.append(first)
            for line in block[1:]:
                # A line indented past the program name continues the usage above it.
                if line.lstrip().startswith("quillory-server"):
                    usage.append(line.strip())
                else:
                    usage[-1] += " " + line.strip()
        elif block[0].startswith("  -") and not config:
            for line in block:
                m = OPTION.match(line)
                if m and line.startswith("  -"):
                    options.append([m.group(1), m.group(2) or ""])
                else:
                    options[-1][1] += " " + line.strip()
        elif block[0].startswith("  ") and (config or SECTION.match(block[0])):
            config.extend(block)
            config.append("")
        elif not options:
            description.append(" ".join(l.strip() for l in block))
        elif block[-1].endswith(":") and len(block) == 1:
            config_intro = block[0]
        else:
            notes.append(" ".join(l.strip() for l in block))
    return usage, description, options, notes, config_intro, config


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def metavariables(text):
    """Sets DIR, HOST:PORT and FILE in italics."""
    return re.sub(r"\b([A-Z][A-Z:]*[A-Z])\b", r"\\fI\1\\fR", text)


def man(help_text, tail, version, date):
    usage, description, options, notes, config_intro, config = parse(help_text)
    out = [
        '.TH QUILLORY\\-SERVER 8 "%s" "quillory\\-server %s" "System Administration"' % (date, version),
        ".nh",
        ".SH NAME",
        "quillory\\-server \\- accounts, documents, files and functions for Quillory",
        ".SH SYNOPSIS",
    ]
    for line in usage:
        name, _, rest = line.partition(" ")
        out += [".B " + roff(name), metavariables(roff(rest)), ".br"]
    out.append(".SH DESCRIPTION")
    for paragraph in description:
        out += [roff(paragraph), ".PP"]
    out.pop()
    out.append(".SH OPTIONS")
    for option, text in options:
        flag, _, argument = option.partition(" ")
        term = "\\fB%s\\fR" % roff(flag)
        if argument:
            term += " \\fI%s\\fR" % roff(argument)
        out += [".TP", term, roff(text)]
    for paragraph in notes:
        out += [".PP", roff(paragraph)]
    if config:
        out.append(".SH CONFIGURATION FILE")
        if config_intro:
            out += [roff(config_intro)]
        out += [".PP", ".nf", ".RS 4"]
        while config and not config[-1]:
            config.pop()
        out += [roff(line[2:]) if line.strip() else "" for line in config]
        out += [".RE", ".fi"]
    out.append(tail.rstrip("\n"))
    return "\n".join(out) + "\n"


def ini(help_text):
    _, _, _, _, _, config = parse(help_text)
    out = [
        "# quillory-server's configuration, read by the quillory-server service.",
        "#",
        "# Every key is listed at its default, commented out: remove the \"#\" in front of a key",
        "# to change it. A value runs to the end of its line (no comments after values).",
        "# The listening address and the data folder are on the service's command line:",
        "# change them with \"systemctl edit quillory-server\". See quillory-server(8).",
    ]
    pending = []  # comment lines that belong to the key or section above them in the help

    def flush():
        out.extend(("# " + c).rstrip() for c in pending)
        pending.clear()

    entries = []  # (kind, text, comment lines)
    for line in config:
        if not line.strip():
            continue
        if m := SECTION.match(line):
            entries.append(["section", m.group(1), [m.group(2)] if m.group(2) else []])
        elif m := KEY.match(line):
            entries.append(["key", "%s = %s" % (m.group(1), m.group(2)),
                            [m.group(3)] if m.group(3) else []])
        elif m := CONTINUED_COMMENT.match(line):
            entries[-1][2].append(m.group(1))
        else:
            raise SystemExit("unexpected line in the help's configuration section: " + line)
    for kind, text, comments in entries:
        if kind == "section":
            out += ["", "[%s]" % text]
            pending.extend(comments)
            flush()
            if comments:
                out.append("")
        else:
            # A key's comment stands above it, apart from the key before.
            if comments and out[-1].startswith("#") and not out[-1].startswith("# "):
                out.append("")
            pending.extend(comments)
            flush()
            out.append(("#" + text).rstrip())
    return "\n".join(out) + "\n"


def main(argv):
    with open(argv[2], encoding="utf-8") as f:
        help_text = f.read()
    if argv[1] == "man":
        with open(argv[3], encoding="utf-8") as f:
            tail = f.read()
        sys.stdout.write(man(help_text, tail, argv[4], argv[5]))
    elif argv[1] == "ini":
        sys.stdout.write(ini(help_text))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

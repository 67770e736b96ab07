#!/usr/bin/env python3
"""Every option the program's usage text names is described in the man page.

  check_man_page.py USAGE-SOURCE MAN-PAGE

The usage text is read from the source that prints it (the string lines of the
kUsageLines table); an option is a word at the start of a line that begins with '-' or
'/', e.g. "-i", "-p<n>" (taken as -p), "--help, -h, -?, /?". The man page counts an option
when it appears there as a word of its own once roff's escapes are taken out.
"""
import re
import sys


def usage_lines(source):
    table = re.search(r"kUsageLines\[\]\s*=\s*\{(.*?)\n\};", source, re.S)
    if not table:
        sys.exit("no kUsageLines table in the usage source")
    lines = []
    for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', table.group(1)):
        lines.append(literal.encode().decode("unicode_escape"))
    return lines


def options(lines):
    found = []
    for line in lines:
        # The option column ends at the first run of two blanks.
        column = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
        if not column.startswith(("-", "/")):
            continue
        for word in re.split(r"[,\s|]+", column):
            m = re.match(r"(--?[A-Za-z?][A-Za-z-]*|/\?)", word)
            if m:
                found.append(m.group(1))
    return found


def man_text(page):
    text = re.sub(r"\\f(\[[^]]*\]|.)", "", page)  # font changes
    text = text.replace("\\-", "-").replace("\\(em", "-")
    text = re.sub(r"\\[&|^]", "", text)
    return text


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        opts = options(usage_lines(f.read()))
    with open(sys.argv[2], encoding="utf-8") as f:
        text = man_text(f.read())
    if not opts:
        sys.exit("the usage text names no option")
    missing = [o for o in opts
               if not re.search(r"(?<![\w/-])" + re.escape(o) + r"(?![A-Za-z-])", text)]
    if missing:
        print("options of the usage text missing from the man page:", " ".join(missing))
        return 1
    print(f"{len(opts)} options of the usage text, each in the man page: {' '.join(opts)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Every command line the README and doc/ give to zeltard, zeltar-cli or zeltar-qt, in a code block
or an inline code span, names options the program accepts and an RPC method the node serves. An
option is accepted when the program, given it with -version, prints its version rather than
"Invalid parameter"; zeltar-qt's own options are those its -help-debug lists under "UI Options:",
the rest are the node's. A method is served when `help <method>` knows it."""
import glob
import os
import re
import shlex
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PROGRAMS = ("zeltard", "zeltar-cli", "zeltar-qt")
# A program's name at the start of a word or after a path; not test_zeltar-qt.
PROGRAM = re.compile(r"(?<![\w-])(?:[\w./<>-]*/)?(zeltard|zeltar-cli|zeltar-qt)(?![\w.-])")
# The client's reports, which take no method.
CLI_REPORTS = ("-getinfo", "-netinfo", "-addrinfo", "-generate", "-help", "-version", "-stdin")


def documents():
    return [os.path.join(TOP, "README.md")] + sorted(glob.glob(os.path.join(TOP, "doc", "**", "*.md"), recursive=True))


def command_texts(text):
    """Each line of the code blocks and each inline code span (a span may run across a line break)."""
    blocks = re.findall(r"```[\w-]*\n(.*?)```", text, re.S)
    prose = re.sub(r"```[\w-]*\n.*?```", "", text, flags=re.S)
    spans = re.findall(r"`([^`]+)`", prose)
    return [line for block in blocks for line in block.splitlines()] + [" ".join(span.split()) for span in spans]


def invocations(line):
    """(program, words) for each program called on the line, nested $(...) calls included."""
    found = []
    for match in PROGRAM.finditer(line):
        rest = line[match.end():]
        # The call ends where the shell would end it.
        rest = re.split(r"\)|\||&&|;|\s>|\s2>", rest, maxsplit=1)[0]
        try:
            words = shlex.split(rest)
        except ValueError:
            words = rest.split()
        found.append((match.group(1), words))
    return found


class DocsCommandsTest(FunctionalTest):
    def run_test(self):
        calls = []
        for path in documents():
            with open(path, encoding="utf-8") as f:
                for line in command_texts(f.read()):
                    for program, words in invocations(line):
                        calls.append((os.path.relpath(path, TOP), line, program, words))
        named = {program for _, _, program, _ in calls}
        assert_equal(named, set(PROGRAMS), "programs the documents call")

        qt = self.qt_binary or os.path.join(os.path.dirname(self.binary), "zeltar-qt")
        gui_options = self.gui_options(qt) if os.path.exists(qt) else None
        binaries = {"zeltard": self.binary, "zeltar-cli": self.cli_binary}
        options = {}
        methods = {}
        for where, line, program, words in calls:
            given = [w.split("=", 1)[0] for w in words if w.startswith("-") and len(w) > 1 and not w.startswith("--")]
            for option in given:
                if program == "zeltar-qt":
                    if gui_options is None or option in gui_options:
                        continue
                    options.setdefault(("zeltard", option), []).append((where, line))
                else:
                    options.setdefault((program, option), []).append((where, line))
            if program == "zeltar-cli" and not any(o in CLI_REPORTS for o in given):
                rest = [w for w in words if not w.startswith("-")]
                if rest and re.fullmatch(r"[a-z]+", rest[0]):
                    methods.setdefault(rest[0], []).append((where, line))

        refused = []
        for (program, option), places in sorted(options.items()):
            finished = subprocess.run([binaries[program], option, "-version"], capture_output=True, text=True, timeout=scaled(30))
            if finished.returncode != 0 or "Invalid parameter" in finished.stderr:
                refused.append(f"{program} {option} ({places[0][0]}: {places[0][1]}): {finished.stderr.strip()}")
        self.log(f"{len(options)} options checked, {len(methods)} methods")

        node = self.add_node()
        node.start_and_wait()
        for method, places in sorted(methods.items()):
            if node.rpc("help", [method]).startswith("help: unknown command"):
                refused.append(f"method {method} ({places[0][0]}: {places[0][1]})")
        assert_equal(node.stop()[0], 0)
        if refused:
            raise TestFailure("the documents give what the programs do not take:\n" + "\n".join(refused))

    def gui_options(self, qt):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=self.tmpdir)
        finished = subprocess.run([qt, "-help-debug"], capture_output=True, text=True, timeout=scaled(60), env=env)
        assert_equal(finished.returncode, 0, f"zeltar-qt -help-debug: {finished.stderr}")
        section = finished.stdout.split("UI Options:", 1)
        if len(section) != 2:
            raise TestFailure("zeltar-qt -help-debug lists no UI options")
        return set(re.findall(r"^  (-[\w-]+)", section[1], re.M))


if __name__ == "__main__":
    DocsCommandsTest().main()

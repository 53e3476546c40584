"""The examples of the README and the user guide, run against the built tools.

Every fenced code block of a page carries a marker on the line before it:

    <!-- example -->              a console session: each "$ " line (continued
    <!-- example status=1 -->     by a trailing backslash) is a command, the
    <!-- example status=1,0,1 --> lines after it what it prints (standard output
                                  and error together, as a terminal shows
                                  them); status= gives the last command's exit
                                  status, or every command's, others end 0
    <!-- example status-only -->  the commands run and end 0; what they print
                                  depends on the machine and is not compared
    <!-- file: NAME -->           the block is a file the following examples use
    <!-- same-as: PATH -->        the block is the repository's file PATH as it is
    <!-- run-by: PATH -->         each line of the block is a line of PATH, the
                                  script that runs it (.ci/run)
    <!-- not-run: WHY -->         shown only; WHY says why, and what runs it

The commit a tool was built from changes with every commit: a page shows it
as "(commit …)", and so it is compared.

A page's blocks run in order in one scratch folder of their own, in which
`examples` and `build` lead to the repository's examples and build folder,
with the built tools first on the PATH, so that a page reads as one session
from the repository's folder. Python blocks and the README's Python section
are the Python module's tests' (tests/python).
"""

import os
import pathlib
import re
import secrets
import signal
import subprocess
import tempfile
import time

import pytest

SOURCE = pathlib.Path(os.environ["NSM_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["NSM_BUILD_DIR"])
TOOLS = [pathlib.Path(os.environ[name]) for name in ("NSM_BINARY", "NSA_BINARY")]
COMMAND_TIMEOUT_S = 120

MARKER = re.compile(r"^<!-- (example(?: status=[0-9,]+| status-only)?|file: \S+|same-as: \S+"
                    r"|run-by: \S+|not-run: .+\S) -->$")
FENCE = re.compile(r"^(```+|~~~+)\s*(\S*).*$")
COMMIT = re.compile(r"\(commit (?:[0-9a-f]+(?: with local changes)?|unknown)\)")


def pages():
    return [SOURCE / "README.md"] + sorted((SOURCE / "docs").glob("*.md"))


def blocks_of(page):
    """(line number, marker or None, language, text) of every code block,
    leaving out the Python module's own examples. An indented code block is
    given with the marker "indented": examples are fenced, so that they can
    be marked."""
    return blocks_in(page.name, page.read_text(encoding="utf-8"))


def blocks_in(name, text):
    lines = text.split("\n")
    found, i, section = [], 0, ""
    while i < len(lines):
        if lines[i].startswith("## "):
            section = lines[i]
        python_section = name == "python.md" or \
            (name == "README.md" and section.startswith("## Python"))
        fence = FENCE.match(lines[i])
        if not fence:
            if lines[i].startswith("    ") and (i == 0 or lines[i - 1].strip() == "") \
                    and lines[i].strip() and not python_section:
                found.append((i + 1, "indented", "", lines[i] + "\n"))
            i += 1
            continue
        end = next((j for j in range(i + 1, len(lines)) if lines[j] == fence.group(1)), None)
        assert end is not None, f"{name}:{i + 1}: the code block is not closed"
        marker = MARKER.match(lines[i - 1]) if i > 0 else None
        if fence.group(2) != "python" and not python_section:
            found.append((i + 1, marker.group(1) if marker else None, fence.group(2),
                          "".join(line + "\n" for line in lines[i + 1:end])))
        i = end + 1
    return found


def commands_of(text):
    """The session's (command, expected output) pairs."""
    session, command, continued = [], None, False
    for line in text.splitlines(keepends=True):
        if continued:
            command += line
        elif line.startswith("$ "):
            command = line[2:]
            session.append([None, ""])
        elif session:
            session[-1][1] += line
        else:
            raise AssertionError(f"output before the first command: {line!r}")
        continued = command is not None and command.endswith("\\\n")
        if session and not continued and command is not None:
            session[-1][0] = command
            command = None
    assert session and session[-1][0] is not None, "a session without a whole command"
    return [(c, out) for c, out in session]


def run_session(folder, commands):
    """Runs the commands in one shell, in order; gives each one's output and
    status, split at a token that no output holds."""
    token = "@@" + secrets.token_hex(16) + "@@"
    script = "exec 2>&1\n" + "".join(
        f"{command.rstrip()}\nprintf '{token}%d\\n' $?\n" for command, _ in commands)
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(t.parent) for t in TOOLS] + [env.get("PATH", "")])
    env["LC_ALL"] = "C.UTF-8"
    # No terminal and no standard input, as in CI; a session that hangs is
    # ended with everything it started.
    with subprocess.Popen(["bash", "-c", script], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, start_new_session=True) as shell:
        try:
            out, _ = shell.communicate(timeout=COMMAND_TIMEOUT_S * len(commands))
        except subprocess.TimeoutExpired:
            os.killpg(shell.pid, signal.SIGKILL)
            shell.communicate()
            raise
    text = out.decode("utf-8", "replace")
    results, rest = [], text
    while token in rest:
        output, rest = rest.split(token, 1)
        status, rest = rest.split("\n", 1)
        results.append((output, int(status)))
    assert len(results) == len(commands), f"the session stopped early:\n{text}"
    return results


def statuses(marker, count):
    given = marker.partition("status=")[2]
    if not given:
        return [0] * count
    numbers = [int(s) for s in given.split(",")]
    if len(numbers) == 1:
        return [0] * (count - 1) + numbers
    assert len(numbers) == count, f"status= gives {len(numbers)} statuses for {count} commands"
    return numbers


@pytest.fixture(scope="module", params=[p.relative_to(SOURCE).as_posix() for p in pages()])
def page(request):
    return SOURCE / request.param


def test_every_block_is_marked(page):
    unmarked = [line for line, marker, _, _ in blocks_of(page) if marker in (None, "indented")]
    assert unmarked == [], (f"{page.name}: code blocks without a marker, or indented (see "
                            f"{__file__}), at lines {unmarked}")


def test_the_examples_print_what_the_page_says(page):
    with tempfile.TemporaryDirectory(prefix="nsm_docs_") as folder:
        os.symlink(SOURCE / "examples", os.path.join(folder, "examples"))
        os.symlink(BUILD, os.path.join(folder, "build"))
        for line, marker, _, text in blocks_of(page):
            where = f"{page.name}:{line}"
            if marker in (None, "indented") or marker.startswith("not-run: "):
                continue
            kind, _, argument = marker.partition(": ")
            if kind == "file":
                pathlib.Path(folder, argument).write_text(text, encoding="utf-8")
            elif kind == "same-as":
                assert (SOURCE / argument).read_text(encoding="utf-8") == text, where
            elif kind == "run-by":
                script = (SOURCE / argument).read_text(encoding="utf-8").splitlines()
                for command in text.splitlines():
                    assert command in script, f"{where}: {argument} does not run {command!r}"
            else:
                commands = commands_of(text)
                results = run_session(folder, commands)
                for (command, expected), (output, status), want in zip(
                        commands, results, statuses(marker, len(commands))):
                    assert status == want, f"{where}: {command!r} ended {status}:\n{output}"
                    if marker != "example status-only":
                        assert COMMIT.sub("(commit …)", output) == expected, f"{where}: {command!r}"


# Pages of the guide that are being written alongside; drop each name when
# its page lands, so that links to it are checked like the others.
PAGES_TO_COME: set = set()
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors_of(path):
    """GitHub's anchors for a page's headings."""
    text = path.read_text(encoding="utf-8")
    return {re.sub(r"[^a-z0-9 _-]", "", h.lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", text, re.M)}


def test_links_lead_to_files_and_headings(page):
    broken = []
    for link in LINK.findall(page.read_text(encoding="utf-8")):
        if re.match(r"^[a-z]+:", link):
            continue
        path, _, anchor = link.partition("#")
        target = (page.parent / path).resolve() if path else page
        if not target.exists():
            if not (target.parent == SOURCE / "docs" and target.name in PAGES_TO_COME):
                broken.append(link)
        elif anchor and anchor not in anchors_of(target):
            broken.append(link)
    assert broken == [], f"{page.name}: links that lead nowhere: {broken}"


def test_the_installing_page_names_every_package_the_script_installs():
    script = (SOURCE / "scripts" / "install-deps").read_text(encoding="utf-8").replace("\\\n", " ")
    packages = set()
    for names in re.findall(r"^\s*for pkg in ([^;]+); do", script, re.M):
        packages.update(names.split())
    page = (SOURCE / "docs" / "installing.md").read_text(encoding="utf-8")
    assert len(packages) > 20
    assert sorted(p for p in packages if f"`{p}`" not in page) == []


# The reading of pages and sessions itself, on small made-up pages.
@pytest.mark.parametrize("text, expected", [
    ("$ true\n", [("true\n", "")]),
    ("$ echo a\na\n$ echo b \\\n    c\nb c\n", [("echo a\n", "a\n"), ("echo b \\\n    c\n", "b c\n")]),
    ("$ printf 'x\\n\\n'\nx\n\n", [("printf 'x\\n\\n'\n", "x\n\n")]),
])
def test_a_session_is_read_as_commands_and_outputs(text, expected):
    assert commands_of(text) == expected


@pytest.mark.parametrize("text", ["output first\n$ true\n", "", "$ echo \\\n"])
def test_a_session_without_whole_commands_is_refused(text):
    with pytest.raises(AssertionError):
        commands_of(text)


@pytest.mark.parametrize("marker, count, expected", [
    ("example", 3, [0, 0, 0]), ("example status=1", 3, [0, 0, 1]),
    ("example status=1,0,2", 3, [1, 0, 2]), ("example status-only", 2, [0, 0])])
def test_statuses(marker, count, expected):
    assert statuses(marker, count) == expected


def test_statuses_must_match_the_commands():
    with pytest.raises(AssertionError):
        statuses("example status=1,0", 3)


def test_unmarked_indented_and_python_blocks_are_told_apart():
    page = ("# t\n\n<!-- example -->\n```console\n$ true\n```\n\n```sh\nrm -rf x\n```\n\n"
            "    indented command\n\n~~~\nother fence\n~~~\n\n```python\nprint(1)\n```\n"
            "<!-- not-run: shown only -->\n```text info string\nnot a command\n```\n"
            "## Python\n\n    pip install .\n")
    found = [(line, marker) for line, marker, _, _ in blocks_in("README.md", page)]
    assert found == [(4, "example"), (8, None), (12, "indented"), (14, None),
                     (22, "not-run: shown only")]


def test_an_unclosed_block_is_refused():
    with pytest.raises(AssertionError, match="not closed"):
        blocks_in("x.md", "```sh\ntrue\n")


def test_a_session_reports_each_commands_output_and_status(tmp_path):
    assert run_session(tmp_path, [("printf a\n", ""), ("echo b >&2; (exit 3)\n", ""),
                                  ("echo c\n", "")]) == [("a", 0), ("b\n", 3), ("c\n", 0)]
    with pytest.raises(AssertionError, match="stopped early"):
        run_session(tmp_path, [("exit 0\n", ""), ("true\n", "")])
    # Standard input is empty: a command that reads it ends at once.
    assert run_session(tmp_path, [("cat\n", "")]) == [("", 0)]


def test_a_session_that_hangs_is_ended_with_what_it_started(tmp_path, monkeypatch):
    monkeypatch.setitem(globals(), "COMMAND_TIMEOUT_S", 1)
    started = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired):
        run_session(tmp_path, [("sleep 60 & echo $! > pid; wait\n", "")])
    # Not waited for: the sleep held the output open for a minute.
    assert time.monotonic() - started < 30
    pid = int((tmp_path / "pid").read_text())
    for _ in range(50):
        try:
            # Gone, or a zombie that an init without reaping keeps.
            if pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                return
        except FileNotFoundError:
            return
        time.sleep(0.1)
    pytest.fail(f"the session's sleep {pid} still runs")

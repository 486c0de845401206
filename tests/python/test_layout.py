"""The layering that ARCHITECTURE.md states, checked against the sources.

The page lists the folders of src/ from top to bottom and every include that points up; a
file may include its own folder and the folders below it. It also lists the namespaces that
live outside their folder. These tests read both lists from the page, so that the page and
the tree cannot drift apart: an unlisted upward include fails, and so does a listed one that
the code no longer has.
"""

import fnmatch
import os
import re

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SRC = os.path.join(ROOT, "src")


def page_section(title):
    text = open(os.path.join(ROOT, "ARCHITECTURE.md"), encoding="utf-8").read()
    start = text.index(title)
    end = text.find("\n#", start + len(title))
    return text[start : end if end >= 0 else len(text)]


def sources():
    for root, _, files in os.walk(SRC):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(root, name)
                yield os.path.relpath(path, SRC).replace(os.sep, "/"), path


def layer_levels():
    section = page_section("### What may include what")
    block = re.search(r"```layers\n(.*?)```", section, re.S).group(1)
    return {unit: i for i, line in enumerate(block.strip().splitlines()) for unit in line.split()}


def listed_upward_includes():
    section = " ".join(page_section("### What may include what").split())
    pairs = set()
    for m in re.finditer(r"`([\w/.]+)` → ((?:`[\w/.]+`(?:, )?)+)", section):
        for header in re.findall(r"`([\w/.]+)`", m.group(2)):
            pairs.add((m.group(1), header))
    return pairs


def upward_includes(levels):
    found = set()
    for rel, path in sources():
        unit = rel.split("/")[0]
        for header in re.findall(r'^#include "([^"]+)"', open(path).read(), re.M):
            target = header.split("/")[0]
            if target == unit or target not in levels:
                continue
            if levels[target] < levels[unit]:
                found.add((rel, header))
    return found


def test_every_folder_of_the_engine_has_a_layer():
    levels = layer_levels()
    units = {rel.split("/")[0] for rel, _ in sources()}
    assert units - set(levels) == set()


def test_upward_includes_are_the_listed_ones():
    levels = layer_levels()
    found = upward_includes(levels)
    listed = listed_upward_includes()
    assert found - listed == set(), "upward includes missing from ARCHITECTURE.md"
    assert listed - found == set(), "ARCHITECTURE.md lists includes the code no longer has"


def test_only_the_bindings_see_python():
    for rel, path in sources():
        assert not re.search(r"#include\s*[<\"]Python\.h", open(path).read()), rel


# --- namespaces -------------------------------------------------------------------------------


def without_comments_and_literals(text):
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r'R"(\w*)\(.*?\)\1"', '""', text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)
    return re.sub(r"^\s*#[^\n]*", " ", text, flags=re.M)


FORWARD = re.compile(r"^(template\s*<.*>\s*)?(struct|class|enum(\s+class)?)\s+\w+(\s*:\s*[\w:]+)?$", re.S)


def namespaces_with_content(path):
    """The namespaces in which a file declares or defines something other than a forward
    declaration (nested blocks composed: namespace a { namespace b { ... } } is a::b)."""
    stack, found, statement = [], set(), ""
    for token in re.finditer(r"[{};]|[^{};]+", without_comments_and_literals(open(path).read())):
        s = token.group(0)
        opening = re.search(r"(?:^|\s)namespace\s+([\w:]*)\s*$", statement)
        at_namespace_scope = bool(stack) and all(x is not None for x in stack)
        name = "::".join(x for x in stack if x) if at_namespace_scope else ""
        if s == "{" and opening:
            stack.append(opening.group(1))
        elif s == "{":
            if at_namespace_scope:
                found.add(name)
            stack.append(None)
        elif s == "}":
            if statement.strip() and at_namespace_scope:
                found.add(name)  # a macro expanding to declarations
            if stack:
                stack.pop()
        elif s == ";":
            st = " ".join(statement.split())
            if at_namespace_scope and st and not FORWARD.match(st) and not st.startswith("using "):
                found.add(name)
        else:
            statement += s
            continue
        statement = ""
    return found


def listed_namespace_exceptions():
    section = page_section("### Namespaces outside their folder")
    out = []
    for bullet in re.split(r"\n- ", section)[1:]:
        tokens = re.findall(r"`([^`]+)`", " ".join(bullet.split()))
        names = {t for t in tokens if "/" not in t and (("::" in t) or t == "Eigen")}
        paths = set()
        for t in (t for t in tokens if "/" in t):
            m = re.match(r"(.*)\{(.*)\}(.*)", t)
            alternatives = [m.group(1) + x + m.group(3) for x in m.group(2).split(",")] if m else [t]
            paths.update(alternatives)
        out.append((names, paths))
    return out


def namespace_outside_folder():
    found = set()
    for rel, path in sources():
        folder = os.path.dirname(rel)
        own = "veltra" + "".join("::" + part for part in folder.split("/") if part)
        for ns in namespaces_with_content(path):
            if not (ns == own or ns.startswith(own + "::")):
                found.add((rel, ns))
    return found


def path_matches(rel, pattern):
    return rel.startswith(pattern) if pattern.endswith("/") else fnmatch.fnmatch(rel, pattern)


def test_namespaces_outside_their_folder_are_the_listed_ones():
    exceptions = listed_namespace_exceptions()
    found = namespace_outside_folder()

    def covered(rel, ns):
        short = ns[len("veltra::") :] if ns.startswith("veltra::") else ns
        return any(
            short in names and any(path_matches(rel, p) for p in paths) for names, paths in exceptions
        )

    assert {pair for pair in found if not covered(*pair)} == set()
    for names, paths in exceptions:
        assert any(
            (n if n == "Eigen" else "veltra::" + n) == ns and any(path_matches(rel, p) for p in paths)
            for rel, ns in found
            for n in names
        ), f"ARCHITECTURE.md lists {sorted(names)} in {sorted(paths)}, which the code no longer has"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("namespace veltra::a { struct X; }", set()),
        ("namespace veltra::a { int f(); }", {"veltra::a"}),
        ("namespace veltra::a { namespace b { void g() {} } }", {"veltra::a::b"}),
        ('namespace veltra::a { const char* s = "namespace z {"; }', {"veltra::a"}),
        ("namespace veltra::a {\nX(double)\n}", {"veltra::a"}),
    ],
)
def test_namespace_scanner(tmp_path, text, expected):
    path = tmp_path / "f.h"
    path.write_text(text)
    assert namespaces_with_content(str(path)) == expected

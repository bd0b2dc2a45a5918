"""The package lists by purpose (.ci/packages/) and scripts/install-deps.sh, run with
stand-ins for apt-get, dpkg, dpkg-query, sudo and id on PATH, so that nothing is
installed: what the main job and the test command ask for on an empty machine, and
whether the main job's configure step finds everything it needs among the packages of
its own list (with every other package of this machine hidden from it)."""

import os
import re
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
LISTS = TOP / ".ci" / "packages"
BUILD_STOPPED = 97  # the cmake stand-in's exit code: the job got as far as its build

# Named in the lists of Windows, fuzzing and profiling; none belongs to the main job.
NOT_FOR_THE_MAIN_JOB = re.compile(r"wine|mingw|clang|fuzzer|valgrind|linux-perf|benchmark|:i386")

STANDINS = {
    # Every call is logged; nothing is installed.
    "apt-get": 'echo "apt-get $*" >>"$STANDIN_LOG"',
    # Installed: only the packages named in STANDIN_INSTALLED.
    "dpkg-query": """echo "dpkg-query $*" >>"$STANDIN_LOG"
for p in $STANDIN_INSTALLED; do
  if [ "$p" = "${@: -1}" ]; then echo "install ok installed"; exit 0; fi
done
echo "dpkg-query: no packages found matching ${@: -1}" >&2
exit 1""",
    "dpkg": """echo "dpkg $*" >>"$STANDIN_LOG"
case "$1" in
  --print-foreign-architectures) ;;
  --add-architecture) ;;
  *) exit 1 ;;
esac""",
    "sudo": 'echo "sudo $*" >>"$STANDIN_LOG"; exec "$@"',
    # Not root, so that every privileged step goes through sudo.
    "id": 'if [ "$1" = -u ]; then echo 1000; else exec /usr/bin/id "$@"; fi',
    "npm": 'echo "npm $*" >>"$STANDIN_LOG"',
    "cmake": 'echo "cmake $*" >>"$STANDIN_LOG"; exit %d' % BUILD_STOPPED,
}


# A node of the machine's own: what install-deps.sh looks for on PATH.
NODE_PROGRAMS = {"node", "nodejs", "npm", "npx", "corepack"}


def purpose(name, seen=None):
    """The packages of one purpose, with those of the purposes it takes in."""
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    packages = set()
    for line in (LISTS / (name + ".txt")).read_text().splitlines():
        line = line.split("#")[0].strip()
        if line.startswith("@"):
            packages |= purpose(line[1:].split()[0], seen)
        else:
            packages |= set(line.split())
    return packages


def all_purposes():
    return sorted(path.stem for path in LISTS.glob("*.txt"))


@pytest.fixture
def machine(tmp_path):
    """An empty machine: stand-ins on PATH, a log of what they were asked."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in STANDINS.items():
        (bin_dir / name).write_text("#!/bin/bash\n" + body + "\n")
        (bin_dir / name).chmod(0o755)
    # The machine's programs, less any node of its own: an empty machine has none.
    system_dir = tmp_path / "system-bin"
    system_dir.mkdir()
    for directory in ("/usr/bin", "/bin"):
        for program in os.listdir(directory):
            link = system_dir / program
            if program not in NODE_PROGRAMS and not os.path.lexists(link):
                link.symlink_to(os.path.join(directory, program))
    log = tmp_path / "log"
    env = {"PATH": "%s:%s" % (bin_dir, system_dir), "HOME": str(tmp_path), "STANDIN_LOG": str(log),
           "STANDIN_INSTALLED": "", "KAVRI_BUILD_DIR": str(tmp_path / "main-job"),
           "KAVRI_BUILD_ROOT": str(tmp_path / "check")}

    class Machine:
        def run(self, script, *arguments, **extra):
            """Runs a script of the repository (or a command on PATH) on this machine."""
            command = str(TOP / script) if "/" in script else script
            log.write_text("")
            result = subprocess.run([command, *arguments], cwd=tmp_path, env={**env, **extra},
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
            self.calls = log.read_text().splitlines()
            return result

        def installed(self):
            """The packages apt-get was asked to install."""
            asked = [c.split()[4:] for c in self.calls if c.startswith("apt-get install")]
            assert len(asked) <= 1, self.calls
            return set(asked[0]) if asked else set()

    return Machine()


def test_main_job_on_an_empty_machine_asks_for_its_own_list_alone(machine):
    result = machine.run("scripts/main-job.sh")
    assert result.returncode == BUILD_STOPPED, result.stderr
    asked = machine.installed()
    assert asked == purpose("main")
    assert not {p for p in asked if NOT_FOR_THE_MAIN_JOB.search(p)}
    others = set().union(*(purpose(p) for p in ("windows", "fuzz", "bench"))) - purpose("main")
    assert not asked & others
    assert not [c for c in machine.calls if "--add-architecture" in c]
    # apt-get runs through sudo for a user, after refreshing its lists.
    assert [c for c in machine.calls if c.startswith("sudo apt-get")] == [
        "sudo apt-get update", "sudo apt-get install -y --no-install-recommends " + " ".join(sorted(asked))]


def test_test_command_asks_for_every_list(machine):
    result = machine.run("scripts/check.sh")
    assert result.returncode == BUILD_STOPPED, result.stderr
    assert machine.installed() == set().union(*(purpose(p) for p in all_purposes()))
    assert "dpkg --add-architecture i386" in machine.calls


def test_a_node_of_the_machines_own_is_used_as_it_is(machine, tmp_path):
    """Debian's nodejs and npm come in where there is no node; a node already on PATH
    (another build, whose npm conflicts with Debian's) is left alone."""
    assert {"nodejs", "npm"} <= purpose("view") & purpose("formats")
    result = machine.run("scripts/install-deps.sh", "view", "formats")
    assert result.returncode == 0, result.stderr
    assert {"nodejs", "npm"} <= machine.installed()
    (tmp_path / "bin" / "node").write_text("#!/bin/sh\nexit 0\n")
    (tmp_path / "bin" / "node").chmod(0o755)
    result = machine.run("scripts/install-deps.sh", "view", "formats")
    assert result.returncode == 0, result.stderr
    assert machine.installed() == (purpose("view") | purpose("formats")) - {"nodejs", "npm"}
    assert "npm ci --no-audit --no-fund --loglevel=error" in machine.calls


def test_windows_purpose_adds_the_i386_architecture(machine):
    assert machine.run("scripts/install-deps.sh", "windows").returncode == 0
    assert "sudo bash %s" % (TOP / ".ci/setup.d/windows.sh") in machine.calls
    assert "dpkg --add-architecture i386" in machine.calls
    assert "wine32:i386" in machine.installed()


def test_installed_packages_are_not_asked_again(machine):
    main = sorted(purpose("main"))
    result = machine.run("scripts/install-deps.sh", "main", STANDIN_INSTALLED=" ".join(main[1:]))
    assert result.returncode == 0, result.stderr
    assert machine.installed() == {main[0]}
    result = machine.run("scripts/install-deps.sh", "main", STANDIN_INSTALLED=" ".join(main))
    assert result.returncode == 0, result.stderr
    assert not [c for c in machine.calls if c.startswith("apt-get")]


def test_list_and_unknown_purpose(machine):
    result = machine.run("scripts/install-deps.sh", "--list", "library")
    assert result.returncode == 0, result.stderr
    assert set(result.stdout.split()) == purpose("library")
    assert machine.calls == []
    result = machine.run("scripts/install-deps.sh", "no-such-purpose")
    assert result.returncode == 2
    assert "no such purpose: no-such-purpose" in result.stderr
    assert machine.calls == []


# --- The main job's configure step, seeing only the packages of its own list ---------

def installed_packages():
    """This machine's installed packages of its own architecture (and 'all')."""
    native = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True,
                            check=True).stdout.strip()
    fields = "${Package}\t${binary:Package}\t${Architecture}\t${db:Status-Abbrev}\t${Essential}\t${Priority}\t" \
             "${Provides}\t${Pre-Depends}, ${Depends}\n"
    output = subprocess.run(["dpkg-query", "-W", "-f", fields], stdout=subprocess.PIPE, text=True,
                            check=True).stdout
    packages = {}
    for line in output.splitlines():
        name, qualified, arch, status, essential, priority, provides, depends = line.split("\t")
        if status.startswith("ii") and arch in (native, "all"):
            packages[name] = (essential == "yes" or priority == "required", provides, depends, qualified)
    return packages


def names(field):
    """Each group of alternatives of a Depends or Provides field, as plain names."""
    groups = []
    for group in field.split(","):
        alternatives = [re.sub(r"[:(\[].*", "", a).strip() for a in group.split("|")]
        if alternatives[0]:
            groups.append(alternatives)
    return groups


def closure(wanted, packages):
    """The packages an apt-get install of `wanted` (without recommends) brings onto a
    machine that has the Essential and required ones, as installed here."""
    providers = {}
    for name, (_, provides, _, _) in packages.items():
        for (virtual,) in names(provides):
            providers.setdefault(virtual, []).append(name)
    missing = sorted(p for p in wanted if p.split(":")[0] not in packages)
    assert not missing, "not installed on this machine, so the check cannot see them: %s" % missing
    todo = [p.split(":")[0] for p in wanted] + [n for n, (base, *_) in packages.items() if base]
    found = set()
    while todo:
        name = todo.pop()
        if name in found:
            continue
        found.add(name)
        for alternatives in names(packages[name][2]):
            # What apt would take: the first alternative that is (or provides) an installed package.
            for alternative in alternatives:
                candidates = ([alternative] if alternative in packages else []) + providers.get(alternative, [])
                if candidates:
                    todo.append(candidates[0])
                    break
    return found


SKIPPED_TREES = re.compile(r"^/usr/share/(doc|man|locale|info|i18n|zoneinfo|perl5?|lintian)/")


def make_view(root, packages):
    """A tree of links to the files of `packages` (arch-qualified names) only."""
    output = subprocess.run(["dpkg-query", "-L", *sorted(packages)], stdout=subprocess.PIPE, text=True,
                            check=True).stdout
    for path in output.splitlines():
        if not path.startswith("/") or SKIPPED_TREES.match(path) or os.path.isdir(path) \
                or not os.path.lexists(path):
            continue
        link = Path(str(root) + path)
        link.parent.mkdir(parents=True, exist_ok=True)
        if not link.exists():
            link.symlink_to(path)


# Runs the real cmake for the configure step inside the view, and stops the build step
# after checking that the targets asked for are defined.
CONFIGURE_IN_VIEW = """#!/bin/bash
if [ "$1" = --build ]; then
  dir=$2; shift 2
  [ "$1" = -j ] && shift 2
  [ "$1" = --target ] && shift
  help=$(/usr/bin/cmake --build "$dir" --target help) || exit 1
  for target in "$@"; do
    grep -q "^\\.\\.\\. $target\\$" <<<"$help" || { echo "target $target is not defined" >&2; exit 1; }
  done
  echo "targets defined: $*" >>"$STANDIN_LOG"
  exit %d
fi
mode=ONLY
exec /usr/bin/cmake "$@" -DCMAKE_FIND_ROOT_PATH="$VIEW" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=$mode \\
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=$mode -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=$mode \\
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=$mode
""" % BUILD_STOPPED


@pytest.fixture
def view_of(machine, tmp_path):
    """Environment in which cmake sees only the files of one purpose's packages (and of
    what apt would bring with them onto a fresh machine), as installed here."""
    packages = installed_packages()
    multiarch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], stdout=subprocess.PIPE,
                               text=True, check=True).stdout.strip()
    pkg_config_dirs = ["/usr/lib/%s/pkgconfig" % multiarch, "/usr/lib/pkgconfig", "/usr/share/pkgconfig"]
    (tmp_path / "bin" / "cmake").write_text(CONFIGURE_IN_VIEW)

    def make(name):
        visible = closure(purpose(name), packages)
        view = tmp_path / ("view-" + name)
        make_view(view, {packages[p][3] for p in visible})
        hidden = set(packages) - visible
        return hidden, dict(VIEW=str(view), PATH="%s:%s/usr/bin:%s/bin" % (tmp_path / "bin", view, view),
                            PKG_CONFIG_LIBDIR=":".join(str(view) + d for d in pkg_config_dirs))
    return make


def test_main_job_configures_with_the_packages_of_its_list_alone(machine, view_of):
    hidden, environment = view_of("main")
    # The view is a real restriction: packages of the test stages stay outside it.
    assert {"libgtest-dev", "python3-pytest"} <= hidden
    result = machine.run("scripts/main-job.sh", KAVRI_SKIP_INSTALL="1", **environment)
    assert result.returncode == BUILD_STOPPED, result.stdout + result.stderr
    assert "targets defined: kavri-sim kavri-cli" in machine.calls


def test_library_configures_with_the_packages_of_its_list_alone(machine, view_of, tmp_path):
    hidden, environment = view_of("library")
    assert {"libumockdev-dev", "libcli11-dev", "nlohmann-json3-dev"} <= hidden
    # The lab-machine build of the README.
    build = str(tmp_path / "library")
    result = machine.run("cmake", "-S", str(TOP), "-B", build, "-DKAVRI_BUILD_TESTS=OFF", "-DKAVRI_BUILD_TOOLS=OFF",
                         **environment)
    assert result.returncode == 0, result.stdout + result.stderr
    result = machine.run("cmake", "--build", build, "--target", "kavri", **environment)
    assert result.returncode == BUILD_STOPPED, result.stdout + result.stderr
    assert "targets defined: kavri" in machine.calls

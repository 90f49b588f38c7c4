"""Installing the program: `cmake --install` into a temporary DESTDIR and the
Debian package made with CPack, checked as a user of the installed files
would meet them (run the program, read the manual page, press Tab)."""
import os
import shutil
import subprocess
import tempfile
import unittest

import usage_text
from harness import BUILD_DIR, SOURCE_DIR, VERSION_LINE

PACKAGE = "kelmarion-updater"
# Everything the default install puts under the /usr prefix: no test tool,
# simulator or benchmark among it. Links point at the file named.
INSTALLED = {
    "usr/bin/Updater": None,
    "usr/bin/kelmarion-updater": "Updater",
    "usr/lib/udev/rules.d/60-kelmarion.rules": None,
    "usr/share/man/man1/Updater.1.gz": None,
    "usr/share/man/man1/kelmarion-updater.1.gz": "Updater.1.gz",
    "usr/share/bash-completion/completions/Updater": None,
    "usr/share/bash-completion/completions/kelmarion-updater": "Updater",
    "usr/share/doc/kelmarion-updater/copyright": None,
    "usr/share/doc/kelmarion-updater/changelog.Debian.gz": None,
}
# Every option and command a user can give, and what a manual page must tell.
MANUAL_WORDS = ["-B", "-L", "-D", "-G", "-U", "-J", "-N", "-I", "-C", "-Z", "-OVERRIDE", "-d", "-r", "-t",
                "-b", "-f", "-i", "-u", "-s", "-o", "-m", "-X", "-e", "-l", "-k", "-n", "-h", "-H", "--help",
                "--version", "RECOVER", "EXIT STATUS", "FILES", "ENVIRONMENT", "EXAMPLES", "HOME",
                "SSL_CERT_FILE", "SSL_CERT_DIR", ".settings", "60-kelmarion.rules", "plugdev"]
RUNTIME_LIBRARIES = ["libcurl4", "libusb-1.0-0", "libhidapi-hidraw0", "zlib1g"]
# The program never shares a link, so it does not link the message libraries.
NOT_RUNTIME_LIBRARIES = ["libzmq5", "libczmq4"]


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300, **kw)


def tree(root):
    """Every file and link under root, relative to it, with the link target or None."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = os.readlink(path) if os.path.islink(path) else None
    return found


def complete(destdir, words, home):
    """The completions bash offers for the words (the last one being typed),
    with the completion found the way bash-completion finds it on demand."""
    loader = "/usr/share/bash-completion/bash_completion"
    script = f"""
        source {loader}
        __load_completion Updater || exit 3
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${{#COMP_LINE}}
        func=$(complete -p Updater | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')
        "$func" Updater "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    env = {"PATH": os.environ.get("PATH", ""), "HOME": home,
           "XDG_DATA_DIRS": os.path.join(destdir, "usr/share"), "XDG_DATA_HOME": os.path.join(home, "none")}
    r = run(["bash", "--norc", "--noprofile", "-c", script, "bash"] + words, env=env)
    if r.returncode != 0:
        raise AssertionError("completion failed (%d): %s" % (r.returncode, r.stderr))
    return sorted(r.stdout.split())


@unittest.skipUnless(shutil.which("cmake"), "needs cmake")
class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.destdir = tempfile.mkdtemp(prefix="updater-install-")
        r = run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=cls.destdir))
        if r.returncode != 0:
            raise AssertionError("cmake --install failed: " + r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.destdir, relative)

    def test_installs_exactly_the_user_files(self):
        self.assertEqual(tree(self.destdir), INSTALLED)
        with open(self.path("usr/lib/udev/rules.d/60-kelmarion.rules")) as got, \
                open(os.path.join(SOURCE_DIR, "tools/udev/60-kelmarion.rules")) as want:
            self.assertEqual(got.read(), want.read())
        mode = os.stat(self.path("usr/bin/Updater")).st_mode & 0o777
        self.assertEqual(mode, 0o755)

    def test_installed_program_prints_usage_and_version(self):
        for name in ("Updater", "kelmarion-updater"):
            with self.subTest(name=name):
                program = self.path("usr/bin/" + name)
                r = run([program, "-h"], cwd=self.destdir)
                self.assertEqual((r.returncode, r.stderr), (0, usage_text.FULL))
                r = run([program, "--version"], cwd=self.destdir)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, VERSION_LINE, ""))

    @unittest.skipUnless(shutil.which("man"), "needs man-db")
    def test_manual_page_renders_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        for page in ("Updater.1.gz", "kelmarion-updater.1.gz"):
            with self.subTest(page=page):
                r = run(["man", "--warnings=all", "-l", self.path("usr/share/man/man1/" + page)], env=env)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                text = r.stdout.replace("\u2010\n", "").replace("\u2010", "-")
                for word in MANUAL_WORDS:
                    self.assertIn(word, text)
                version = VERSION_LINE.split("Version: ")[1].split()[0]
                self.assertIn("Updater " + version, text.splitlines()[-1])

    @unittest.skipUnless(os.path.exists("/usr/share/bash-completion/bash_completion"), "needs bash-completion")
    def test_completion_offers_transports_options_and_stored_devices(self):
        home = tempfile.mkdtemp(prefix="updater-home-")
        self.addCleanup(shutil.rmtree, home, True)
        store = os.path.join(home, ".dunvessa", "updater")
        for folder in ("40F5849A", "2181F0EE", "not-a-serial"):
            os.makedirs(os.path.join(store, folder))
        for build in ("1234", "1300"):
            open(os.path.join(store, "40F5849A", build + ".bird"), "w").close()
        other = os.path.join(home, "other")
        os.makedirs(os.path.join(other, "updater", "D272031D"))
        cases = [
            (["Updater", "-t", ""], ["RECOVER", "TCP", "USB"]),
            (["Updater", "-t", "=", "R"], ["RECOVER"]),
            (["Updater", "-o", "11"], ["115200"]),
            (["Updater", "--ver"], ["--version"]),
            (["Updater", "-G", "-d", ""], ["2181F0EE", "40F5849A"]),
            (["Updater", "-i", other, "-D", "-r", ""], ["D272031D"]),
            (["Updater", "-d", "40f5849a", "-b", ""], ["1234", "1300"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(self.destdir, words, home), expected)


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"),
                     "needs cpack, dpkg-deb and dpkg-shlibdeps (dpkg-dev)")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="updater-deb-")
        r = run(["cpack", "-G", "DEB", "-B", cls.work, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")])
        debs = [f for f in os.listdir(cls.work) if f.endswith(".deb")]
        if r.returncode != 0 or len(debs) != 1:
            raise AssertionError("cpack failed: " + r.stdout + r.stderr)
        cls.deb = os.path.join(cls.work, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields_and_runtime_dependencies(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        self.assertEqual(self.field("Version"), VERSION_LINE.split("Version: ")[1].split()[0] + "-1")
        self.assertTrue(self.field("Description").startswith("firmware updater for Kelmarion instrument modules\n"))
        depends = {d.split()[0] for group in self.field("Depends").split(",") for d in group.split("|")}
        for library in RUNTIME_LIBRARIES:
            self.assertIn(library, depends)
        for library in NOT_RUNTIME_LIBRARIES:
            self.assertNotIn(library, depends)

    def test_file_list_and_maintainer_scripts(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            fields = line.split()
            if fields[0].startswith("d"):
                continue
            self.assertEqual(fields[1], "root/root", line)
            path = fields[5][2:]  # "./usr/..."
            files[path] = fields[7] if fields[0].startswith("l") else None
        self.assertEqual(files, INSTALLED)
        control = tempfile.mkdtemp(dir=self.work)
        run(["dpkg-deb", "-e", self.deb, control])
        for script in ("postinst", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
            with open(path) as script_file:
                self.assertIn("udevadm control --reload-rules", script_file.read())

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_reports_no_error(self):
        r = run(["lintian", "--no-cfg", "--tag-display-limit", "0", self.deb])
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], r.stdout + r.stderr)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("dpkg"), "needs root and dpkg")
    def test_installs_into_and_removes_from_a_throwaway_root(self):
        # An empty root: dpkg's own database and nothing else, so the
        # dependencies are not there and the maintainer scripts run outside it
        # with DPKG_ROOT set (they must then leave udev alone).
        root = tempfile.mkdtemp(dir=self.work)
        admin = os.path.join(root, "var/lib/dpkg")
        for folder in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, folder))
        open(os.path.join(admin, "status"), "w").close()
        dpkg = ["dpkg", "--root=" + root, "--force-depends", "--force-script-chrootless", "--no-triggers"]
        r = run(dpkg + ["-i", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual({p: t for p, t in tree(root).items() if p.startswith("usr/")}, INSTALLED)
        r = run([os.path.join(root, "usr/bin/kelmarion-updater"), "--version"])
        self.assertEqual((r.returncode, r.stdout), (0, VERSION_LINE))
        r = run(dpkg + ["--purge", PACKAGE])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([p for p in tree(root) if p.startswith("usr/")], [])


if __name__ == "__main__":
    unittest.main()

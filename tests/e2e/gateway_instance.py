# A temporary gateway for the end-to-end tests: scripts/prepare-instance lays out a working
# instance (sample hub, broker file, file directory) in a temporary folder, and orvane-server
# runs on it, bound to 127.0.0.1 on a free port, until stop() sends SIGTERM. Also finds the
# browser and its driver for the browser tests and starts headless Chromium.
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ROOT = os.environ.get("ORVANE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("ORVANE_BINARY_DIR") or os.path.join(ROOT, "build")
START_SECONDS = 30
STOP_SECONDS = 60


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Gateway:
    """orvane-server on a temporary instance. Use as a context manager, or call start() and
    stop(); the folder is removed by stop()."""

    def __init__(self, extra_env=None):
        self.extra_env = dict(extra_env or {})
        self.dir = None
        self.proc = None
        self.port = None
        self.exit_code = None

    @property
    def base(self):
        scheme = "https" if self.extra_env.get("KDH_TLS_CERT") else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.port)

    @property
    def service(self):
        return self.base + "/soap/"

    def log(self):
        return "--- out ---\n%s\n--- err ---\n%s\n--- trace ---\n%s" % (
            read(self._path("out.log")), read(self._path("err.log")), read(self._path("trace.log"))[-4000:])

    def _path(self, name):
        return os.path.join(self.dir, name) if self.dir else ""

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="orvane-e2e-")
        try:
            subprocess.run([os.path.join(ROOT, "scripts", "prepare-instance"), self.dir],
                           env=dict(os.environ, ORVANE_BUILD_DIR=BUILD), check=True,
                           stdout=subprocess.DEVNULL, timeout=120)
            self._launch()
        except BaseException:
            self.stop()
            raise
        return self

    def _launch(self):
        # The port is free when chosen; should another process take it before the server
        # binds it, the server exits at once and another port is tried.
        for _ in range(3):
            self.port = free_port()
            env = dict(os.environ)
            for name in ("ORVANE_LOCAL_TAV", "ORVANE_LOCAL_NODE", "ORVANE_LOCAL_HUB",
                         "ORVANE_VALIDATE", "ORVANE_MODULE", "KDH_SERVICEPOINT", "ORVANE_TRACE",
                         "KDH_TLS_CERT", "KDH_TLS_KEY", "KDH_MAX_PER_CLIENT", "KDH_HEADER_TIMEOUT"):
                env.pop(name, None)
            env.update({
                "ORVANE_BROKER": self._path("broker.txt"),
                "KSH_DIRECTORY": self._path("HTML"),
                "ORVANE_MESSAGES": self._path("messages"),
                "QX_ATTRLIB": os.path.join(ROOT, "data", "attrlib"),
                "KDH_PORT": str(self.port),
                "KDH_BIND": "127.0.0.1",
                "ORVANE_TRACE_FILE": self._path("trace.log"),
            })
            env.update(self.extra_env)
            with open(self._path("out.log"), "w") as out, open(self._path("err.log"), "w") as err:
                self.proc = subprocess.Popen([os.path.join(BUILD, "orvane-server")], cwd=self.dir,
                                             env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            if self._wait_listening():
                return
            if self.proc.poll() is None:
                break
            self.proc = None
        raise RuntimeError("orvane-server did not start listening\n" + self.log())

    def _wait_listening(self):
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if "gateway listening on" in read(self._path("out.log")):
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        return True
                except OSError:
                    pass
            time.sleep(0.05)
        return False

    def stop(self):
        """SIGTERM, then waits; the exit code is kept in exit_code (None when it had to be
        killed). Removes the instance folder."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.exit_code = self.proc.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.exit_code = None
        elif self.proc is not None:
            self.exit_code = self.proc.returncode
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def _find(setting, names):
    value = os.environ.get(setting)
    if value:
        return value
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise RuntimeError("%s not found on PATH (%s); scripts/install-deps installs it, or set %s"
                       % (names[0], ", ".join(names), setting))


def chromium(user_data_dir):
    """Headless Chromium under selenium with the browser log on. The caller quits it."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = _find("ORVANE_CHROMIUM", ["chromium", "chromium-browser"])
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                "--user-data-dir=" + user_data_dir):
        options.add_argument(arg)
    if os.geteuid() == 0:
        # The browser's sandbox refuses to run as root.
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=_find("ORVANE_CHROMEDRIVER", ["chromedriver"]))
    return webdriver.Chrome(service=service, options=options)

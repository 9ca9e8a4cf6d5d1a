"""`make install`: the executable, the example configuration (also put in place
as the configuration when there is none, never over one) and a systemd unit that
runs the installed executable and that systemd-analyze accepts without a word."""

import shutil
import subprocess

import harness
from harness import REPO


def install(tmp_path, **variables):
    args = [f"{name}={value}" for name, value in variables.items()]
    done = subprocess.run(["make", "-s", "-C", REPO, "install", *args], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def test_install_gives_the_executable_the_configuration_and_a_unit_systemd_accepts(tmp_path):
    if not shutil.which("systemd-analyze"):
        harness.peer_missing("systemd-analyze is not installed (Debian: systemd)")
    prefix, etc, units = tmp_path / "usr", tmp_path / "etc", tmp_path / "units"
    install(tmp_path, PREFIX=prefix, SYSCONFDIR=etc, UNITDIR=units)
    binary = prefix / "bin" / "quillvane_record"
    assert binary.read_bytes() == (REPO / "build" / "quillvane_record").read_bytes()
    example = (REPO / "packaging" / "quillvane.conf.example").read_text()
    assert (etc / "quillvane.conf").read_text() == example
    assert (prefix / "share" / "doc" / "quillvane_record" / "quillvane.conf.example").read_text() == example
    assert "RecordPath=/var/lib/quillvane/" in example.splitlines()

    unit = units / "quillvane_record.service"
    text = unit.read_text()
    assert f"ExecStart={binary} foreground --conf={etc}/quillvane.conf\n" in text
    for line in ("Restart=on-failure", "NoNewPrivileges=yes", "ProtectSystem=strict", "StateDirectory=quillvane",
                 f"ReadWritePaths=-{etc}/quillvane.conf"):
        assert line + "\n" in text, line
    verify = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, timeout=120)
    assert verify.returncode == 0 and verify.stdout + verify.stderr == "", verify.stdout + verify.stderr

    # A second install keeps the configuration a user has edited.
    (etc / "quillvane.conf").write_text("RecordPath=/srv/tv/\n")
    install(tmp_path, PREFIX=prefix, SYSCONFDIR=etc, UNITDIR=units)
    assert (etc / "quillvane.conf").read_text() == "RecordPath=/srv/tv/\n"


def test_destdir_stages_the_tree_and_the_unit_names_the_final_paths(tmp_path):
    stage = tmp_path / "stage"
    install(tmp_path, DESTDIR=stage, PREFIX="/usr")
    assert (stage / "usr" / "bin" / "quillvane_record").exists()
    assert (stage / "etc" / "quillvane.conf").exists()
    text = (stage / "etc" / "systemd" / "system" / "quillvane_record.service").read_text()
    assert "ExecStart=/usr/bin/quillvane_record foreground --conf=/etc/quillvane.conf\n" in text
    assert str(stage) not in text

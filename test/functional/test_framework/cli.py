"""Runs the zeltar-cli of this build tree."""
import subprocess


def run_cli(binary, args, input=None, timeout=60.0):
    """Returns exit code, standard output and standard error of one zeltar-cli run."""
    result = subprocess.run([binary] + list(args), input=input, capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout, result.stderr

"""Acting as a second user (uid and gid 65534) from a test run as root."""
import os

from test_framework.util import assert_equal

OTHER_UID = 65534


def become_other_user():
    """In a child process: drops every group and becomes uid/gid 65534."""
    os.setgroups([])
    os.setgid(OTHER_UID)
    os.setuid(OTHER_UID)


def as_other_user(action):
    """Runs action in a child process that has become uid/gid 65534; fails unless it succeeded."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            become_other_user()
            action()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert_equal(os.waitstatus_to_exitcode(status), 0, "the other user's action")

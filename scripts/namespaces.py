# Runs a command in new user, network, PID and mount namespaces, as the first
# process of the PID namespace, with user and group ids 0-65535 mapped as they
# are (run as root). Used by scripts/test-packages: no container runtime needed.
# Usage: namespaces.py COMMAND [ARG...]
import ctypes, os, sys
CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET = 0x20000, 0x10000000, 0x20000000, 0x40000000
libc = ctypes.CDLL(None, use_errno=True)
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
child = os.fork()
if child == 0:
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0:
        print("unshare:", os.strerror(ctypes.get_errno()), file=sys.stderr)
        os._exit(1)
    os.write(ready_w, b"x")
    os.read(go_r, 1)
    init = os.fork()  # the first process of the new PID namespace
    if init == 0:
        os.execvp(sys.argv[1], sys.argv[1:])
    _, status = os.waitpid(init, 0)
    os._exit(os.waitstatus_to_exitcode(status))
os.read(ready_r, 1)
for name in ("uid_map", "gid_map"):
    with open(f"/proc/{child}/{name}", "w") as f:
        f.write("0 0 65536\n")
os.write(go_w, b"x")
_, status = os.waitpid(child, 0)
sys.exit(os.waitstatus_to_exitcode(status))

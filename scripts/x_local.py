"""X connections of the suite's Python tools over the X server's abstract
socket, which a network namespace keeps its own.

The Xlib module takes the socket file /tmp/.X11-unix/X<n> first. Test runs
start private X servers in network namespaces of their own; the display
number is free in the namespace, so an X server of the same number in another
namespace may take over that file meanwhile, and a tool connecting through it
would reach the wrong screen or one that is going away. Importing this module
makes every Xlib connection of the process use the abstract socket.
"""
import socket

from Xlib import error as Xerror
from Xlib.support import unix_connect


def _abstract_socket(dname, protocol, host, dno):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("\0/tmp/.X11-unix/X%d" % dno)
    except OSError as error:
        s.close()
        raise Xerror.DisplayConnectionError(dname, str(error))
    return s


unix_connect.get_socket = _abstract_socket

"""Apple disk images, HFS+/APFS filesystems, installer packages and PBZX/cpio payloads.

A thin package over the native module ``_morv``: every name it exports is re-exported here.
"""

import _morv
from _morv import *  # noqa: F401,F403

__all__ = list(_morv.__all__)

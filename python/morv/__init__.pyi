"""Apple disk images, HFS+/APFS filesystems, installer packages and PBZX/cpio payloads.

Types of the package `morv`: every name of the native module `_morv`, re-exported.
"""

from _morv import *
from _morv import __all__ as __all__

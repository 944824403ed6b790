"""Python module for parsing Apple DMG disk images, HFS+/APFS filesystems,
PKG installers, and PBZX/CPIO payloads."""

import builtins
from typing import Literal, Self, TypeAlias, final

__all__ = [
    "MorvError",
    "IoError",
    "InvalidFormatError",
    "FileNotFoundError",
    "DecompressionError",
    "UnsupportedError",
    "open",
    "find_packages",
    "extract_pkg_payload",
    "DmgPipeline",
    "FilesystemHandle",
    "DmgArchive",
    "DmgBuilder",
    "PkgReader",
    "XarArchive",
    "Archive",
    "CpioBuilder",
    "PbzxWriter",
    "HfsVolume",
    "ApfsVolume",
    "PartitionInfo",
    "DirEntry",
    "FileStat",
    "VolumeInfo",
    "WalkEntry",
    "FileEntry",
    "CompressionInfo",
    "DmgStats",
    "XarFile",
    "ChunkInfo",
    "ArchiveStats",
    "ExtractStats",
]

# The fixed sets of texts some properties and parameters take.
_FilesystemMode: TypeAlias = Literal["temp_file", "in_memory"]
_FsType: TypeAlias = Literal["hfsplus", "apfs"]
# Entries of an HFS+ or APFS volume; a FIFO, device or socket is listed as a "file".
_FsEntryKind: TypeAlias = Literal["file", "directory", "symlink"]
_XarFileType: TypeAlias = Literal["file", "directory", "symlink", "special"]
_PartitionType: TypeAlias = Literal["Hfs", "Hfsx", "Apfs", "Other"]
_DmgCompression: TypeAlias = Literal["raw", "zlib", "bzip2", "lzfse"]

# --- exceptions: the library's failures, each with one message argument --------------------------------

class MorvError(Exception):
    """Base exception for all morv errors."""

class IoError(MorvError):
    """I/O error."""

class InvalidFormatError(MorvError):
    """Invalid format: bad magic, corrupt data, or invalid headers."""

class FileNotFoundError(MorvError):
    """File or partition not found."""

class DecompressionError(MorvError):
    """Decompression failure."""

class UnsupportedError(MorvError):
    """Unsupported feature or format."""

# --- module functions --------------------------------------------------------------------------------------

def open(path: str) -> DmgPipeline:
    """Open a DMG file for reading. Use as a context manager."""

def find_packages(path: str) -> list[str]:
    """Find all .pkg files inside a DMG."""

def extract_pkg_payload(dmg_path: str, pkg_path: str, component: str) -> Archive:
    """Extract a PKG payload from a DMG in one call."""

# --- the pipeline: a disk image, its filesystem, the packages in it ----------------------------------------

@final
class DmgPipeline:
    """High-level pipeline for reading DMG files."""

    def __new__(cls, path: str) -> Self: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None
    ) -> Literal[False]: ...
    @property
    def partitions(self) -> list[PartitionInfo]:
        """List partitions in the DMG."""

    def filesystem(self, mode: _FilesystemMode | None = None) -> FilesystemHandle:
        """Open the filesystem (auto-detects HFS+/APFS); mode is "temp_file" (default) or "in_memory"."""

@final
class FilesystemHandle:
    """Handle to an opened filesystem (HFS+ or APFS)."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None
    ) -> Literal[False]: ...
    def list_directory(self, path: str) -> list[DirEntry]:
        """List entries in a directory."""

    def read_file(self, path: str) -> bytes:
        """Read a file into bytes."""

    def stat(self, path: str) -> FileStat:
        """Get file metadata."""

    def walk(self) -> list[WalkEntry]:
        """Walk all entries in the filesystem."""

    def exists(self, path: str) -> bool:
        """Check if a path exists."""

    def extract_all(self, dest: str) -> ExtractStats:
        """Extract all files to a directory on disk."""

    def extract_path(self, base_path: str, dest: str) -> ExtractStats:
        """Extract files under a base path to a directory on disk."""

    def open_pkg(self, pkg_path: str, streaming: bool = False) -> PkgReader:
        """Open a .pkg file from the filesystem."""

    @property
    def fs_type(self) -> _FsType:
        """The filesystem type: "hfsplus" or "apfs"."""

    @property
    def volume_info(self) -> VolumeInfo:
        """Volume metadata."""

# --- disk images -------------------------------------------------------------------------------------------

@final
class DmgArchive:
    """Lower-level DMG archive reader."""

    @staticmethod
    def open(path: str) -> DmgArchive:
        """Open a DMG file."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None
    ) -> Literal[False]: ...
    def extract_partition(self, id: int) -> bytes:
        """Extract a partition by ID, returning its data as bytes."""

    def extract_partition_by_name(self, name: str) -> bytes:
        """Extract a partition by name, returning its data as bytes."""

    def extract_partition_to(self, id: int, path: str) -> None:
        """Extract a partition to a file on disk."""

    def extract_main_partition(self) -> bytes:
        """Extract the main partition, returning its data as bytes."""

    def extract_main_partition_to(self, path: str) -> None:
        """Extract the main partition to a file on disk."""

    @property
    def stats(self) -> DmgStats:
        """DMG statistics."""

    @property
    def compression_info(self) -> CompressionInfo:
        """Compression block counts by type."""

    @property
    def partitions(self) -> list[PartitionInfo]:
        """List partitions."""

@final
class DmgBuilder:
    """DMG file builder."""

    def __new__(cls) -> Self: ...
    def add_partition(self, name: str, data: bytes) -> None:
        """Add a partition with the given name and data."""

    def build(self, path: str) -> None:
        """Build the DMG and write it to the given path."""

    @property
    def compression(self) -> _DmgCompression:
        """Compression method: "raw", "zlib", "bzip2", or "lzfse"."""

    @compression.setter
    def compression(self, value: _DmgCompression) -> None: ...
    @property
    def compression_level(self) -> int:
        """Compression level (0-9)."""

    @compression_level.setter
    def compression_level(self, value: int) -> None: ...
    @property
    def chunk_size(self) -> int | None:
        """Chunk size in bytes (default: library default)."""

    @chunk_size.setter
    def chunk_size(self, value: int) -> None: ...
    @property
    def skip_checksums(self) -> bool:
        """Whether to skip checksum generation."""

    @skip_checksums.setter
    def skip_checksums(self, value: bool) -> None: ...

# --- installer packages and XAR archives -------------------------------------------------------------------

@final
class PkgReader:
    """macOS PKG package reader."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None
    ) -> Literal[False]: ...
    def list_files(self) -> list[str]:
        """List all file paths in the XAR archive."""

    def distribution(self) -> str | None:
        """Get the distribution XML, if this is a product package."""

    def package_info(self, component: str) -> str | None:
        """Get the PackageInfo XML for a component."""

    def payload(self, component: str) -> Archive:
        """Extract the payload for a component, returning an Archive for reading files."""

    def payload_bytes(self, component: str) -> bytes:
        """Extract the raw payload bytes for a component."""

    @property
    def is_product_package(self) -> bool:
        """Whether this is a product (distribution) package."""

    @property
    def components(self) -> list[str]:
        """List of component package names."""

@final
class XarArchive:
    """XAR archive reader."""

    @staticmethod
    def open(path: str) -> XarArchive:
        """Open a XAR archive from a file path."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None
    ) -> Literal[False]: ...
    def find(self, path: str) -> XarFile | None:
        """Find a file by path."""

    def read_file(self, index: int) -> bytes:
        """Read a file's contents by index: its position in files, not its XarFile.id."""

    def extract_all(self, dest: str) -> ExtractStats:
        """Extract all files to a directory on disk."""

    def extract_path(self, base_path: str, dest: str) -> ExtractStats:
        """Extract files under a base path to a directory on disk."""

    @property
    def files(self) -> list[XarFile]:
        """List of files in the archive."""

# --- payloads: PBZX streams and cpio archives ----------------------------------------------------------------

@final
class Archive:
    """A decompressed PBZX payload (cpio archive)."""

    @staticmethod
    def open(path: str) -> Archive:
        """Open a PBZX file from disk."""

    @staticmethod
    def from_cpio(data: bytes) -> Archive:
        """Create an Archive from raw CPIO data."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None
    ) -> Literal[False]: ...
    def list(self) -> builtins.list[FileEntry]:
        """List all file entries in the archive."""

    def extract_file(self, path: str) -> bytes:
        """Extract a single file by path, returning its contents as bytes."""

    def extract_all(self, dest: str) -> ExtractStats:
        """Extract all files to a directory on disk."""

    def extract_path(self, base_path: str, dest: str) -> ExtractStats:
        """Extract files under a base path to a directory on disk."""

    def cpio_data(self) -> bytes:
        """Get the raw decompressed CPIO data."""

    @property
    def decompressed_size(self) -> int:
        """Size of the decompressed CPIO data."""

@final
class CpioBuilder:
    """Builder for creating CPIO archives."""

    def __new__(cls) -> Self: ...
    def add_file(self, path: str, content: bytes, mode: int = 420) -> None:
        """Add a file to the archive."""

    def add_directory(self, path: str, mode: int = 493) -> None:
        """Add a directory to the archive."""

    def add_symlink(self, path: str, target: str, mode: int = 511) -> None:
        """Add a symlink to the archive."""

    def finish(self) -> bytes:
        """Finalize and return the CPIO archive data."""

    @property
    def len(self) -> int:
        """Number of bytes written so far."""

@final
class PbzxWriter:
    """PBZX archive writer."""

    def __new__(cls, path: str, chunk_size: int | None = None, compression_level: int | None = None) -> Self: ...
    def write_cpio(self, data: bytes) -> None:
        """Write CPIO data to the PBZX archive."""

    def finish(self) -> None:
        """Finalize the PBZX archive. Must be called when done writing."""

    @property
    def total_written(self) -> int:
        """Total bytes written so far."""

# --- raw volume images ---------------------------------------------------------------------------------------

@final
class HfsVolume:
    """Standalone HFS+ volume reader for raw partition images."""

    @staticmethod
    def open(path: str) -> HfsVolume:
        """Open an HFS+ volume from a raw partition image."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None
    ) -> Literal[False]: ...
    def list_directory(self, path: str) -> list[DirEntry]:
        """List entries in a directory."""

    def read_file(self, path: str) -> bytes:
        """Read a file into bytes."""

    def stat(self, path: str) -> FileStat:
        """Get file metadata."""

    def walk(self) -> list[WalkEntry]:
        """Walk all entries in the volume."""

    def exists(self, path: str) -> bool:
        """Check if a path exists."""

@final
class ApfsVolume:
    """Standalone APFS volume reader for raw partition images."""

    @staticmethod
    def open(path: str) -> ApfsVolume:
        """Open an APFS volume from a raw partition image."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None
    ) -> Literal[False]: ...
    def list_directory(self, path: str) -> list[DirEntry]:
        """List entries in a directory."""

    def read_file(self, path: str) -> bytes:
        """Read a file into bytes."""

    def stat(self, path: str) -> FileStat:
        """Get file metadata."""

    def walk(self) -> list[WalkEntry]:
        """Walk all entries in the volume."""

    def exists(self, path: str) -> bool:
        """Check if a path exists."""

    @property
    def volume_info(self) -> VolumeInfo:
        """Volume metadata."""

# --- value classes: immutable records returned by the calls above ------------------------------------------

@final
class PartitionInfo:
    @property
    def name(self) -> str: ...
    @property
    def id(self) -> int: ...
    @property
    def sectors(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def compressed_size(self) -> int: ...
    @property
    def partition_type(self) -> _PartitionType:
        """"Hfs", "Hfsx", "Apfs" or "Other"."""

@final
class DirEntry:
    @property
    def name(self) -> str: ...
    @property
    def kind(self) -> _FsEntryKind:
        """"file", "directory" or "symlink"."""

    @property
    def size(self) -> int: ...

@final
class FileStat:
    @property
    def fs_type(self) -> _FsType:
        """"hfsplus" or "apfs"."""

    @property
    def id(self) -> int: ...
    @property
    def kind(self) -> _FsEntryKind:
        """"file", "directory" or "symlink"."""

    @property
    def size(self) -> int: ...
    @property
    def uid(self) -> int: ...
    @property
    def gid(self) -> int: ...
    @property
    def mode(self) -> int: ...
    @property
    def create_time(self) -> int:
        """As stored: HFS+ seconds, APFS nanoseconds."""

    @property
    def modify_time(self) -> int:
        """As stored: HFS+ seconds, APFS nanoseconds."""

    @property
    def nlink(self) -> int | None: ...
    @property
    def data_fork_extents(self) -> int | None: ...
    @property
    def resource_fork_size(self) -> int | None: ...

@final
class VolumeInfo:
    @property
    def fs_type(self) -> _FsType:
        """"hfsplus" or "apfs"."""

    @property
    def block_size(self) -> int: ...
    @property
    def file_count(self) -> int: ...
    @property
    def directory_count(self) -> int: ...
    @property
    def name(self) -> str | None: ...
    @property
    def symlink_count(self) -> int | None: ...
    @property
    def total_blocks(self) -> int | None: ...
    @property
    def free_blocks(self) -> int | None: ...
    @property
    def version(self) -> int | None: ...
    @property
    def is_hfsx(self) -> bool | None: ...

@final
class WalkEntry:
    @property
    def path(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def kind(self) -> _FsEntryKind:
        """"file", "directory" or "symlink"."""

    @property
    def size(self) -> int: ...

@final
class FileEntry:
    @property
    def path(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def mode(self) -> int: ...
    @property
    def mtime(self) -> int: ...
    @property
    def uid(self) -> int: ...
    @property
    def gid(self) -> int: ...
    @property
    def is_dir(self) -> bool: ...
    @property
    def is_symlink(self) -> bool: ...
    @property
    def link_target(self) -> str | None: ...

@final
class CompressionInfo:
    @property
    def zero_fill_blocks(self) -> int: ...
    @property
    def raw_blocks(self) -> int: ...
    @property
    def zlib_blocks(self) -> int: ...
    @property
    def bzip2_blocks(self) -> int: ...
    @property
    def lzfse_blocks(self) -> int: ...
    @property
    def xz_blocks(self) -> int: ...
    @property
    def adc_blocks(self) -> int: ...

@final
class DmgStats:
    @property
    def version(self) -> int: ...
    @property
    def sector_count(self) -> int: ...
    @property
    def partition_count(self) -> int: ...
    @property
    def total_uncompressed(self) -> int: ...
    @property
    def total_compressed(self) -> int: ...
    @property
    def data_fork_length(self) -> int: ...
    @property
    def compression_ratio(self) -> float: ...
    @property
    def space_savings(self) -> float: ...

@final
class XarFile:
    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def path(self) -> str: ...
    @property
    def file_type(self) -> _XarFileType:
        """"file" (hard links included), "directory", "symlink" or "special" (FIFOs, devices, sockets)."""

    @property
    def size(self) -> int | None: ...
    @property
    def compressed_size(self) -> int | None: ...

@final
class ChunkInfo:
    @property
    def index(self) -> int: ...
    @property
    def offset(self) -> int: ...
    @property
    def compressed_size(self) -> int: ...
    @property
    def uncompressed_size(self) -> int: ...
    @property
    def is_compressed(self) -> bool: ...
    @property
    def compression_ratio(self) -> float: ...

@final
class ArchiveStats:
    @property
    def chunk_count(self) -> int: ...
    @property
    def compressed_size(self) -> int: ...
    @property
    def uncompressed_size(self) -> int: ...
    @property
    def file_count(self) -> int: ...
    @property
    def directory_count(self) -> int: ...
    @property
    def total_file_size(self) -> int: ...
    @property
    def compression_ratio(self) -> float: ...
    @property
    def space_savings(self) -> float: ...

@final
class ExtractStats:
    """Statistics returned after extraction."""

    @property
    def files(self) -> int: ...
    @property
    def dirs(self) -> int: ...
    @property
    def symlinks_skipped(self) -> int: ...
    @property
    def bytes(self) -> int: ...

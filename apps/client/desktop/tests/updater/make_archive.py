#!/usr/bin/python3
# Writes a tar archive (gzip-compressed when the name ends in ".gz") of the
# entries given as arguments, exactly as named, for the updater's tests:
#   file:NAME:CONTENT[:MODE]  dir:NAME  symlink:NAME:TARGET
#   hardlink:NAME:TARGET      fifo:NAME
import io
import sys
import tarfile

out = sys.argv[1]
with tarfile.open(out, "w:gz" if out.endswith(".gz") else "w", format=tarfile.GNU_FORMAT) as tar:
    for spec in sys.argv[2:]:
        kind, rest = spec.split(":", 1)
        info = tarfile.TarInfo()
        if kind == "file":
            parts = rest.split(":")
            info.name = parts[0]
            data = parts[1].encode()
            info.size = len(data)
            info.mode = int(parts[2], 8) if len(parts) > 2 else 0o644
            tar.addfile(info, io.BytesIO(data))
            continue
        if kind == "dir":
            info.name, info.type, info.mode = rest, tarfile.DIRTYPE, 0o755
        elif kind == "symlink":
            info.name, info.linkname = rest.split(":", 1)
            info.type = tarfile.SYMTYPE
        elif kind == "hardlink":
            info.name, info.linkname = rest.split(":", 1)
            info.type = tarfile.LNKTYPE
        elif kind == "fifo":
            info.name, info.type = rest, tarfile.FIFOTYPE
        tar.addfile(info)

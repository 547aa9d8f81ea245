"""Reads what the macOS loader reads of a Mach-O executable: its slices, the
load commands, the symbols bound from each library, and the code signature,
whose page hashes it recomputes. Used by scripts/check-macos; reads files
only, so it runs anywhere.
"""

import hashlib
import struct

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64"}

LC_SYMTAB = 0x2
LC_LOAD_DYLIB = 0xC
LC_CODE_SIGNATURE = 0x1D
LC_LAZY_LOAD_DYLIB = 0x20
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_RPATH = 0x8000001C
LC_REEXPORT_DYLIB = 0x8000001F
LC_DYLD_INFO_ONLY = 0x80000022
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_DYLD_CHAINED_FIXUPS = 0x80000034
LC_DYLD_INFO = 0x22
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
                  LC_LOAD_UPWARD_DYLIB}
PLATFORM_MACOS = 1

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
HASHES = {1: ("sha1", 20), 2: ("sha256", 32)}


class MachOError(Exception):
    pass


def version_text(packed):
    """xxxx.yy.zz nibbles, as the loader encodes versions."""
    return f"{packed >> 16}.{(packed >> 8) & 0xFF}.{packed & 0xFF}"


def slices(data):
    """(arch name, bytes of the slice) for a thin or a universal file."""
    if len(data) < 32:
        raise MachOError(f"{len(data)} bytes: no Mach-O file")
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic == FAT_MAGIC:
        (count,) = struct.unpack_from(">I", data, 4)
        out = []
        for i in range(count):
            cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            out.append((CPU_NAMES.get(cpu & 0xFFFFFFFF, hex(cpu)), data[offset:offset + size]))
        return out
    (magic, cpu) = struct.unpack_from("<Ii", data, 0)
    if magic != MH_MAGIC_64:
        raise MachOError("not a 64-bit Mach-O file")
    return [(CPU_NAMES.get(cpu & 0xFFFFFFFF, hex(cpu)), data)]


def leb128(data, pos, signed=False):
    """The LEB128 number at pos, and the position after it."""
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            if signed and byte & 0x40:
                value -= 1 << shift
            return value, pos


def uleb(data, pos):
    return leb128(data, pos)


def sleb(data, pos):
    return leb128(data, pos, signed=True)


def binds(data, offset, size):
    """(library ordinal, symbol) of every bind in one dyld bind stream."""
    out, pos, end = set(), offset, offset + size
    ordinal, symbol = 0, None
    while pos < end:
        byte = data[pos]
        pos += 1
        op, imm = byte & 0xF0, byte & 0x0F
        if op == 0x00:  # done (the lazy stream has one after each entry)
            continue
        if op == 0x10:
            ordinal = imm
        elif op == 0x20:
            ordinal, pos = uleb(data, pos)
        elif op == 0x30:  # special: 0 self, -1 main executable, -2 flat lookup
            ordinal = imm - 16 if imm else 0
        elif op == 0x40:
            stop = data.index(b"\0", pos)
            symbol, pos = data[pos:stop].decode(), stop + 1
        elif op == 0x50:
            pass
        elif op == 0x60:
            _, pos = sleb(data, pos)
        elif op in (0x70, 0x80):
            _, pos = uleb(data, pos)
        elif op in (0x90, 0xB0):
            out.add((ordinal, symbol))
        elif op == 0xA0:
            _, pos = uleb(data, pos)
            out.add((ordinal, symbol))
        elif op == 0xC0:
            _, pos = uleb(data, pos)
            _, pos = uleb(data, pos)
            out.add((ordinal, symbol))
        elif op == 0xD0:
            if imm == 0:
                _, pos = uleb(data, pos)
        else:
            raise MachOError(f"unknown bind opcode {byte:#x}")
    return out


def chained_imports(data, offset):
    """(library ordinal, symbol) of every import of a chained-fixups table."""
    _, _, _, imports_offset, symbols_offset, count, fmt, _ = struct.unpack_from("<8I", data, offset)
    out = set()
    for i in range(count):
        if fmt == 1:
            (raw,) = struct.unpack_from("<I", data, offset + imports_offset + 4 * i)
            ordinal, name = raw & 0xFF, raw >> 9
            ordinal = ordinal - 256 if ordinal > 0xF0 else ordinal
        else:
            raise MachOError(f"chained import format {fmt} not read")
        stop = data.index(b"\0", offset + symbols_offset + name)
        out.add((ordinal, data[offset + symbols_offset + name:stop].decode()))
    return out


def signature(data, offset, size):
    """What the embedded signature says, with the page hashes checked."""
    magic, _, count = struct.unpack_from(">III", data, offset)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise MachOError("the code signature is no embedded signature")
    blobs = {}
    for i in range(count):
        kind, blob = struct.unpack_from(">II", data, offset + 12 + 8 * i)
        blobs[kind] = offset + blob
    if CSSLOT_CODEDIRECTORY not in blobs:
        raise MachOError("the code signature has no code directory")
    cd = blobs[CSSLOT_CODEDIRECTORY]
    (magic, _, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit,
     hash_size, hash_type, _, page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", data, cd)
    if magic != CSMAGIC_CODEDIRECTORY:
        raise MachOError("the code directory's magic is wrong")
    if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
        raise MachOError(f"hash type {hash_type} of size {hash_size} not known")
    page = 1 << page_log2
    bad = []
    for i in range(n_code):
        start = i * page
        want = data[cd + hash_offset + i * hash_size:cd + hash_offset + (i + 1) * hash_size]
        got = hashlib.new(HASHES[hash_type][0], data[start:min(start + page, code_limit)]).digest()
        if got != want:
            bad.append(i)
    stop = data.index(b"\0", cd + ident_offset)
    return {
        "version": version,
        "flags": flags,
        "identifier": data[cd + ident_offset:stop].decode(),
        "special_slots": n_special,
        "pages": n_code,
        "page_size": page,
        "code_limit": code_limit,
        "pages_covering": -(-code_limit // page),
        "hash": HASHES[hash_type][0],
        "bad_pages": bad,
    }


def load_commands(data):
    """(command, offset) of each load command of a thin slice."""
    _, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    out, pos = [], 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, pos)
        out.append((cmd, pos))
        pos += size
    return out


def read(data):
    """The load commands of one thin slice that the checks need."""
    magic, _, _, filetype, ncmds, _, flags, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != MH_MAGIC_64:
        raise MachOError("not a 64-bit Mach-O slice")
    info = {"filetype": filetype, "flags": flags, "dylibs": [], "weak_dylibs": [], "rpaths": [],
            "min_macos": None, "sdk": None, "platform": None, "imports": set(), "signature": None,
            "signature_range": None, "dylib_commands": []}
    pos = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, pos)
        if cmd in DYLIB_COMMANDS:
            (name_offset,) = struct.unpack_from("<I", data, pos + 8)
            stop = data.index(b"\0", pos + name_offset)
            name = data[pos + name_offset:stop].decode()
            info["dylibs"].append(name)
            info["dylib_commands"].append(cmd)
            if cmd == LC_LOAD_WEAK_DYLIB:
                info["weak_dylibs"].append(name)
        elif cmd == LC_RPATH:
            (path_offset,) = struct.unpack_from("<I", data, pos + 8)
            stop = data.index(b"\0", pos + path_offset)
            info["rpaths"].append(data[pos + path_offset:stop].decode())
        elif cmd == LC_BUILD_VERSION:
            platform, minos, sdk = struct.unpack_from("<III", data, pos + 8)
            info["platform"], info["min_macos"], info["sdk"] = platform, version_text(minos), version_text(sdk)
        elif cmd == LC_VERSION_MIN_MACOSX:
            minos, sdk = struct.unpack_from("<II", data, pos + 8)
            info["platform"], info["min_macos"], info["sdk"] = PLATFORM_MACOS, version_text(minos), version_text(sdk)
        elif cmd in (LC_DYLD_INFO_ONLY, LC_DYLD_INFO):
            fields = struct.unpack_from("<10I", data, pos + 8)
            # The binds and the lazy binds; weak binds go by name alone.
            for off, size_ in ((fields[2], fields[3]), (fields[6], fields[7])):
                if size_:
                    info["imports"] |= binds(data, off, size_)
        elif cmd == LC_DYLD_CHAINED_FIXUPS:
            off, _ = struct.unpack_from("<II", data, pos + 8)
            info["imports"] |= chained_imports(data, off)
        elif cmd == LC_CODE_SIGNATURE:
            off, size_ = struct.unpack_from("<II", data, pos + 8)
            info["signature_range"] = (off, size_)
            info["signature"] = signature(data, off, size_)
        pos += size
    return info

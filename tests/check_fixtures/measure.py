#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The checker's memory and time figures for docs/performance.md: peak ru_maxrss on
# crafted files that claim huge tables (sparse, so they cost no disk), on a
# folder of 200,000 files in JSON, and the time over /usr, warm and cold.
#   measure.py CHECKER [WORKDIR]   (cold figures need root to drop caches)
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

GiB = 1 << 30


def elf_header(big, machine, phoff, phnum, shoff=0, shnum=0, shstrndx=0):
    order = ">" if big else "<"
    ident = b"\x7fELF" + bytes([2, 2 if big else 1, 1]) + bytes(9)
    return ident + struct.pack(order + "HHIQQQIHHHHHH", 3, machine, 1, 0, phoff, shoff, 0, 64, 56, phnum, 64,
                               shnum, shstrndx)


def phdr(big, kind, offset, size, vaddr=None, flags=4):
    vaddr = offset if vaddr is None else vaddr
    return struct.pack((">" if big else "<") + "IIQQQQQQ", kind, flags, offset, vaddr, vaddr, size, size, 8)


def dyn(big, entries):
    return b"".join(struct.pack((">" if big else "<") + "qQ", tag, value) for tag, value in entries + [(0, 0)])


def sparse(path, size, pieces):
    with open(path, "wb") as out:
        out.truncate(size)
        for offset, data in pieces:
            out.seek(offset)
            out.write(data)


def crafted(folder):
    """Files whose tables claim about a gigabyte, or millions of entries."""
    files = {}
    DT_NEEDED, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_GNU_HASH = 1, 4, 5, 6, 10, 0x6FFFFEF5
    EM_S390, EM_X86_64 = 22, 62
    # Big-endian: section headers claim a 1 GiB symbol table, the hash table
    # 4 million symbols (96 MB, read and converted a window at a time).
    big = True
    name = os.path.join(folder, "big-endian-1GiB-dynsym")
    dynamic = dyn(big, [(DT_NEEDED, 1), (DT_HASH, 0x1000), (DT_SYMTAB, 0x2000), (DT_STRTAB, 0x100), (DT_STRSZ, 64)])
    symbols = 4_000_000
    shdrs = bytes(64) + struct.pack(">IIQQQQIIQQ", 0, 11, 2, 0x2000, 0x2000, GiB // 24 * 24, 0, 1, 8, 24)
    sparse(name, 0x2000 + GiB + 4096, [
        (0, elf_header(big, EM_S390, 64, 2, 0x2000 + GiB, 2)),
        (64, phdr(big, 1, 0, 0x2000 + GiB) + phdr(big, 2, 0x800, len(dynamic))),
        (0x100, b"\0libc.so.6\0open\0"), (0x800, dynamic),
        (0x1000, struct.pack(">QQ", 1, symbols)), (0x2000 + GiB, shdrs)])
    files["4 million big-endian symbols (section headers claim 1 GiB)"] = name
    # 20 million section headers (the count in section 0's size).
    name = os.path.join(folder, "20M-section-headers")
    count = 20_000_000
    sparse(name, 4096 + count * 64, [
        (0, elf_header(False, EM_X86_64, 64, 1, 4096, 0, 0)),
        (64, phdr(False, 1, 0, 4096)),
        (4096, struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, count, 0, 0, 0, 0))])
    files["20 million section headers"] = name
    # A GNU hash table of 2^28 buckets and a 1 GiB dynamic segment.
    name = os.path.join(folder, "huge-gnu-hash-and-dynamic")
    dynamic = dyn(False, [(DT_GNU_HASH, 0x1000), (DT_SYMTAB, 0x100), (DT_STRTAB, 0x100), (DT_STRSZ, GiB)])
    sparse(name, 2 * GiB + 8192, [
        (0, elf_header(False, EM_X86_64, 64, 2)),
        (64, phdr(False, 1, 0, 2 * GiB) + phdr(False, 2, 0x8000, GiB)),
        (0x8000, dynamic), (0x1000, struct.pack("<IIII", 1 << 28, 1, 1, 6))])
    files["2^28 hash buckets, 1 GiB dynamic segment"] = name
    # 65,535 program headers.
    name = os.path.join(folder, "65535-program-headers")
    sparse(name, 64 + 65535 * 56 + 4096, [(0, elf_header(False, EM_X86_64, 64, 65535)),
                                          (64, phdr(False, 1, 0, 4096))])
    files["65,535 program headers"] = name
    # 4096 needed libraries, their names overlapping in one string table of
    # 8 KiB: each name 4 KiB long.
    name = os.path.join(folder, "4096-needed-names-of-4KiB")
    dynamic = dyn(False, [(DT_NEEDED, i) for i in range(4096)] + [(DT_STRTAB, 0x20000), (DT_STRSZ, 8193)])
    sparse(name, 0x20000 + 8193, [
        (0, elf_header(False, EM_X86_64, 64, 2)),
        (64, phdr(False, 1, 0, 0x20000 + 8193) + phdr(False, 2, 0x1000, len(dynamic))),
        (0x1000, dynamic), (0x20000, b"n" * 8192)])
    files["4096 needed names of 4 KiB"] = name
    # Relocations that claim 16 GiB.
    name = os.path.join(folder, "16GiB-relocations")
    DT_RELA, DT_RELASZ = 7, 8
    dynamic = dyn(False, [(DT_SYMTAB, 0x100), (DT_STRTAB, 0x100), (DT_STRSZ, 1), (DT_RELA, 0x2000),
                          (DT_RELASZ, 16 * GiB), (DT_GNU_HASH, 0x1000)])
    sparse(name, 0x2000 + 16 * GiB, [
        (0, elf_header(False, EM_X86_64, 64, 2)),
        (64, phdr(False, 1, 0, 0x2000 + 16 * GiB) + phdr(False, 2, 0x800, len(dynamic))),
        (0x800, dynamic), (0x1000, struct.pack("<IIII", 1, 1, 1, 6))])
    files["16 GiB of relocations"] = name
    return files


def bombs(folder):
    """Files whose lookups or imports, not their tables, are many."""
    files = {}
    DT_NEEDED, DT_RPATH, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ = 1, 15, 4, 5, 6, 10
    EM_X86_64 = 62
    # 4096 needed libraries, and a DT_RPATH of 2000 folders that are not
    # there: eight million lookups.
    name = os.path.join(folder, "4096-needed-2000-rpath-folders")
    strings = b"\0" + b":".join(b"/n%d" % i for i in range(2000)) + b"\0"
    needed_at = len(strings)
    strings += b"".join(b"l%d\0" % i for i in range(4096))
    offsets, at = [], needed_at
    for i in range(4096):
        offsets.append(at)
        at += len(b"l%d\0" % i)
    dynamic = dyn(False, [(DT_NEEDED, o) for o in offsets] + [(DT_RPATH, 1), (DT_STRTAB, 0x20000),
                                                              (DT_STRSZ, len(strings))])
    size = 0x20000 + len(strings)
    sparse(name, size, [(0, elf_header(False, EM_X86_64, 64, 2)),
                        (64, phdr(False, 1, 0, size) + phdr(False, 2, 0x1000, len(dynamic))),
                        (0x1000, dynamic), (0x20000, strings)])
    files["4096 needed x 2000 DT_RPATH folders"] = name
    # 4,194,302 imports, all of open.
    name = os.path.join(folder, "4M-imports-of-open")
    count = 4_194_302
    symbol = struct.pack("<IBBHQQ", 1, 0x12, 0, 0, 0, 0)
    hash_table = struct.pack("<II", 1, count + 1)
    symbols_at = 0x2000
    size = symbols_at + (count + 1) * 24
    dynamic = dyn(False, [(DT_HASH, 0x1800), (DT_SYMTAB, symbols_at), (DT_STRTAB, 0x1900), (DT_STRSZ, 6)])
    with open(name, "wb") as out:
        out.truncate(size)
        out.write(elf_header(False, EM_X86_64, 64, 2))
        out.write(phdr(False, 1, 0, size) + phdr(False, 2, 0x1000, len(dynamic)))
        for offset, data in ((0x1000, dynamic), (0x1800, hash_table), (0x1900, b"\0open\0")):
            out.seek(offset)
            out.write(data)
        out.seek(symbols_at + 24)
        out.write(symbol * count)
    files["4,194,302 imports of open"] = name
    return files


def small_program():
    """The smallest dynamically linked program that imports open."""
    DT_NEEDED, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ = 1, 4, 5, 6, 10
    strings = b"\0libc.so.6\0open\0/lib64/ld-linux-x86-64.so.2\0"
    dynamic = dyn(False, [(DT_NEEDED, 1), (DT_HASH, 0x300), (DT_SYMTAB, 0x340), (DT_STRTAB, 0x200),
                          (DT_STRSZ, len(strings))])
    image = bytearray(0x400)
    image[0:64] = elf_header(False, 62, 64, 3)
    image[64:64 + 3 * 56] = (phdr(False, 1, 0, 0x400) + phdr(False, 2, 0x100, len(dynamic)) +
                             phdr(False, 3, 0x200 + 16, 28))
    image[0x100:0x100 + len(dynamic)] = dynamic
    image[0x200:0x200 + len(strings)] = strings
    image[0x300:0x318] = struct.pack("<IIIIII", 1, 2, 0, 0, 0, 0)
    image[0x358:0x358 + 24] = struct.pack("<IBBHQQ", 11, 0x12, 0, 0, 0, 0)
    return bytes(image)


def measure(command, stdout=subprocess.DEVNULL):
    """Wall seconds and peak resident kilobytes of one run of `command`."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execvp(command[0], command)
    _, status, usage = os.wait4(pid, 0)
    return time.monotonic() - start, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def drop_caches():
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as caches:
            caches.write("3\n")
        return True
    except OSError:
        return False


def main():
    checker = sys.argv[1]
    work = tempfile.mkdtemp(dir=sys.argv[2] if len(sys.argv) > 2 else None, prefix="check-figures-")
    try:
        for what, path in {**crafted(work), **bombs(work)}.items():
            seconds, kb, code = measure([checker, path])
            print(f"{what}: {kb / 1024:.1f} MB, {seconds:.2f} s, exit {code}")
        many = os.path.join(work, "many")
        os.mkdir(many)
        program = small_program()
        for i in range(200_000):
            with open(os.path.join(many, f"file-{i:06d}"), "wb") as f:
                f.write(program)
        seconds, kb, code = measure([checker, "--format", "json", many])
        print(f"JSON over 200,000 small programs: {kb / 1024:.1f} MB, {seconds:.2f} s, exit {code}")
        for form in (["--library", "wide"], ["--library", "wide", "--format", "json"]):
            measure([checker] + form + ["/usr"])
            seconds, kb, code = measure([checker] + form + ["/usr"])
            print(f"/usr warm {' '.join(form)}: {kb / 1024:.1f} MB, {seconds:.2f} s, exit {code}")
        if drop_caches():
            seconds, kb, code = measure([checker, "--library", "wide", "/usr"])
            print(f"/usr cold --library wide: {kb / 1024:.1f} MB, {seconds:.2f} s")
            drop_caches()
            seconds, _, _ = measure(["sh", "-c", "find /usr -type f -exec head -qc4 {} + >/dev/null"])
            print(f"/usr cold find -exec head -qc4: {seconds:.2f} s")
        else:
            print("cold figures need root (cannot drop the page cache)")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

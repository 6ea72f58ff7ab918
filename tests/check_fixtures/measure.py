#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The checker's memory and time figures for docs/performance.md: peak
# ru_maxrss on crafted files that claim huge tables (sparse, so they cost no
# disk), on inputs whose lookups, names or lists are many or long, on a
# folder of 200,000 files in JSON, and the time over /usr, warm and cold.
#   measure.py CHECKER [WORKDIR]            (cold figures need root to drop caches)
#   measure.py --hostile CHECKER [WORKDIR]  (the many-or-long inputs alone)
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


def library(needed=(), soname=None, rpath=None, runpath=None, imports=(), interpreter=False):
    """A small x86-64 ELF file: the names it needs, its soname and search
    paths, and undefined symbols, in one loadable segment."""
    DT_NEEDED, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_SONAME, DT_RPATH, DT_RUNPATH = 1, 4, 5, 6, 10, 14, 15, 29
    strings = bytearray(b"\0")

    def add(text):
        at = len(strings)
        strings.extend(text + b"\0")
        return at

    interp = add(b"/lib64/ld-linux-x86-64.so.2") if interpreter else None
    entries = [(DT_NEEDED, add(name)) for name in needed]
    for tag, value in ((DT_SONAME, soname), (DT_RPATH, rpath), (DT_RUNPATH, runpath)):
        if value is not None:
            entries.append((tag, add(value)))
    symbol_names = [add(name) for name in imports]
    count = 1 + len(symbol_names)
    headers = 3 if interpreter else 2
    strings_at = 64 + headers * 56
    hash_at = (strings_at + len(strings) + 7) // 8 * 8
    symbols_at = hash_at + 4 * (3 + count)
    entries += [(DT_HASH, hash_at), (DT_SYMTAB, symbols_at), (DT_STRTAB, strings_at), (DT_STRSZ, len(strings))]
    dynamic_at = symbols_at + 24 * count
    dynamic = dyn(False, entries)
    size = dynamic_at + len(dynamic)
    image = bytearray(elf_header(False, 62, 64, headers))
    image += phdr(False, 1, 0, size) + phdr(False, 2, dynamic_at, len(dynamic))
    if interpreter:
        image += phdr(False, 3, strings_at + interp, 28)
    image += strings
    image += bytes(hash_at - len(image))
    image += struct.pack("<II", 1, count) + bytes(4 * (1 + count))
    image += bytes(24) + b"".join(struct.pack("<IBBHQQ", at, 0x12, 0, 0, 0, 0) for at in symbol_names)
    image += dynamic
    return bytes(image)


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def hostile(folder):
    """Inputs whose lookups, names, folders or lists are many or long: each
    a command line, and the folder it runs in."""
    runs = {}
    needed = [b"libn%d.so" % i for i in range(4096)]
    # (a) DT_RPATH of $ORIGIN 585 times, 4,096 needed names, in a folder
    # whose path is 200 characters long.
    deep = folder
    while len(deep) < 200:
        deep = os.path.join(deep, "d" * min(50, 199 - len(deep)))
    os.makedirs(deep)
    name = os.path.join(deep, "origin-rpath")
    write(name, library(needed, rpath=b":".join([b"$ORIGIN"] * 585), interpreter=True))
    runs["(a) DT_RPATH $ORIGIN x585, 4,096 needed, 200-char folder"] = ([name], folder)
    # (b) 1,000 libraries with a soname and 4,096 needed names each.
    many = os.path.join(folder, "sonames")
    os.mkdir(many)
    for i in range(1000):
        write(os.path.join(many, "lib%04d.so" % i), library(needed, soname=b"lib%04d.so" % i))
    runs["(b) 1,000 libraries with soname and 4,096 needed each"] = ([many], folder)
    # (c) 200,000 empty files with 255-byte names in one folder.
    names = os.path.join(folder, "long-names")
    os.mkdir(names)
    for i in range(200_000):
        open(os.path.join(names, "x" * 249 + "%06d" % i), "wb").close()
    runs["(c) 200,000 empty files with 255-byte names"] = ([names], folder)
    # (d) Lists: a 200 MB line; 200 MB of NUL bytes read by lines; a line
    # with a NUL byte inside.
    long_line = os.path.join(folder, "list-long-line")
    with open(long_line, "wb") as out:
        chunk = b"a" * (1 << 20)
        for _ in range(200):
            out.write(chunk)
        out.write(b"\n")
    runs["(d) --files-from with a 200 MB line"] = (["--files-from", long_line], folder)
    nuls = os.path.join(folder, "list-nuls")
    sparse(nuls, 200 << 20, [])
    runs["(d) --files-from with 200 MB of NULs, without -0"] = (["--files-from", nuls], folder)
    write(os.path.join(folder, "ok"), library((), imports=[b"open"], interpreter=True))
    inner = os.path.join(folder, "list-inner-nul")
    write(inner, b"ok\0junk\n")
    runs["(d) --files-from with the line ok\\0junk"] = (["--files-from", inner], folder)
    # (e) 4,096 needed names and 600 DT_RPATH folders that exist (relative
    # ones, from the folder the command runs in).
    folders = os.path.join(folder, "rpath-folders")
    os.mkdir(folders)
    for i in range(600):
        os.mkdir(os.path.join(folders, str(i)))
    name = os.path.join(folders, "program")
    write(name, library(needed, rpath=b":".join(b"%d" % i for i in range(600)), interpreter=True))
    runs["(e) 4,096 needed names, 600 existing DT_RPATH folders"] = ([name], folders)
    # (f) A chain of 3,000 libraries, each needing the next through
    # $ORIGIN: one file, then the whole folder walked.
    chain = os.path.join(folder, "chain")
    os.mkdir(chain)
    for i in range(3000):
        write(os.path.join(chain, "lib%04d.so" % i),
              library([b"lib%04d.so" % (i + 1)] if i + 1 < 3000 else [], soname=b"lib%04d.so" % i,
                      rpath=b"$ORIGIN"))
    runs["(f) 3,000-library $ORIGIN chain, one file"] = ([os.path.join(chain, "lib0000.so")], folder)
    runs["(f) 3,000-library $ORIGIN chain, the folder walked"] = ([chain], folder)
    return runs


def measure_hostile(checker, work):
    for what, (args, cwd) in hostile(work).items():
        seconds, kb, code, err = measure_in([checker] + args, cwd)
        print(f"{what}: {kb / 1024:.1f} MB, {seconds:.2f} s, exit {code}; stderr {len(err)} bytes: "
              f"{err[:160]!r}", flush=True)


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


def measure_in(command, cwd):
    """As measure, in folder `cwd`, with the first bytes of standard error."""
    start = time.monotonic()
    err = tempfile.TemporaryFile()
    pid = os.fork()
    if pid == 0:
        os.chdir(cwd)
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(err.fileno(), 2)
        os.execvp(command[0], command)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    err.seek(0)
    return seconds, usage.ru_maxrss, os.waitstatus_to_exitcode(status), err.read(1 << 16)


def drop_caches():
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as caches:
            caches.write("3\n")
        return True
    except OSError:
        return False


def main():
    args = sys.argv[1:]
    only_hostile = args[:1] == ["--hostile"]
    args = args[1:] if only_hostile else args
    checker = os.path.abspath(args[0])
    work = tempfile.mkdtemp(dir=args[1] if len(args) > 1 else None, prefix="check-figures-")
    try:
        measure_hostile(checker, work)
        if only_hostile:
            return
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

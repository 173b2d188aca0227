#!/usr/bin/env python3
"""Maps the instructions that ran in the real images to source lines and functions.

Reads the coverage records that the emulator writes (BOARDSIM_COVERAGE=<folder>: one bit per
byte of each image, set where an instruction started), merges them per image, and maps each
image's executed offsets through the line table and the function ranges of its debug copy
(<image folder>/debug/<image>, read with llvm-dwarfdump). Writes one lcov trace file per image
(<output>/<image stem>.info) and prints the line and function totals of each.

    image-coverage.py --output DIR RECORD.cov...
"""
import argparse
import os
import re
import struct
import subprocess
import sys
from collections import defaultdict


def read_records(paths):
    """Image path -> (size, bitmap as a bytearray), OR-ed over every record."""
    images = {}
    for path in paths:
        with open(path) as record:
            lines = record.read().split("\n")
        for i in range(0, len(lines) - 2, 3):
            if not lines[i].startswith("image "):
                continue
            image = lines[i][len("image "):]
            size = int(lines[i + 1].split()[1])
            bits = bytearray.fromhex(lines[i + 2][len("bits "):])
            old_size, old_bits = images.get(image, (0, bytearray()))
            if len(old_bits) < len(bits):
                old_bits.extend(bytes(len(bits) - len(old_bits)))
            for k, byte in enumerate(bits):
                old_bits[k] |= byte
            images[image] = (max(size, old_size), old_bits)
    return images


def code_sections(path):
    """Image base and the executable sections: name -> (address, size)."""
    with open(path, "rb") as f:
        data = f.read(0x1000)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    base = struct.unpack_from("<Q" if magic == 0x20B else "<I", data, pe + 24 + (24 if magic == 0x20B else 28))[0]
    sections = {}
    for i in range(count):
        at = pe + 24 + optional + 40 * i
        name = data[at:at + 8].rstrip(b"\0").decode()
        size, rva = struct.unpack_from("<II", data, at + 8)
        if struct.unpack_from("<I", data, at + 36)[0] & 0x20000000:
            sections[name] = (base + rva, size)
    return base, sections


def dwarfdump(what, path):
    return subprocess.run(["llvm-dwarfdump", what, path], check=True, capture_output=True, text=True).stdout


ROW = re.compile(r"^0x([0-9a-f]+)\s+(\d+)\s+\d+\s+(\d+)\s+\d+\s+\d+\s*(.*)$")


def line_rows(path):
    """The line table as (address, file, line, end_sequence) rows, in order."""
    rows, dirs, files = [], {}, {}
    for text in dwarfdump("--debug-line", path).splitlines():
        if text.startswith("debug_line["):
            dirs, files = {}, {}
            continue
        m = re.match(r'^include_directories\[\s*(\d+)\] = "(.*)"$', text)
        if m:
            dirs[int(m.group(1))] = m.group(2)
            continue
        m = re.match(r'^file_names\[\s*(\d+)\]:$', text)
        if m:
            current = int(m.group(1))
            continue
        m = re.match(r'^\s+name: "(.*)"$', text)
        if m:
            files[current] = [m.group(1), 0]
            continue
        m = re.match(r'^\s+dir_index: (\d+)$', text)
        if m:
            files[current][1] = int(m.group(1))
            continue
        m = ROW.match(text)
        if m:
            name, dir_index = files[int(m.group(3))]
            full = os.path.normpath(os.path.join(dirs.get(dir_index, ""), name))
            rows.append((int(m.group(1), 16), full, int(m.group(2)), "end_sequence" in m.group(4)))
    return rows


def functions(path):
    """(name, low_pc, high_pc) of every function that has code of its own."""
    found, current = [], None
    for text in dwarfdump("--debug-info", path).splitlines():
        if re.match(r"^0x[0-9a-f]+:\s+DW_TAG_", text):
            if current and "low" in current and "name" in current:
                found.append((current["name"], current["low"], current["high"]))
            current = {} if "DW_TAG_subprogram" in text else None
            continue
        if current is None:
            continue
        m = re.search(r"DW_AT_low_pc\s+\(0x([0-9a-f]+)\)", text)
        if m:
            current["low"] = int(m.group(1), 16)
        m = re.search(r"DW_AT_high_pc\s+\(0x([0-9a-f]+)\)", text)
        if m:
            current["high"] = int(m.group(1), 16)
        m = re.search(r'DW_AT_(?:name|abstract_origin|specification)\s+\(.*"([^"]+)"\)', text)
        if m and "name" not in current:
            current["name"] = m.group(1)
    if current and "low" in current and "name" in current:
        found.append((current["name"], current["low"], current["high"]))
    return found


def executed(bits, start, end):
    for offset in range(max(start, 0), min(end, len(bits) * 8)):
        if bits[offset // 8] >> (offset % 8) & 1:
            return True
    return False


def trace_for(image, bits):
    debug = os.path.join(os.path.dirname(image), "debug", os.path.basename(image))
    if not os.path.exists(debug):
        return None  # an image that tests made or copied, not one the build produced
    # The copy holds the image's code at the same offsets in the same sections, which may lie
    # elsewhere in it: an address of the copy is moved to the image's offset section by section.
    base, shipped = code_sections(image)
    _, copied = code_sections(debug)
    ranges = [(start, start + size, shipped[name][0] - base - start)
              for name, (start, size) in copied.items() if name in shipped]

    def offset(address):
        for start, end, shift in ranges:
            if start <= address < end:
                return address + shift
        return None  # code the linker dropped: its DWARF stays behind at no address

    lines = defaultdict(dict)  # file -> line -> hit
    rows = line_rows(debug)
    for (address, file, line, end), following in zip(rows, rows[1:] + [None]):
        # A row that covers no bytes (a line that shares its address with the next) is no code.
        if end or line == 0 or following is None or following[0] == address or offset(address) is None:
            continue
        hit = executed(bits, offset(address), offset(address) + following[0] - address)
        lines[file][line] = lines[file].get(line, False) or hit
    where = {}
    for address, file, line, end in rows:
        if not end and line != 0:
            where.setdefault(address, (file, line))
    funcs = defaultdict(list)  # file -> [(line, name, hit)]
    for name, low, high in functions(debug):
        if low in where and offset(low) is not None:
            file, line = where[low]
            funcs[file].append((line, name, executed(bits, offset(low), offset(low) + 1)))
    return lines, funcs


def write_info(path, module, lines, funcs):
    totals = [0, 0, 0, 0]  # lines found, hit; functions found, hit
    with open(path, "w") as out:
        out.write(f"TN:{module}\n")
        for file in sorted(set(lines) | set(funcs)):
            out.write(f"SF:{file}\n")
            fs = sorted(set(funcs.get(file, [])))
            for line, name, _ in fs:
                out.write(f"FN:{line},{name}\n")
            for line, name, hit in fs:
                out.write(f"FNDA:{int(hit)},{name}\n")
            out.write(f"FNF:{len(fs)}\nFNH:{sum(1 for f in fs if f[2])}\n")
            for line, hit in sorted(lines.get(file, {}).items()):
                out.write(f"DA:{line},{int(hit)}\n")
            found = len(lines.get(file, {}))
            hit = sum(lines.get(file, {}).values())
            out.write(f"LF:{found}\nLH:{hit}\nend_of_record\n")
            totals[0] += found
            totals[1] += hit
            totals[2] += len(fs)
            totals[3] += sum(1 for f in fs if f[2])
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", required=True, help="folder for the lcov trace files")
    parser.add_argument("records", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)
    images = read_records(args.records)
    if not images:
        sys.exit("image-coverage: the records name no image")
    for image in sorted(images):
        module = os.path.splitext(os.path.basename(image))[0]
        traced = trace_for(image, images[image][1])
        if traced is None:
            print(f"{image}: left out, no debug copy beside it", file=sys.stderr)
            continue
        lines, funcs = traced
        lf, lh, ff, fh = write_info(os.path.join(args.output, module + ".info"), module, lines, funcs)
        print(f"{module}: lines {lh}/{lf} ({100.0 * lh / max(lf, 1):.1f}%), "
              f"functions {fh}/{ff} ({100.0 * fh / max(ff, 1):.1f}%)")


if __name__ == "__main__":
    main()

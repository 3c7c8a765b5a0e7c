#!/usr/bin/python3
"""Writes the seed inputs of a fuzz target into a folder.

    make_seeds.py <target> <folder> [<fixture modules folder>]

<target> is the fuzz target's name without "_fuzz" (ipc, lm_packet, romfs,
json, sarc, audren_update, shader_warmup, module, translator, ssl_rewrite,
astc_decoder, bc_decoder, http_wire, exec_walk, setup_log).
Every seed is built from named fields so it is a well-formed input that
reaches deep into the parser; the fuzzer mutates from there. The module target's seeds are the fixture
modules the test build makes (its exefs/ and plain/ folders), one pair per
folder; without the folder it gets none. Any other target gets an empty
folder.
"""
import os
import struct
import sys

# ---------------------------------------------------------------- IPC messages
# The ipc target reads a mode byte (bits 0-1: the message sits 4*n bytes past
# a 16-byte boundary; bit 2: domain session; bits 4-7: buffer index) and then
# the 0x100-byte message.

IPC_TYPE_CLOSE = 2
IPC_TYPE_REQUEST = 4
IPC_TYPE_CONTROL = 5
SFCI = 0x49434653
DOMAIN_SEND = 1
DOMAIN_CLOSE = 2
GUEST = 0x7000000000  # start of the guest range: buffer addresses lie above it


def ipc_mode(shift_words=0, domain=False, buffer_index=0):
    return bytes([(shift_words & 3) | (4 if domain else 0) | (buffer_index << 4)])


def ipc_word0(msg_type, nx=0, na=0, nb=0):
    return struct.pack('<I', msg_type | nx << 16 | na << 20 | nb << 24)


def ipc_word1(raw_words, c_mode=0, handles=False):
    return struct.pack('<I', raw_words | c_mode << 10 | (1 << 31 if handles else 0))


def ipc_handles(pid=None, copies=(), moves=()):
    desc = (1 if pid is not None else 0) | len(copies) << 1 | len(moves) << 5
    out = struct.pack('<I', desc)
    if pid is not None:
        out += struct.pack('<Q', pid)
    return out + b''.join(struct.pack('<I', h) for h in list(copies) + list(moves))


def ipc_x(address, size, counter=0):
    lo = (counter & 0x3F) | ((address >> 36) & 7) << 6 | ((address >> 32) & 15) << 12 | size << 16
    return struct.pack('<II', lo, address & 0xFFFFFFFF)


def ipc_ab(address, size, flags=0):
    w2 = flags | ((address >> 36) & 7) << 2 | ((size >> 32) & 15) << 24 | ((address >> 32) & 15) << 28
    return struct.pack('<III', size & 0xFFFFFFFF, address & 0xFFFFFFFF, w2)


def ipc_c(address, size):
    return struct.pack('<II', address & 0xFFFFFFFF, (address >> 32) & 0xFFFF | size << 16)


def ipc_command(command, data=b''):
    return struct.pack('<IIQ', SFCI, 0, command) + data


def ipc_domain_header(command, object_id, data_size, in_objects=0):
    return struct.pack('<BBHI8x', command, in_objects, data_size, object_id)


def ipc_message(mode, msg_type, payload, handles=b'', x=(), a=(), b=(), c=(), c_mode=0):
    """A request laid out as the parser reads it with the message 16-aligned:
    header words, handle descriptor, X/A/B descriptors, padding up to the next
    16 bytes, the payload (raw data), then the C descriptors. The raw size
    counts the payload plus the 16 bytes of alignment allowance."""
    head_len = 8 + len(handles) + 8 * len(x) + 12 * (len(a) + len(b))
    raw_words = (16 + len(payload) + 3) // 4
    body = (ipc_word0(msg_type, len(x), len(a), len(b)) + ipc_word1(raw_words, c_mode, bool(handles)) +
            handles + b''.join(x) + b''.join(a) + b''.join(b))
    assert len(body) == head_len
    shift = 4 * (mode[0] & 3)
    pad = (-(head_len + shift)) % 16
    raw = b'\0' * pad + payload
    raw += b'\0' * (4 * raw_words - len(raw))
    msg = body + raw + b''.join(c)
    assert len(msg) <= 0x100
    return mode + msg


def ipc_seeds():
    name = b'lm\0\0\0\0\0\0'
    data8 = struct.pack('<Q', 0x1122334455667788)
    return {
        # sm's GetService on a plain session.
        'plain': ipc_message(ipc_mode(), IPC_TYPE_REQUEST, ipc_command(1, name)),
        # The same with the message 12 bytes past a 16-byte boundary.
        'plain_shifted': ipc_message(ipc_mode(shift_words=3), IPC_TYPE_REQUEST, ipc_command(1, name)),
        # Every part: pid, copy and move handles, one X, A and B buffer, one C buffer.
        'descriptors': ipc_message(
            ipc_mode(buffer_index=0), IPC_TYPE_REQUEST, ipc_command(9, data8),
            handles=ipc_handles(pid=0x81, copies=(0x101,), moves=(0x102,)),
            x=(ipc_x(GUEST + 0x1000, 0x20),), a=(ipc_ab(GUEST + 0x2000, 0x1C),),
            b=(ipc_ab(GUEST + 0x3000, 0x40, flags=1),), c=(ipc_c(GUEST + 0x4000, 0x70),), c_mode=2),
        # Two C buffers (mode 4) and two X buffers, asked for buffer 1.
        'c_list': ipc_message(
            ipc_mode(buffer_index=1), IPC_TYPE_REQUEST, ipc_command(2),
            x=(ipc_x(GUEST + 0x100, 8), ipc_x(GUEST + 0x200, 0)),
            c=(ipc_c(GUEST + 0x5000, 0x10), ipc_c(GUEST + 0x6000, 0x20)), c_mode=4),
        # A domain request to object 7 with one input object id after the data.
        'domain': ipc_message(
            ipc_mode(domain=True), IPC_TYPE_REQUEST,
            ipc_domain_header(DOMAIN_SEND, 7, 16 + 8, in_objects=1) + ipc_command(5, data8) +
            struct.pack('<I', 2)),
        # A domain message closing object 3.
        'domain_close': ipc_message(ipc_mode(domain=True), IPC_TYPE_REQUEST,
                                    ipc_domain_header(DOMAIN_CLOSE, 3, 0)),
        # A control message (the pointer buffer size query) and a session close.
        'control': ipc_message(ipc_mode(domain=True), IPC_TYPE_CONTROL, ipc_command(3)),
        'close': ipc_message(ipc_mode(), IPC_TYPE_CLOSE, b''),
    }


# ----------------------------------------------------------- lm log packets
# A 24-byte header the walk skips, then chunks: type byte, length byte, data.
# Types 2 and 4-7 are text.

LM_HEADER = bytes(range(0xE0, 0xE0 + 24))


def lm_chunk(chunk_type, data):
    return bytes([chunk_type, len(data)]) + data


def lm_seeds():
    return {
        'two_chunks': LM_HEADER + lm_chunk(2, b'abc') + lm_chunk(4, b'def'),
        # The second chunk claims 10 bytes but only 4 follow.
        'past_end': LM_HEADER + lm_chunk(2, b'kept') + bytes([4, 10]) + b'lost',
        # Six 200-byte chunks fill the 1,024-character line.
        'full_line': LM_HEADER + b''.join(lm_chunk(2 + (i % 2) * 3, bytes([0x61 + i]) * 200) for i in range(6)),
        # Chunks that add nothing: other types, an empty text and a text of NULs.
        'skipped': (LM_HEADER + lm_chunk(1, b'\x01\x02') + lm_chunk(3, b'x') + lm_chunk(6, b'') +
                    lm_chunk(7, b'\0\0') + lm_chunk(5, b'text\0')),
    }


# -------------------------------------------------------------- RomFS images

ROMFS_NONE = 0xFFFFFFFF
ROMFS_HEADER_SIZE = 80
ROMFS_DATA_START = 512


def romfs_name_hash(parent, name):
    h = parent ^ 123456789
    for ch in name:
        h = ((h >> 5) | (h << 27)) & 0xFFFFFFFF
        h ^= ch
    return h


def romfs_bucket_count(n):
    if n < 3:
        return 3
    if n < 19:
        return n | 1
    while any(n % p == 0 for p in (2, 3, 5, 7, 11, 13, 17)):
        n += 1
    return n


def align(v, a):
    return (v + a - 1) // a * a


def romfs_image(files):
    """An image holding files given as {"folder/name": bytes}: the header, the
    file data from offset 512, then the directory hash table, directory
    entries, file hash table and file entries. Siblings are sorted by name."""
    dirs = {'': None}  # path -> parent path
    for path in files:
        parts = path.split('/')[:-1]
        for i in range(len(parts)):
            dirs.setdefault('/'.join(parts[:i + 1]), '/'.join(parts[:i]))
    dir_paths = [''] + sorted(p for p in dirs if p)
    file_paths = sorted(files)

    def leaf(path):
        return path.rsplit('/', 1)[-1].encode()

    def parent_of_file(path):
        return path.rsplit('/', 1)[0] if '/' in path else ''

    dir_off, off = {}, 0
    for p in dir_paths:
        dir_off[p] = off
        off += 24 + align(len(leaf(p)) if p else 0, 4)
    dir_table_size = off
    file_off, off = {}, 0
    for p in file_paths:
        file_off[p] = off
        off += 32 + align(len(leaf(p)), 4)
    file_table_size = off

    data, data_at = b'', {}
    for p in file_paths:
        data_at[p] = len(data)
        data += files[p]
        data += b'\0' * (align(len(data), 16) - len(data))

    def first(items):
        return items[0] if items else ROMFS_NONE

    def next_of(items, item):
        i = items.index(item)
        return items[i + 1] if i + 1 < len(items) else ROMFS_NONE

    dir_buckets = romfs_bucket_count(len(dir_paths))
    file_buckets = romfs_bucket_count(len(file_paths))
    dir_hash = [ROMFS_NONE] * dir_buckets
    file_hash = [ROMFS_NONE] * file_buckets

    dir_table = b''
    for p in dir_paths:
        parent = dir_off[dirs[p]] if p else 0
        subdirs = [dir_off[d] for d in dir_paths if d and dirs[d] == p]
        own_files = [file_off[f] for f in file_paths if parent_of_file(f) == p]
        name = leaf(p) if p else b''
        b = romfs_name_hash(parent, name) % dir_buckets
        hash_next, dir_hash[b] = dir_hash[b], dir_off[p]
        sibling = next_of([dir_off[d] for d in dir_paths if d and dirs[d] == dirs[p]], dir_off[p]) if p else ROMFS_NONE
        dir_table += struct.pack('<6I', parent, sibling, first(subdirs), first(own_files), hash_next, len(name))
        dir_table += name + b'\0' * (align(len(name), 4) - len(name))

    file_table = b''
    for p in file_paths:
        parent = dir_off[parent_of_file(p)]
        siblings = [file_off[f] for f in file_paths if parent_of_file(f) == parent_of_file(p)]
        name = leaf(p)
        b = romfs_name_hash(parent, name) % file_buckets
        hash_next, file_hash[b] = file_hash[b], file_off[p]
        file_table += struct.pack('<IIQQII', parent, next_of(siblings, file_off[p]), data_at[p], len(files[p]),
                                  hash_next, len(name))
        file_table += name + b'\0' * (align(len(name), 4) - len(name))

    dir_hash_at = align(ROMFS_DATA_START + len(data), 4)
    dir_table_at = dir_hash_at + 4 * dir_buckets
    file_hash_at = dir_table_at + dir_table_size
    file_table_at = file_hash_at + 4 * file_buckets
    header = struct.pack('<10Q', ROMFS_HEADER_SIZE, dir_hash_at, 4 * dir_buckets, dir_table_at, dir_table_size,
                         file_hash_at, 4 * file_buckets, file_table_at, file_table_size, ROMFS_DATA_START)
    image = header + b'\0' * (ROMFS_DATA_START - len(header)) + data
    image += b'\0' * (dir_hash_at - len(image))
    image += struct.pack('<%dI' % dir_buckets, *dir_hash) + dir_table
    image += struct.pack('<%dI' % file_buckets, *file_hash) + file_table
    assert len(image) == file_table_at + file_table_size
    return image


def romfs_seeds():
    return {
        's1.bin': romfs_image({'hello.txt': b'hello\n', 'data/level1.bin': bytes(range(40)),
                               'data/sound/se.bin': b'\x01\x02\x03'}),
        's2.bin': romfs_image({'a/b/c': b'abc', 'a/readme': b'read me\n', 'z/empty': b'',
                               'top.bin': b'\xff' * 20}),
        # Enough names for shared hash buckets, and a deep folder chain.
        's3.bin': romfs_image(dict([('f%d' % i, bytes([i]) * i) for i in range(7)] +
                                   [('d%d/x' % i, b'x') for i in range(5)] +
                                   [('p/q/r/s/t/u.dat', b'deep')])),
    }


# ------------------------------------------------------------- JSON texts

def json_seeds():
    return {
        'object': b'{"name": "corvale", "size": -12.5e3, "ok": true, "none": null, "list": [1, [2, {}], []]}',
        'escapes': b'["tab\\t", "quote\\"", "\\u00e9\\ud83d\\ude00", "slash\\/"]',
        'number': b'0.000125',
    }


# ------------------------------------------------- SARC archives and Yaz0

def sarc_archive(members):
    """A little-endian SARC of (name, bytes) members, names hashed with 101."""
    def name_hash(name):
        h = 0
        for c in name.encode():
            h = (h * 101 + c) & 0xFFFFFFFF
        return h
    members = sorted(members, key=lambda m: name_hash(m[0]))
    names = b''
    nodes = b''
    data = b''
    for name, blob in members:
        start = (len(data) + 7) & ~7
        data = data.ljust(start, b'\0') + blob
        nodes += struct.pack('<IIII', name_hash(name), 0x01000000 | len(names) // 4, start, start + len(blob))
        raw = name.encode() + b'\0'
        names += raw.ljust((len(raw) + 3) & ~3, b'\0')
    head = 40 + len(nodes) + len(names)
    data_offset = (head + 127) & ~127
    out = b'SARC' + struct.pack('<HHIIHH', 20, 0xFEFF, data_offset + len(data), data_offset, 0x100, 0)
    out += b'SFAT' + struct.pack('<HHI', 12, len(members), 101) + nodes
    out += b'SFNT' + struct.pack('<HH', 8, 0) + names
    return out.ljust(data_offset, b'\0') + data


def yaz0_literal(blob):
    out = b'Yaz0' + struct.pack('>I', len(blob)) + bytes(8)
    for i in range(0, len(blob), 8):
        out += b'\xff' + blob[i:i + 8]
    return out


def sarc_seeds():
    inner = sarc_archive([('in/a.bin', b'abcdefgh' * 3), ('b', b'')])
    outer = sarc_archive([('Layout/x.bflyt', b'FLYT' + bytes(40)), ('inner.sarc', inner)])
    return {
        'archive': outer,
        'yaz0_archive': yaz0_literal(outer),
        'yaz0_backref': b'Yaz0' + struct.pack('>I', 24) + bytes(8) + b'\xc0ab\x30\x01\x00\x00\x12',
    }


# ------------------------------------------------- audio renderer updates
# The audren_update target reads 8 bytes that choose the renderer (frame
# size, sub-mixes, voices, effects, splitters, destinations, revision form,
# answer size), then the update request.

AUDREN_SELECT = bytes([239, 2, 16, 4, 4, 8, 0, 64])


def audren_update(pools=b'', channels=b'', voices=b'', effects=b'', splitters=b'', mixes=b'', sinks=b'',
                  performance=b''):
    body = pools + channels + voices + effects + splitters + mixes + sinks + performance
    header = struct.pack('<9I24xI', 0x38564552, 0, len(pools), len(voices), len(channels), len(effects),
                         len(mixes), len(sinks), len(performance), 0x40 + len(body))
    return AUDREN_SELECT + header + body


def audren_record(size, fields):
    """A record of size bytes with (offset, struct format, value) fields."""
    rec = bytearray(size)
    for offset, fmt, value in fields:
        struct.pack_into('<' + fmt, rec, offset, value)
    return bytes(rec)


def audren_seeds():
    pool = audren_record(32, [(0x10, 'I', 2)])
    channel = audren_record(112, [(0, 'I', 0), (4, 'f', 1.0), (0x64, 'B', 1)])
    voice = audren_record(368, [(8, 'B', 1), (9, 'B', 1), (0x0B, 'B', 6), (0x0C, 'I', 32000), (0x18, 'I', 1),
                                (0x1C, 'f', 1.0), (0x20, 'f', 1.0), (0x24, 'B', 1), (0x26, 'h', 16384),
                                (0x3C, 'I', 1), (0x58, 'i', 0), (0x5C, 'i', -1), (0x60, 'Q', GUEST + 0x1000),
                                (0x68, 'Q', 0x800), (0x74, 'I', 896), (0x78, 'B', 1), (0x7C, 'i', 2)])
    reverb = audren_record(192, [(0, 'B', 4), (1, 'B', 1), (2, 'B', 1), (0x2C, 'H', 2), (0x2E, 'H', 2),
                                 (0x30, 'i', 48 << 14), (0x3C, 'i', 10 << 14), (0x48, 'i', 2 << 14)])
    biquad = audren_record(192, [(0, 'B', 6), (2, 'B', 1), (0x36, 'B', 2), (0x2C, 'h', 8192)])
    aux = audren_record(192, [(0, 'B', 2), (2, 'B', 1), (0x50, 'I', 2), (0x58, 'I', 960)])
    splitters = (struct.pack('<4s2I20x', b'SNDH', 1, 2) + struct.pack('<4siIII', b'SNDI', 0, 0, 1, 0) + bytes(8)
                 + audren_record(112, [(0, '4s', b'SNDD'), (4, 'i', 0), (8, 'f', 1.0), (0x6C, 'B', 1)])
                 + audren_record(112, [(0, '4s', b'SNDD'), (4, 'i', 1), (0x68, 'I', 1), (0x6C, 'B', 1)]))
    mix = audren_record(2352, [(0, 'f', 1.0), (8, 'I', 2), (0x0C, 'B', 1), (0x924, 'i', 0), (0x928, 'i', -1)])
    sink = audren_record(320, [(0, 'B', 1), (1, 'B', 1), (0x120, 'I', 2), (0x125, 'B', 1)])
    return {
        'voices': audren_update(pools=pool * 2, channels=channel, voices=voice * 2, mixes=mix * 2, sinks=sink,
                                performance=bytes(16)),
        'effects': audren_update(effects=reverb + biquad + aux, mixes=mix),
        'splitters': audren_update(splitters=splitters, mixes=struct.pack('<II24x', 0xCAFEBABE, 1) + mix),
    }


# ------------------------------------------------ shader containers

def code_block(stage, seed):
    header = [1 | 3 << 5 | 1 << 10, 2 | 3 << 5 | 5 << 10, 1 | 3 << 5 | 4 << 10][stage]
    return struct.pack('<I', 0x12345678) + bytes(44) + struct.pack('<II', header, seed) + bytes(200)


def shader_container(seed):
    """A BNSH container with one program (vertex, fragment, geometry)."""
    c = bytearray(160)
    c[0:8] = b'BNSH' + bytes(4)
    c[96:100] = b'grsc'
    struct.pack_into('<IQ', c, 124, 1, 160)
    c += bytes(64)
    program = len(c)
    struct.pack_into('<Q', c, 160 + 16, program)
    c += bytes(56)
    for stage, field in ((0, 8), (1, 40), (2, 32)):
        record = len(c)
        c += bytes(32)
        struct.pack_into('<Q', c, program + field, record)
        code = code_block(stage, seed + stage)
        code_at = len(c)
        c += code
        struct.pack_into('<QI', c, record + 16, code_at, len(code))
    c += bytes(-len(c) % 8)
    struct.pack_into('<I', c, 28, len(c))
    return bytes(c)


def shader_warmup_seeds():
    loose = bytes(256) + code_block(1, 9)
    return {
        'container': shader_container(1),
        'archive': sarc_archive([('a.bnsh', shader_container(2)), ('loose', loose)]),
        'yaz0_archive': yaz0_literal(sarc_archive([('in.sarc', sarc_archive([('b', shader_container(3))]))])),
    }


# ------------------------------------------------------------------ modules
# The module target reads a mode byte (bit i set: module i is a plain image to
# wrap), the length of the first module as a big-endian u16, then main and sdk.

def module_seeds(fixtures):
    seeds = {}
    for kind in ('exefs', 'plain'):
        try:
            with open(os.path.join(fixtures, kind, 'main'), 'rb') as f:
                main = f.read()
            with open(os.path.join(fixtures, kind, 'sdk'), 'rb') as f:
                sdk = f.read()
        except OSError:
            continue
        if len(main) < 0x10000:
            seeds['fixture_' + kind] = struct.pack('>BH', 0, len(main)) + main + sdk
    return seeds


# ---------------------------------------------------------- shader programs
# The translator target reads a stage byte (0 vertex, 1 fragment, 2 geometry,
# 3 compute), an option byte, the previous stage's output mask (u32) and the
# code: for the graphics stages a 128-byte header, then bundles of a
# scheduling word and three instructions.

SCHED = 0x001f8000fc0007e0
PT = 7 << 16


def gpu_ins(top16, rd=0, ra=0xff, guard=PT, **fields):
    """An instruction from its opcode bits and (low bit, width, value) fields."""
    w = top16 << 48 | guard | ra << 8 | rd
    for lo, width, value in fields.values():
        w = (w & ~(((1 << width) - 1) << lo)) | ((value & ((1 << width) - 1)) << lo)
    return w


def gpu_branch(top16, offset, guard=PT):
    return gpu_ins(top16, rd=0xf, ra=0, guard=guard, offset=(20, 24, offset))


def gpu_ldc(rd, bank, offset, ra=0xff):
    return gpu_ins(0xef94, rd, ra, bank=(36, 5, bank), offset=(20, 16, offset))


def gpu_program(stage, instructions, colour_mask=0, options=0, previous=0xffffffff):
    code = list(instructions) + [gpu_ins(0xe300, rd=0xf, ra=0), gpu_branch(0xe240, -8)]
    while len(code) % 3:
        code.append(0x50b0000000070f00)
    words = []
    for i, w in enumerate(code):
        if i % 3 == 0:
            words.append(SCHED)
        words.append(w)
    header = b''
    if stage != 3:
        header = bytearray(128)
        header[63] = 1
        struct.pack_into('<II', header, 120, colour_mask, 0)
        struct.pack_into('<I', header, 64, 4)
        header = bytes(header)
    return bytes([stage, options]) + struct.pack('<I', previous) + header + b''.join(
        struct.pack('<Q', w) for w in words)


def three_forms(name, reg):
    """The register, constant-buffer and immediate forms of an opcode given by
    its register-form value (0x5cXX, or 0x5bX0 for twelve-bit opcodes)."""
    imm = (0x3800 if reg & 0xff00 == 0x5c00 else 0x3600) | (reg & 0xff)
    mask = 0xfff8 if reg & 0xff00 == 0x5c00 else 0xfff0
    return [(name, mask, reg), (name + ' cbuf', mask, reg - 0x1000), (name + ' imm', mask & 0xfeff, imm)]


# Every instruction form the translator decodes: (name, mask of bits 48-63,
# value), with the stage it belongs to where that matters.
GPU_FORMS = (
    [('KIL', 0xfff0, 0xe330, 1), ('EXIT', 0xfff0, 0xe300), ('BRA', 0xfff0, 0xe240), ('SSY', 0xfff0, 0xe290),
     ('PBK', 0xfff0, 0xe2a0), ('PCNT', 0xfff0, 0xe2b0), ('SYNC', 0xfff8, 0xf0f8), ('CONT', 0xfff0, 0xe350),
     ('BRK', 0xfff0, 0xe340), ('MEMBAR', 0xfff8, 0xef98), ('DEPBAR', 0xfff8, 0xf0f0), ('NOP', 0xfff8, 0x50b0),
     ('IPA', 0xff00, 0xe000, 1), ('LDC', 0xfff8, 0xef90), ('AST', 0xfff8, 0xeff0, 0), ('ALD', 0xfff8, 0xefd8, 0),
     ('TLDS', 0xf600, 0xd200, 1), ('TEXS', 0xf600, 0xd000, 1),
     ('OUT', 0xfff8, 0xfbe0, 2), ('OUT imm', 0xfef8, 0xf6e0, 2), ('ISBERD', 0xfff8, 0xefd0, 2),
     ('VMAD', 0xff00, 0x5f00, 2), ('VSETP', 0xfff8, 0x50f0, 2),
     ('TMML', 0xfff8, 0xdf58, 1), ('TLD4', 0xfc00, 0xc800, 1), ('TEX', 0xfc38, 0xc038, 1),
     ('MUFU', 0xfff8, 0x5080), ('TEX.B', 0xfff8, 0xdeb8, 1), ('TXQ', 0xfff8, 0xdf48, 1),
     ('FADD32I', 0xfc00, 0x0800), ('FMUL32I', 0xff00, 0x1e00),
     ('FFMA', 0xff80, 0x5980), ('FFMA cbuf B', 0xff80, 0x4980), ('FFMA cbuf C', 0xff80, 0x5180),
     ('FFMA imm', 0xfe80, 0x3280), ('FFMA32I', 0xfc00, 0x0c00),
     ('FSET', 0xff00, 0x5800), ('FSET cbuf', 0xfe00, 0x4800), ('FSET imm', 0xfe00, 0x3000),
     ('FCMP cbuf C', 0xfff0, 0x53a0), ('FSWZADD', 0xfff8, 0x50f8), ('MOV32I', 0xfff0, 0x0100),
     ('IADD32I', 0xfe00, 0x1c00), ('ISCADD32I', 0xfc00, 0x1400), ('IMUL32I', 0xff00, 0x1f00),
     ('ICMP cbuf C', 0xfff0, 0x5340), ('LOP32I', 0xfc00, 0x0400),
     ('LOP3', 0xfff8, 0x5be0), ('LOP3 imm', 0xfc00, 0x3c00), ('LOP3 cbuf', 0xfe00, 0x0200),
     ('BFI', 0xfff8, 0x5bf0), ('BFI cbuf', 0xfff8, 0x4bf0), ('BFI imm', 0xfef8, 0x36f0), ('BFI cbuf C', 0xfff8, 0x53f0),
     ('PRMT cbuf C', 0xfff0, 0x53c0),
     ('XMAD', 0xffc0, 0x5b00), ('XMAD imm', 0xfec0, 0x3600), ('XMAD RC', 0xff80, 0x5100), ('XMAD CR', 0xfe00, 0x4e00),
     ('PSETP', 0xfff8, 0x5090), ('PSET', 0xfff8, 0x5088), ('CSETP', 0xfff8, 0x50a0), ('CSET', 0xfff8, 0x5098),
     ('S2R', 0xfff8, 0xf0c8), ('SHFL', 0xfff8, 0xef10, 3), ('BAR', 0xfff8, 0xf0a8, 3),
     ('LDG', 0xfff8, 0xeed0), ('STG', 0xfff8, 0xeed8), ('LDL', 0xfff8, 0xef40), ('STL', 0xfff8, 0xef50),
     ('BRX', 0xfff0, 0xe250),
     ('HADD2', 0xfff8, 0x5d10), ('HMUL2', 0xfff8, 0x5d08), ('HMUL2 imm', 0xfe80, 0x7800), ('HMUL2 cbuf', 0xfe80, 0x7880),
     ('HADD2 imm', 0xfe80, 0x7a00), ('HADD2 cbuf', 0xfe80, 0x7a80), ('HMUL2 32I', 0xfe00, 0x2a00),
     ('HADD2 32I', 0xfe00, 0x2c00), ('HFMA2', 0xfff8, 0x5d00), ('HFMA2 RC', 0xf880, 0x6080),
     ('HFMA2 imm', 0xf880, 0x7000), ('HFMA2 cbuf', 0xf880, 0x7080), ('HFMA2 32I', 0xfe00, 0x2800),
     ('HSETP2', 0xfff8, 0x5d20), ('HSET2', 0xfff8, 0x5d18)]
    + [f for name, reg in (('FADD', 0x5c58), ('FMUL', 0x5c68), ('FMNMX', 0x5c60), ('RRO', 0x5c90),
                           ('FSETP', 0x5bb0), ('FCMP', 0x5ba0), ('MOV', 0x5c98), ('SEL', 0x5ca0),
                           ('IADD', 0x5c10), ('IADD3', 0x5cc0), ('ISCADD', 0x5c18), ('IMNMX', 0x5c20),
                           ('IMUL', 0x5c38), ('ISETP', 0x5b60), ('ISET', 0x5b50), ('ICMP', 0x5b40),
                           ('SHL', 0x5c48), ('SHR', 0x5c28), ('LOP', 0x5c40), ('BFE', 0x5c00), ('FLO', 0x5c30),
                           ('POPC', 0x5c08), ('PRMT', 0x5bc0), ('SHF', 0x5bf8), ('F2I', 0x5cb0), ('I2F', 0x5cb8),
                           ('F2F', 0x5ca8), ('I2I', 0x5ce0), ('R2P', 0x5cf0), ('P2R', 0x5ce8))
       for f in three_forms(name, reg)])


def gpu_form_word(rng, mask, value):
    """A valid encoding of the form with random operands: the opcode bits the
    mask fixes, random fields elsewhere; the guard is PT three times in four,
    registers and constant-buffer banks stay mostly in range."""
    low = rng.getrandbits(48)
    top = (value & mask) | (rng.getrandbits(16) & ~mask & 0xffff)
    w = top << 48 | low
    if rng.random() < 0.75:
        w = (w & ~(0xf << 16)) | PT
    for lo in (0, 8, 20, 39):  # Rd, Ra, Rb, Rc where a form has them
        if rng.random() < 0.8:
            reg = 255 if rng.random() < 0.2 else rng.randrange(24)
            w = (w & ~(0xff << lo)) | reg << lo
    if rng.random() < 0.8:  # constant-buffer bank of bits 34-38 (and 36-40 of LDC) in range
        w = (w & ~(0x1f << 34)) | rng.randrange(18) << 34
    return w


def gpu_form_seeds():
    """Seeds with every decoded form: each form alone in a program of its
    stage, and mixed programs of all forms per stage. Each seed the
    translator accepts is compiled once when the corpus is read, so there
    is one variant per form."""
    import random
    rng = random.Random(0x5eed)
    seeds = {}
    by_stage = {0: [], 1: [], 2: [], 3: []}
    for form in GPU_FORMS:
        name, mask, value = form[:3]
        stage = form[3] if len(form) > 3 else 3
        tag = name.lower().replace(' ', '_').replace('.', '_')
        # Control flow ends the program early: a value load first, then the form.
        words = [gpu_ldc(rng.randrange(8), 0, 4 * rng.randrange(4)), gpu_form_word(rng, mask, value)]
        seeds['form_' + tag] = gpu_program(stage, words, colour_mask=0xf if stage == 1 else 0,
                                           options=rng.getrandbits(8))
        by_stage[stage].append(gpu_form_word(rng, mask, value))
    for stage, words in by_stage.items():
        plain = [w for w in words if (w >> 52) not in (0xe24, 0xe25, 0xe29, 0xe2a, 0xe2b, 0xe30, 0xe33, 0xe34, 0xe35)]
        seeds['forms_stage%d' % stage] = gpu_program(stage, plain, colour_mask=0xf if stage == 1 else 0)
    return seeds


def translator_seeds():
    ald = lambda rd, addr, n: gpu_ins(0xefd8, rd, addr=(20, 10, addr), count=(47, 2, n - 1))
    ast = lambda rs, addr, n: gpu_ins(0xeff0, rs, addr=(20, 10, addr), count=(47, 2, n - 1))
    ipa = lambda rd, addr, mode: gpu_ins(0xe000, rd, addr=(28, 10, addr), mode=(54, 2, mode), rb=(20, 8, 0xff))
    return {
        'vertex': gpu_program(0, [ald(0, 0x80, 4), ast(0, 0x70, 4), ald(4, 0x90, 4), ast(4, 0x80, 4),
                                  ald(8, 0x2fc, 1), ast(8, 0x6c, 1)], options=0x7),
        'fragment': gpu_program(1, [ipa(0, 0x70, 0), ipa(1, 0x84, 2), ipa(2, 0x98, 1), gpu_ldc(3, 2, 0x104),
                                    gpu_ins(0xe330, rd=0xf, ra=0, guard=2 << 16)], colour_mask=0xf, options=0x21),
        'control': gpu_program(3, [gpu_branch(0xe290, 0x20), gpu_branch(0xe2a0, 0x40),
                                   gpu_branch(0xe240, 0x10, guard=1 << 16), gpu_ldc(1, 0, 4, ra=2),
                                   gpu_ins(0xf0f8, rd=0xf, ra=0), gpu_ins(0xe340, rd=0xf, ra=0),
                                   gpu_branch(0xe2b0, 0), gpu_ins(0xe350, rd=0xf, ra=0)]),
        'brx': gpu_program(3, [gpu_ldc(2, 0, 0), gpu_ins(0xe250, ra=2, offset=(20, 24, 8)), gpu_ldc(3, 1, 8)]),
        'geometry': gpu_program(2, [ald(0, 0x70, 4), ast(0, 0x70, 4), gpu_ins(0xfbe0, rd=0xff, emit=(39, 2, 3))]),
        # One word of each arithmetic, conversion, memory, half-pair and texture family.
        'families': gpu_program(1, [gpu_ins(top, rd=1, ra=2, rb=(20, 8, 3)) for top in (
            0x5c58, 0x5c68, 0x5980, 0x5c60, 0x5bb0, 0x5c98, 0x5ca0, 0x5c10, 0x5cc0, 0x5c18, 0x5b60, 0x5c48, 0x5c28,
            0x5c40, 0x5be0, 0x5c00, 0x5bf0, 0x5b00, 0x5c30, 0x5c08, 0x5c38, 0x5bc0, 0x5bf8, 0x5d10, 0x5d08, 0x5d00,
            0x5d20, 0x5d18, 0x5b40, 0x5ce8, 0xf0c8, 0xeed4, 0xeedc, 0xef44, 0xef54, 0x5cb8, 0x5ce0)] +
            [gpu_ins(0xc038, rd=0, ra=4, type=(29, 2, 1), mask=(31, 4, 0xf), handle=(36, 13, 2))],
            colour_mask=0xf),
    } | gpu_form_seeds()


# ------------------------------------------------------ course-server stream
# The ssl_rewrite target reads a switch byte, 8 piece sizes and 4 read sizes,
# then the stream: a WebSocket upgrade answer and frames of game messages.

def ws_frame(payload):
    n = len(payload)
    head = bytes([0x82, n]) if n <= 125 else bytes([0x82, 126]) + struct.pack('>H', n)
    return head + payload


def game_message(fragment, part):
    return bytes([0x80, 0]) + struct.pack('<H', len(part)) + bytes([0, 0, 0, fragment, 2, 0, 0, 0]) + part


def code_and_name(code, name, n):
    return b'\x0a\x00' + code + b'\x00' + struct.pack('<H', n) + name.ljust(n - 1) + b'\x00'


def user_record(code, name, country=b''):
    d = bytes(8) + code_and_name(code, name, len(name) + 4) + b'\x33' + struct.pack('<I', 1) + b'\xaa'
    d += struct.pack('<H', 0) + struct.pack('<H', 3 if country else 0) + (country + b'\x00' if country else b'')
    return b'\x01' + struct.pack('<I', len(d)) + d


def ssl_rewrite_seeds():
    records = [user_record(b'ABCDEF123', b'Bob', b'US'), user_record(b'QWERTY789', 'Ol\u0456'.encode())]
    body = b'\x73\x01' + bytes(8) + struct.pack('<I', len(records)) + b''.join(records)
    body = struct.pack('<I', len(body)) + body
    upgrade = b'HTTP/1.1 101 Switching Protocols\r\n\r\n'
    mii = code_and_name(b'MIICODE99', b'Kate', 8) + b'\x58\x00' + bytes(88)
    login = b'\x00' + struct.pack('<Q', 2030 << 26 | 1 << 22 | 1 << 17) + struct.pack('<H', 20) + b'Quintrel Login Time\x00'
    halves = [body[:len(body) // 2], body[len(body) // 2:]]
    stream = (upgrade + ws_frame(game_message(1, halves[0])) + ws_frame(game_message(0, halves[1]))
              + ws_frame(game_message(0, mii)) + ws_frame(game_message(0, login)))
    head = bytes([0x1f, 3, 17, 1, 40, 7, 2, 90, 5, 10, 1, 30, 3])
    return {'frames': head + stream, 'plain': head + b'HTTP/1.1 200 OK\r\n\r\n' + mii + login}


# ------------------------------------------------------- texture decoders
# Both read four bytes (block size or kind, then extents) and block data.

def astc_void_extent(r, g, b, a):
    lo = 0x1FC | 3 << 10 | 0x1FFF << 12 | 0x1FFF << 25 | 0x1FFF << 38 | 0x1FFF << 51
    return struct.pack('<QHHHH', lo, r, g, b, a)


def astc_decoder_seeds():
    # A 6x6 single-partition block of mode 0x242 (grid 4x4, range 0..7) with
    # RGBA direct endpoints, and a two-partition block.
    plain = struct.pack('<QQ', 0x242 | 12 << 13 | 0x5A5A5A5A5A << 17, 0x123456789ABCDEF0)
    parted = struct.pack('<QQ', 0x242 | 1 << 11 | 77 << 13 | 0x20 << 23 | 0x3C3C3C << 29, 0x0F0F0F0F0F0F0F0F)
    return {'void_extent_8x8': bytes([8 - 3, 8 - 3, 19, 19]) + astc_void_extent(0x1200, 0x3400, 0x5600, 0xFF00) * 9,
            'blocks_6x6': bytes([6 - 3 | 0x80, 6 - 3, 11, 5]) + plain + parted}


def bc_decoder_seeds():
    bc1 = struct.pack('<HHI', 0xF800, 0x001F, 0xE4E4E4E4)
    bc3 = bytes([200, 10]) + bytes(range(6)) + bc1
    return {'bc1': bytes([1, 5, 5, 1]) + bc1 * 4, 'bc3': bytes([3, 7, 3, 2]) + bc3 * 4,
            'bc5s': bytes([7, 3, 3, 1]) + bytes([0x80, 0x7F, 1, 2, 3, 4, 5, 6]) * 2,
            # one block of each BC7 mode, and BC6H blocks of each mode code (reserved ones included)
            'bc7_modes': bytes([10, 32, 4, 1]) + b''.join(bytes([1 << m]) + bytes(range(7, 22)) for m in range(8)),
            'bc6h_modes': bytes([9, 32, 8, 1]) + b''.join(bytes([c]) + bytes(range(40, 55)) for c in
                                                         [0, 1] + list(range(2, 32, 4)) + list(range(3, 32, 4)))}


# ------------------------------------------------- HTTP answers
# The http_wire target reads a mode byte (bit 0: chunked body, else a head).

def http_wire_seeds():
    return {
        'head': b'\x00HTTP/1.1 302 Found\r\nContent-Length: 12\r\nTransfer-Encoding: chunked\r\n'
                b'location: https://h:8443/a?b\r\n\r\nbody',
        'url': b'\x00https://host:443/path?q',
        'chunks': b'\x014\r\nabcd\r\n5;ext=1\r\nefghi\r\n0\r\n\r\n',
    }


# ------------------------------------------------- command lists
# The exec_walk target reads up to 4 lists, each a u16 length and its bytes;
# handles 1..4 name them.

def host_record(op, x=(), s=(), payload=b''):
    size = (80 + len(payload) + 7) & ~7
    slots = list(x) + [0] * (7 - len(x))
    floats = list(s) + [0.0] * (4 - len(s))
    return (struct.pack('<II7Q4f', op, size, *slots, *floats) + payload).ljust(size, b'\0')


def exec_walk_seeds():
    end = host_record(0)
    state = (host_record(51) + host_record(13, (1, 2, 3), payload=struct.pack('<6Q', 1, 2, 3, 4, 5, 6)) +
             host_record(21, (14, 4), payload=struct.pack('<16i', *range(16))) +
             host_record(24, (3, 0x42, 0, 0, 0, 0, 1)) + host_record(28, s=(1.0, 2.0, 3.0)) +
             host_record(19, (2,), payload=bytes(range(256)) + bytes(80)) + host_record(10, (3,), payload=bytes(12)) +
             host_record(57, (256, 4096)))
    def lists(*blobs):
        return b''.join(struct.pack('<H', len(b)) + b for b in blobs)
    call = host_record(2, (3,), payload=struct.pack('<3Q', 2, 3, 9))
    return {
        'state': lists(state + end),
        'nested': lists(call + host_record(1, (2,)), state + end, host_record(2, (1,), payload=struct.pack('<Q', 3)) + end),
        'self_call': lists(host_record(4, payload=bytes(8)) + host_record(2, (2,), payload=struct.pack('<2Q', 1, 1)) + end),
    }


# ------------------------------------------------- course search cache
# The search_cache target reads the bytes as "tarvo-courses.bin" for the
# domain "srv.example" and the maker code "K7P-2QX-9ZZ".

def search_cache_file(courses, keys, maker=b'K7P-2QX-9ZZ'):
    head = b'SRC1' + struct.pack('<IIIq', len(courses), len(keys), 0, 1700000000)
    head += b'srv.example'.ljust(64, b'\0') + maker.ljust(12, b'\0') + bytes(4)
    body = b''.join(cid.ljust(12, b'\0') + bytes([s, t, 1, 2, 1, 0, 0, 0]) + struct.pack('<III', 5, 9, 100)
                    for cid, s, t in courses)
    return head + body + b''.join(struct.pack('<Q', k) for k in keys)


def search_cache_seeds():
    courses = [(b'ABC-123-XYZ', 0, 3), (b'000-000-001', 4, 9), (b'QQQ-RRR-SSS', 255, 255)]
    return {'plain': search_cache_file(courses, [1 << 45 | 7, 1 << 45 | 3]),
            'other_maker': search_cache_file(courses, [5], b'AAA-BBB-CCC'),
            'short': search_cache_file(courses, [9, 8, 8])[:-12]}


# ------------------------------------------------- setup tool logs
# The setup_log target reads 4 bytes that seed the split of the rest, the
# log's bytes, into pieces.

def setup_log_seeds():
    return {
        'protocol': b'\x01\x02\x03\x04@step Reading\n@progress 0.5\r\n@found main\nplain\n'
                    b'@error 7\tTitle\tHint\n@progress 1e9\n@progress nan\nhalf',
        'tabs': b'\xff\x00\x10\x20@error 1\n@error 2\tonly a title\r\n\r\n@step \x1b[2Jx\n',
    }


SEEDS = {'setup_log': setup_log_seeds, 'ipc': ipc_seeds, 'search_cache': search_cache_seeds, 'lm_packet': lm_seeds, 'romfs': romfs_seeds, 'json': json_seeds,
         'sarc': sarc_seeds, 'audren_update': audren_seeds,
         'shader_warmup': shader_warmup_seeds,
         'translator': translator_seeds, 'ssl_rewrite': ssl_rewrite_seeds,
         'astc_decoder': astc_decoder_seeds, 'bc_decoder': bc_decoder_seeds,
         'http_wire': http_wire_seeds, 'exec_walk': exec_walk_seeds}


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit('usage: make_seeds.py <target> <folder> [<fixture modules folder>]')
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    if target == 'module':
        seeds = module_seeds(sys.argv[3]) if len(sys.argv) == 4 else {}
    else:
        seeds = SEEDS[target]() if target in SEEDS else {}
    for name, blob in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(blob)


if __name__ == '__main__':
    main()

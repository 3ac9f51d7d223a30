"""A reader of R's lazy-load databases: the gzip index (.rdx) and the entries
of the database (.rdb), each a 4-byte big-endian length, a compression byte
and the compressed XDR serialization of one R value.

Only what data packages hold is understood: vectors, lists, pairlists,
symbols, attributes, S4 objects, environments and compact integer sequences.
"""
import gzip
import lzma
import struct
import zlib

NILVALUE, REF, GLOBALENV, UNBOUND, MISSINGARG = 254, 255, 253, 252, 251
BASENAMESPACE, NAMESPACE, PACKAGE, PERSIST = 250, 249, 248, 247
EMPTYENV, BASEENV, ATTRLANG, ATTRLIST, ALTREP = 242, 241, 240, 239, 238


class RError(Exception):
    pass


class Obj:
    """An R value: its type code, its payload and its attributes."""

    def __init__(self, kind, value=None, attrs=None):
        self.kind = kind
        self.value = value
        self.attrs = attrs or {}

    def attr(self, name):
        return self.attrs.get(name)

    def __repr__(self):
        return "Obj(%d, %r)" % (self.kind, self.value if not isinstance(self.value, list) else len(self.value))


class Reader:
    def __init__(self, data):
        self.d = data
        self.p = 0
        self.refs = []

    def take(self, n):
        if self.p + n > len(self.d):
            raise RError("serialization ends early")
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def length(self):
        n = self.int()
        if n == -1:
            hi, lo = self.int(), self.int()
            n = (hi << 32) + lo
        return n

    def header(self):
        if self.take(2) != b"X\n":
            raise RError("not an XDR serialization")
        version = self.int()
        self.int()
        self.int()
        if version == 3:
            self.take(self.int())
        elif version != 2:
            raise RError("serialization version %d" % version)

    def strings(self):
        if self.int() != 0:
            raise RError("string vector with a non-zero start")
        return [self.item() for _ in range(self.int())]

    def pairlist_attrs(self, obj):
        out = {}
        while obj is not None and obj.kind == 2:
            car, tag, cdr = obj.value
            out[tag.value if tag is not None else None] = car
            obj = cdr
        return out

    def item(self):
        flags = self.int()
        kind = flags & 0xFF
        has_attr = flags & (1 << 9)
        has_tag = flags & (1 << 10)
        if kind == NILVALUE:
            return None
        if kind in (EMPTYENV, BASEENV, GLOBALENV, UNBOUND, MISSINGARG, BASENAMESPACE):
            return Obj(kind)
        if kind == REF:
            i = flags >> 8
            if i == 0:
                i = self.int()
            return self.refs[i - 1]
        if kind in (PERSIST, PACKAGE, NAMESPACE):
            o = Obj(kind, self.strings())
            self.refs.append(o)
            return o
        if kind == 1:  # symbol
            o = Obj(1)
            self.refs.append(o)
            o.value = self.item().value
            return o
        if kind == 4:  # environment
            o = Obj(4)
            self.int()
            self.refs.append(o)
            enclos, frame, table, attrib = self.item(), self.item(), self.item(), self.item()
            o.value = (frame, table)
            return o
        if kind in (2, 3, 5, 6, 17, ATTRLANG, ATTRLIST):
            attrs = self.item() if has_attr else None
            tag = self.item() if has_tag else None
            car = self.item()
            cdr = self.item()
            o = Obj(2 if kind in (2, ATTRLIST) else kind, (car, tag, cdr))
            if attrs is not None:
                o.attrs = self.pairlist_attrs(attrs)
            return o
        if kind == ALTREP:
            info, state, attrs = self.item(), self.item(), self.item()
            cls = info.value[0].value
            if cls == "compact_intseq":
                n, start, step = state.value
                o = Obj(13, [int(start + i * step) for i in range(int(n))])
            elif cls == "compact_realseq":
                n, start, step = state.value
                o = Obj(14, [start + i * step for i in range(int(n))])
            elif cls in ("wrap_integer", "wrap_real", "wrap_string", "wrap_logical", "wrap_list"):
                o = Obj(state.value[0].kind, state.value[0].value)
            else:
                raise RError("ALTREP class %s" % cls)
            if attrs is not None:
                o.attrs = self.pairlist_attrs(attrs)
            return o
        if kind == 9:  # CHARSXP
            n = self.int()
            o = Obj(9, None if n == -1 else self.take(n).decode("utf-8", "replace"))
        elif kind in (10, 13):
            n = self.length()
            o = Obj(kind, list(struct.unpack(">%di" % n, self.take(4 * n))))
        elif kind == 14:
            n = self.length()
            o = Obj(kind, list(struct.unpack(">%dd" % n, self.take(8 * n))))
        elif kind == 15:
            n = self.length()
            o = Obj(kind, list(struct.unpack(">%dd" % (2 * n), self.take(16 * n))))
        elif kind == 24:
            o = Obj(kind, self.take(self.length()))
        elif kind == 16:
            o = Obj(kind, [self.item().value for _ in range(self.length())])
        elif kind in (19, 20):
            o = Obj(kind, [self.item() for _ in range(self.length())])
        elif kind == 25:  # S4 object: only attributes
            o = Obj(kind)
        else:
            raise RError("R type %d" % kind)
        if has_attr:
            o.attrs = self.pairlist_attrs(self.item())
        return o


def unserialize(data):
    r = Reader(data)
    r.header()
    return r.item()


def inflate(blob):
    """One database entry: length, compression byte, compressed bytes."""
    if len(blob) < 5:
        raise RError("database entry too short")
    n = struct.unpack(">I", blob[:4])[0]
    kind = blob[4:5]
    if kind == b"Z":
        dec = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME}])
        out = dec.decompress(blob[5:], n)
    elif kind == b"2":
        import bz2
        out = bz2.decompress(blob[5:])
    elif kind == b"0":
        out = blob[5:]
    else:
        out = zlib.decompress(blob[4:])
    if len(out) != n:
        raise RError("entry inflates to %d bytes, not %d" % (len(out), n))
    return out


def index(rdx_bytes):
    """Name → (offset, length) of every variable of a lazy-load database."""
    try:
        raw = gzip.decompress(rdx_bytes)
    except OSError:
        raw = zlib.decompress(rdx_bytes[4:])
    top = unserialize(raw)
    names = top.attr("names").value
    variables = top.value[names.index("variables")]
    out = {}
    for name, pair in zip(variables.attr("names").value, variables.value):
        out[name] = (pair.value[0], pair.value[1])
    return out


def load(rdb_bytes, rdx_bytes, name):
    off, length = index(rdx_bytes)[name]
    return unserialize(inflate(rdb_bytes[off:off + length]))

#!/usr/bin/env python3
"""Expands the OpenCL C builtin rule files into constant tables and matchers.

Usage: clcc_builtins_gen.py KNOWN_EXTENSIONS_DEF OUTPUT_DIR RULES...

Each rule file describes one or more builtin families (the language is
described in README.md beside this script). Every family and every name
states its record count; the expansion is checked against them, and against
the record invariants, before anything is written. Writes into OUTPUT_DIR:

  zuno_clcc_builtin_tables.inc  the text pools, the shared record tables, the
                                name entries and the family list
  zuno_clcc_builtin_match.inc   the two matchers: a switch on the name's
                                length, then on the characters that tell the
                                names of that length apart, then one
                                comparison of the whole name

Standard library only.
"""

import itertools
import os
import re
import sys


class RuleError(Exception):
    pass


# ---------------------------------------------------------------------------
# Types
# ---------------------------------------------------------------------------

# The eleven element types in the order the families list them, with their
# size in bytes, their kind and the text of their scalar.
ELEMENTS = {
    "char": (1, "s", "__clcc_char"), "uchar": (1, "u", "uchar"),
    "short": (2, "s", "__clcc_short"), "ushort": (2, "u", "ushort"),
    "int": (4, "s", "__clcc_int"), "uint": (4, "u", "uint"),
    "long": (8, "s", "__clcc_long"), "ulong": (8, "u", "ulong"),
    "half": (2, "f", "__clcc_half"), "float": (4, "f", "__clcc_float"),
    "double": (8, "f", "__clcc_double"),
}
WIDTHS = (1, 2, 3, 4, 5, 8, 16)
SIGNED = {1: "char", 2: "short", 4: "int", 8: "long"}
UNSIGNED = {1: "uchar", 2: "ushort", 4: "uint", 8: "ulong"}
WIDER = {"char": "short", "uchar": "ushort", "short": "int", "ushort": "uint",
         "int": "long", "uint": "ulong"}

# Type names that are not element types, as the rules write them and as the
# texts give them. Any other name in a rule is a mistake.
IMAGE_KINDS = ("2d", "2d_array", "1d", "1d_array", "1d_buffer", "3d", "2d_depth",
               "2d_array_depth")
NAMED_TYPES = {"void": "__clcc_void", "bool": "__clcc_bool"}
for _n in ("size_t", "uintptr_t", "intptr_t", "ptrdiff_t", "event_t", "sampler_t",
           "clk_event_t", "queue_t", "reserve_id_t", "atomic_int", "atomic_uint",
           "atomic_long", "atomic_ulong", "atomic_float", "atomic_double", "atomic_flag",
           "memory_order", "memory_scope", "cl_mem_fence_flags", "clk_profiling_info",
           "ndrange_t"):
    NAMED_TYPES[_n] = _n
for _k in IMAGE_KINDS:
    for _a in ("ro", "wo", "rw"):
        _n = "__clcc_image%s_%s_t" % (_k, _a)
        NAMED_TYPES[_n] = _n

# Address spaces in the front end's numbering; private has no mark.
SPACES = {"private": 0, "global": 1, "local": 2, "constant": 3, "generic": 4}

SETS = {
    "integer": ("char", "uchar", "short", "ushort", "int", "uint", "long", "ulong"),
    "floating": ("half", "float", "double"),
    "elements": ("char", "uchar", "short", "ushort", "int", "uint", "long", "ulong",
                 "half", "float", "double"),
    "widths": WIDTHS,
    "vectors": (2, 3, 4, 5, 8, 16),
}


class Type:
    """A value type (element at a width) or a named type, with pointer marks."""

    def __init__(self, elem=None, width=1, name=None, pointers=0, const=False,
                 volatile=False, space=0):
        self.elem, self.width, self.name = elem, width, name
        self.pointers, self.const, self.volatile, self.space = pointers, const, volatile, space

    def value(self, elem=None, width=None):
        return Type(elem=elem or self.elem, width=self.width if width is None else width)

    def base_text(self):
        if self.name is not None:
            return NAMED_TYPES[self.name]
        if self.width == 1:
            return ELEMENTS[self.elem][2]
        return "%s%d" % (self.elem, self.width)

    def text(self):
        marks = "*" * self.pointers
        marks += "!C" if self.const else ""
        marks += "!V" if self.volatile else ""
        marks += "%%%d" % self.space if self.space else ""
        return marks + self.base_text()

    def name_text(self):
        """The type as a builtin name spells it: element, then width if not 1."""
        if self.name is not None:
            return self.name
        return self.elem + ("" if self.width == 1 else str(self.width))

    def size(self):
        if self.elem is None:
            raise RuleError("size() of a type without element: %s" % self.text())
        return ELEMENTS[self.elem][0] * (4 if self.width == 3 else self.width)


def parse_type_name(word):
    """A bare type word of a rule: element with optional width, or a named type."""
    m = re.fullmatch(r"([a-z]+?)(2|3|4|5|8|16)?", word)
    if m and m.group(1) in ELEMENTS:
        return Type(elem=m.group(1), width=int(m.group(2) or 1))
    if word in NAMED_TYPES:
        return Type(name=word)
    return None


# ---------------------------------------------------------------------------
# Rule-file lexing and expressions
# ---------------------------------------------------------------------------

TOKEN = re.compile(r"""\s*(?:
    (?P<hex>0x[0-9a-fA-F]+) |
    (?P<num>[0-9]+) |
    (?P<str>"[^"]*") |
    (?P<ident>[A-Za-z_][A-Za-z_0-9]*) |
    (?P<op>==|!=|\*|!|%|\{|\}|\(|\)|,|@|:|=)
)""", re.X)


def tokenize(text, where):
    out, pos = [], 0
    text = text.rstrip()
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise RuleError("%s: cannot read %r" % (where, text[pos:pos + 20]))
        pos = m.end()
        kind = m.lastgroup
        out.append((kind, m.group(kind)))
    return out


class Tokens:
    def __init__(self, toks, where):
        self.toks, self.i, self.where = toks, 0, where

    def peek(self, k=0):
        return self.toks[self.i + k] if self.i + k < len(self.toks) else (None, None)

    def take(self, kind=None, value=None):
        tok = self.peek()
        if tok[0] is None or (kind and tok[0] != kind) or (value and tok[1] != value):
            raise RuleError("%s: expected %s, found %r" % (self.where, value or kind, tok[1]))
        self.i += 1
        return tok[1]

    def accept(self, value):
        if self.peek()[1] == value:
            self.i += 1
            return True
        return False

    def done(self):
        return self.i >= len(self.toks)


class Var:
    """A bound variable's value: a Type, a width (int), a space (str) or text."""

    def __init__(self, kind, value):
        self.kind, self.value = kind, value


def parse_type_expr(ts):
    """[marks] atom [@ width]: returns a function of the bindings giving a Type."""
    marks = []
    while True:
        if ts.accept("*"):
            marks.append(("ptr", None))
        elif ts.accept("!"):
            letter = ts.take("ident")
            if len(letter) != 1 and letter[0] in "CV":
                # "!Cfoo" reads as const then "foo": split the identifier.
                ts.toks.insert(ts.i, ("ident", letter[1:]))
                letter = letter[0]
            if letter not in ("C", "V"):
                raise RuleError("%s: unknown mark !%s" % (ts.where, letter))
            marks.append((letter, None))
        elif ts.accept("%"):
            marks.append(("space", int(ts.take("num"))))
        elif ts.accept("{"):
            marks.append(("spacevar", ts.take("ident")))
            ts.take("op", "}")
        else:
            break
    atom = parse_atom(ts)
    width = None
    if ts.accept("@"):
        kind, value = ts.peek()
        ts.i += 1
        if kind == "num":
            width = lambda env, n=int(value): n
        elif kind == "ident":
            def width(env, v=value):
                var = env.get(v)
                if var is None:
                    raise RuleError("%s: unbound %s" % (ts.where, v))
                if var.kind == "width":
                    return var.value
                if var.kind == "type":
                    return var.value.width
                raise RuleError("%s: %s has no width" % (ts.where, v))
        else:
            raise RuleError("%s: expected a width after @" % ts.where)

    def build(env):
        t = atom(env)
        if width is not None:
            if t.elem is None:
                raise RuleError("%s: @ on a type without element" % ts.where)
            t = t.value(width=width(env))
        t = Type(t.elem, t.width, t.name, t.pointers, t.const, t.volatile, t.space)
        for kind, value in marks:
            if kind == "ptr":
                t.pointers += 1
            elif kind == "C":
                t.const = True
            elif kind == "V":
                t.volatile = True
            elif kind == "space":
                t.space = value
            else:
                var = env.get(value)
                if var is None or var.kind != "space":
                    raise RuleError("%s: {%s} is not an address-space variable" % (ts.where, value))
                t.space = SPACES[var.value]
        if t.pointers > 1:
            raise RuleError("%s: more than one pointer level" % ts.where)
        if (t.const or t.volatile or t.space) and not t.pointers:
            raise RuleError("%s: qualifiers without a pointer" % ts.where)
        return t
    return build


TYPE_FUNCTIONS = {
    "scalar": lambda t: t.value(width=1),
    "signed": lambda t: t.value(elem=SIGNED[ELEMENTS[t.elem][0]]),
    "unsigned": lambda t: t.value(elem=UNSIGNED[ELEMENTS[t.elem][0]]),
    "wider": lambda t: t.value(elem=WIDER[t.elem]),
    # The relational result: signed integer of the element's size, int for
    # every scalar.
    "rel": lambda t: Type(elem="int") if t.width == 1 else t.value(elem=SIGNED[ELEMENTS[t.elem][0]]),
}


def parse_atom(ts):
    word = ts.take("ident")
    if word in TYPE_FUNCTIONS and ts.peek()[1] == "(":
        ts.take("op", "(")
        inner = parse_type_expr(ts)
        ts.take("op", ")")
        fn = TYPE_FUNCTIONS[word]

        def apply(env):
            t = inner(env)
            if t.elem is None or t.pointers:
                raise RuleError("%s: %s() of %s" % (ts.where, word, t.text()))
            try:
                return fn(t)
            except KeyError:
                raise RuleError("%s: %s() of %s" % (ts.where, word, t.text()))
        return apply

    fixed = parse_type_name(word)

    def lookup(env):
        var = env.get(word)
        if var is not None:
            if var.kind != "type":
                raise RuleError("%s: %s is not a type variable" % (ts.where, word))
            return var.value
        if fixed is None:
            raise RuleError("%s: unknown type %s" % (ts.where, word))
        return fixed
    return lookup


def parse_domain(ts, sets):
    """A domain: a set name, a parenthesised list, or elements@widths."""
    def one():
        if ts.accept("("):
            items = []
            while not ts.accept(")"):
                kind, value = ts.peek()
                ts.i += 1
                if kind == "num":
                    items.append(Var("width", int(value)))
                elif kind == "str":
                    items.append(Var("text", value[1:-1]))
                elif kind == "ident" and value in SPACES:
                    items.append(Var("space", value))
                elif kind == "ident" and parse_type_name(value):
                    items.append(Var("type", parse_type_name(value)))
                else:
                    raise RuleError("%s: cannot read list item %r" % (ts.where, value))
            return items
        name = ts.take("ident")
        if name not in sets:
            raise RuleError("%s: unknown set %s" % (ts.where, name))
        return list(sets[name])

    first = one()
    if ts.accept("@"):
        widths = one()
        if any(v.kind != "type" or v.value.width != 1 for v in first) or any(
                w.kind != "width" for w in widths):
            raise RuleError("%s: @ needs elements on the left and widths on the right" % ts.where)
        return [Var("type", Type(elem=e.value.elem, width=w.value)) for e in first for w in widths]
    return first


def parse_bindings(ts, sets):
    out = []
    while True:
        name = ts.take("ident")
        ts.take("ident", "in")
        out.append((name, parse_domain(ts, sets)))
        if not ts.accept(","):
            return out


def parse_condition(ts):
    """Comparisons of size(T), width(T), elem(T), numbers and texts, joined by
    and/or from left to right."""
    def operand():
        kind, value = ts.peek()
        ts.i += 1
        if kind == "num":
            return lambda env, n=int(value): n
        if kind == "str":
            return lambda env, s=value[1:-1]: s
        if kind == "ident" and value in ("size", "width", "elem") and ts.peek()[1] == "(":
            ts.take("op", "(")
            inner = parse_type_expr(ts)
            ts.take("op", ")")
            if value == "size":
                return lambda env: inner(env).size()
            if value == "elem":
                return lambda env: inner(env).elem or ""
            return lambda env: inner(env).width
        if kind == "ident":
            def var(env, v=value):
                if v not in env or env[v].kind != "text":
                    raise RuleError("%s: %s is not a text variable" % (ts.where, v))
                return env[v].value
            return var
        raise RuleError("%s: cannot read condition at %r" % (ts.where, value))

    def comparison():
        left = operand()
        op = ts.take("op")
        right = operand()
        if op == "==":
            return lambda env: left(env) == right(env)
        if op == "!=":
            return lambda env: left(env) != right(env)
        raise RuleError("%s: unknown comparison %s" % (ts.where, op))

    terms = [comparison()]
    joins = []
    while ts.peek()[1] in ("and", "or"):
        joins.append(ts.take("ident"))
        terms.append(comparison())

    def test(env):
        result = terms[0](env)
        for join, term in zip(joins, terms[1:]):
            result = (result and term(env)) if join == "and" else (result or term(env))
        return result
    return test


# ---------------------------------------------------------------------------
# The rule files' model
# ---------------------------------------------------------------------------

class Record:
    def __init__(self, ret, params, flags, extension):
        self.ret, self.params, self.flags, self.extension = ret, params, flags, extension

    def key(self):
        return (self.ret, tuple(self.params), self.flags, self.extension)


class Form:
    def __init__(self, where):
        self.where = where
        self.ret = None
        self.params = []
        self.flags = None
        self.ext = "usual"
        self.bindings = []
        self.condition = None


class Group:
    def __init__(self, where, family, matcher):
        self.where, self.family, self.matcher = where, family, matcher
        self.patterns = []
        self.bindings = []
        self.condition = None
        self.records = None
        self.forms = []
        self.shared_forms = False


class Family:
    def __init__(self, name, records, where):
        self.name, self.records, self.where = name, records, where
        self.groups = []


def logical_lines(path):
    with open(path) as f:
        pending, start = "", 0
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not pending:
                start = number
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            line = pending + line
            pending = ""
            if line.strip():
                yield "%s:%d" % (os.path.basename(path), start), line
        if pending:
            raise RuleError("%s: continuation at the end of the file" % path)


def parse_rules(paths, known_extensions):
    families = []
    sets = {k: [Var("width", v) if isinstance(v, int) else Var("type", Type(elem=v))
                for v in vals] for k, vals in SETS.items()}
    for path in paths:
        family, group, matcher = None, None, "general"
        for where, line in logical_lines(path):
            ts = Tokens(tokenize(line, where), where)
            head = ts.peek()[1]
            if head == "set":
                ts.take()
                name = ts.take("ident")
                ts.take("op", "=")
                sets[name] = parse_domain(ts, sets)
            elif head == "family":
                ts.take()
                name = ts.take("ident")
                ts.take("ident", "records")
                family = Family(name, int(ts.take("num")), where)
                families.append(family)
                group, matcher = None, "general"
            elif head == "list":
                ts.take()
                matcher = ts.take("ident")
                if matcher not in ("general", "size_t"):
                    raise RuleError("%s: unknown list %s" % (where, matcher))
            elif head == "group":
                if family is None:
                    raise RuleError("%s: group outside a family" % where)
                group = Group(where, family, matcher)
                # Name patterns are whole words ("convert_{D}{SAT}"); the
                # clauses after them are tokenized as usual.
                words = line.split()[1:]
                while words and words[0] not in ("for", "where", "records", "same"):
                    if not re.fullmatch(r"[A-Za-z_0-9{}]+", words[0]):
                        raise RuleError("%s: %r is no name pattern" % (where, words[0]))
                    group.patterns.append(words.pop(0))
                ts = Tokens(tokenize(" ".join(words), where), where)
                while not ts.done():
                    word = ts.take("ident")
                    if word == "for":
                        group.bindings = parse_bindings(ts, sets)
                    elif word == "where":
                        group.condition = parse_condition(ts)
                    elif word == "records":
                        group.records = int(ts.take("num"))
                    elif word == "same":
                        # The forms of the family's group before this one.
                        ts.take("ident", "forms")
                        if not family.groups or not family.groups[-1].forms:
                            raise RuleError("%s: no group before this one has forms" % where)
                        group.forms = list(family.groups[-1].forms)
                        group.shared_forms = True
                    else:
                        raise RuleError("%s: unknown group clause %s" % (where, word))
                if not group.patterns or group.records is None:
                    raise RuleError("%s: a group needs names and a record count" % where)
                family.groups.append(group)
            else:
                if group is None:
                    raise RuleError("%s: form outside a group" % where)
                if group.shared_forms:
                    raise RuleError("%s: a group with the same forms has no forms of its own" % where)
                form = Form(where)
                form.ret = parse_type_expr(ts)
                ts.take("op", "(")
                if not ts.accept(")"):
                    while True:
                        form.params.append(parse_type_expr(ts))
                        if ts.accept(")"):
                            break
                        ts.take("op", ",")
                while not ts.done():
                    word = ts.take("ident")
                    if word == "flags":
                        form.flags = int(ts.take("hex"), 16)
                    elif word == "ext":
                        form.ext = ts.take("ident")
                        if form.ext not in ("none", "invalid") and form.ext not in known_extensions:
                            raise RuleError("%s: %s is no extension the declare hook knows"
                                            % (where, form.ext))
                    elif word == "for":
                        form.bindings = parse_bindings(ts, sets)
                    elif word == "where":
                        form.condition = parse_condition(ts)
                    else:
                        raise RuleError("%s: unknown clause %s" % (where, word))
                if form.flags is None:
                    raise RuleError("%s: a form needs its flags word" % where)
                group.forms.append(form)
    return families


def combinations(bindings):
    names = [n for n, _ in bindings]
    for values in itertools.product(*[d for _, d in bindings]):
        yield dict(zip(names, values))


def render_name(pattern, env, where):
    def sub(m):
        var = env.get(m.group(1))
        if var is None:
            raise RuleError("%s: unbound {%s} in a name" % (where, m.group(1)))
        if var.kind == "type":
            return var.value.name_text()
        if var.kind == "width":
            return "" if var.value == 1 else str(var.value)
        return var.value
    return re.sub(r"\{([A-Za-z_][A-Za-z_0-9]*)\}", sub, pattern)


def usual_gate(types):
    """The first double gives cl_khr_fp64, the first half cl_khr_fp16."""
    for t in types:
        if t.elem == "double":
            return "cl_khr_fp64"
        if t.elem == "half":
            return "cl_khr_fp16"
    return None


ATTRIBUTE_NIBBLES = (0, 1, 2, 4, 8)
VERSIONS = (110, 120, 200)


def expand(families):
    """Returns [(name, family, matcher, [Record])] in rule order, checked."""
    out, seen = [], {}
    for family in families:
        total = 0
        for group in family.groups:
            for genv in combinations(group.bindings):
                if group.condition and not group.condition(genv):
                    continue
                for pattern in group.patterns:
                    name = render_name(pattern, genv, group.where)
                    if not re.fullmatch(r"[A-Za-z_][A-Za-z_0-9]*", name):
                        raise RuleError("%s: %r is no identifier" % (group.where, name))
                    if name in seen:
                        raise RuleError("%s: %s is also named at %s" % (group.where, name, seen[name]))
                    seen[name] = group.where
                    records, keys = [], set()
                    for form in group.forms:
                        for fenv in combinations(form.bindings):
                            env = dict(genv)
                            env.update(fenv)
                            if form.condition and not form.condition(env):
                                continue
                            ret = form.ret(env)
                            params = [p(env) for p in form.params]
                            check_flags(form, len(params))
                            if form.ext == "usual":
                                ext = usual_gate([ret] + params)
                            else:
                                ext = None if form.ext == "none" else form.ext
                            rec = Record(ret.text(), [p.text() for p in params], form.flags, ext)
                            if rec.key() in keys:
                                raise RuleError("%s: %s gets the record %s(%s) twice"
                                                % (form.where, name, rec.ret, ", ".join(rec.params)))
                            keys.add(rec.key())
                            records.append(rec)
                    if len(records) != group.records:
                        raise RuleError("%s: %s has %d records, the group says %d"
                                        % (group.where, name, len(records), group.records))
                    total += len(records)
                    out.append((name, family.name, group.matcher, records))
        if total != family.records:
            raise RuleError("%s: family %s has %d records, it says %d"
                            % (family.where, family.name, total, family.records))
    return out


def check_flags(form, count):
    f = form.flags
    if f >> 24:
        raise RuleError("%s: flags 0x%x set bits above 23" % (form.where, f))
    if (f >> 20) & 0xF != count:
        raise RuleError("%s: flags 0x%x say %d parameters, the form has %d"
                        % (form.where, f, (f >> 20) & 0xF, count))
    if (f >> 16) & 0xF not in ATTRIBUTE_NIBBLES:
        raise RuleError("%s: flags 0x%x combine attribute bits" % (form.where, f))
    if f & 0xFFFF not in VERSIONS:
        raise RuleError("%s: flags 0x%x give version %d" % (form.where, f, f & 0xFFFF))


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Pool:
    """NUL-separated texts with their offsets, each text stored once."""

    def __init__(self):
        self.offsets, self.size, self.texts = {}, 0, []

    def add(self, text):
        if text not in self.offsets:
            self.offsets[text] = self.size
            self.texts.append(text)
            self.size += len(text) + 1
        return self.offsets[text]

    def emit(self, name):
        lines = ["static const char %s[] =" % name]
        for t in self.texts:
            lines.append("    %s \"\\0\"" % c_string(t))
        lines[-1] += ";"
        return "\n".join(lines)


def write_tables(expanded, families, known_extensions, out):
    texts = Pool()          # type texts and extension texts
    names = Pool()
    seqs, seq_index = [], {}        # shared sequences of type texts
    rows, tables = [], {}           # shared record tables
    entries = []
    extensions = ["invalid"] + list(known_extensions)
    for name, family, matcher, records in expanded:
        table = tuple(r.key() for r in records)
        if table not in tables:
            tables[table] = (len(rows), len(records))
            for r in records:
                seq = (r.ret,) + tuple(r.params)
                if seq not in seq_index:
                    seq_index[seq] = len(seqs)
                    seqs.extend(texts.add(t) for t in seq)
                ext = 0 if r.extension is None else 1 + extensions.index(r.extension)
                rows.append((r.flags, seq_index[seq], ext))
        first, count = tables[table]
        entries.append((names.add(name), first, count, matcher,
                        [f.name for f in families].index(family), name))
    for limit, what in ((len(rows), "rows"), (len(seqs), "type sequences"),
                        (texts.size, "type texts"), (names.size, "name texts")):
        if limit > 0xFFFF:
            raise RuleError("%d %s do not fit the 16-bit table fields" % (limit, what))
    ext_offsets = [texts.add(e) for e in extensions]

    o = ["/* Generated by clcc_builtins_gen.py from the builtin rule files. */",
         "",
         texts.emit("clccp_type_texts"),
         "",
         names.emit("clccp_name_texts"),
         "",
         "/* Offsets of the extension texts: 0 is none, 1 \"invalid\", then the",
         " * extensions the declare hook knows, in its order. */",
         "static const uint16_t clccp_extension_offsets[] = {",
         "    0, " + ", ".join(str(x) for x in ext_offsets) + ",",
         "};",
         "",
         "/* Result and parameter texts of the records, each record's run once. */",
         "static const uint16_t clccp_type_sequences[] = {"]
    for i in range(0, len(seqs), 12):
        o.append("    " + ", ".join(str(x) for x in seqs[i:i + 12]) + ",")
    o += ["};", "",
          "/* { flags word, first type text in clccp_type_sequences, extension } */",
          "static const clccp_row clccp_rows[] = {"]
    for flags, seq, ext in rows:
        o.append("    { 0x%06x, %d, %d, 0 }," % (flags, seq, ext))
    o += ["};", "",
          "/* { name text, first row, rows, list, family } in rule order */",
          "static const clccp_name_entry clccp_names[] = {"]
    for noff, first, count, matcher, fam, name in entries:
        o.append("    { %d, %d, %d, %s, %d }, /* %s */"
                 % (noff, first, count,
                    "CLCCP_LIST_SIZE_T" if matcher == "size_t" else "CLCCP_LIST_GENERAL", fam, name))
    o += ["};", "",
          "static const clccp_family_entry clccp_families[] = {"]
    for f in families:
        o.append("    { %s, %d }," % (c_string(f.name), f.records))
    o += ["};", ""]
    write_if_changed(os.path.join(out, "zuno_clcc_builtin_tables.inc"), "\n".join(o) + "\n")
    return entries


def emit_tree(names, indent, out):
    """names: [(text, id)] all of one length; switches until one is left."""
    pad = "    " * indent
    if len(names) == 1:
        text, ident = names[0]
        out.append("%sreturn clccp_leaf<%d>(s, %s, %d);" % (pad, ident, c_string(text), len(text)))
        return
    length = len(names[0][0])
    best = None
    for pos in range(length):
        groups = {}
        for n in names:
            groups.setdefault(n[0][pos], []).append(n)
        score = (len(groups), -max(len(g) for g in groups.values()))
        if best is None or score > best[0]:
            best = (score, pos, groups)
    _, pos, groups = best
    out.append("%sswitch (s[%d]) {" % (pad, pos))
    for ch in sorted(groups):
        out.append("%scase '%s':" % (pad, ch))
        emit_tree(groups[ch], indent + 1, out)
    out.append("%sdefault:" % pad)
    out.append("%s    return nullptr;" % pad)
    out.append("%s}" % pad)


def write_matchers(entries, out):
    o = ["/* Generated by clcc_builtins_gen.py from the builtin rule files. */", ""]
    for matcher, fn in (("general", "clccp_match_general"), ("size_t", "clccp_match_size_t")):
        listed = [(name, i) for i, (_, _, _, m, _, name) in enumerate(entries) if m == matcher]
        longest = max((len(n) for n, _ in listed), default=0)
        o += ["static clcc_builtin_declarer %s(const char *s)" % fn, "{",
              "    const size_t n = strnlen(s, %d);" % (longest + 1),
              "    switch (n) {"]
        by_length = {}
        for n in listed:
            by_length.setdefault(len(n[0]), []).append(n)
        for length in sorted(by_length):
            o.append("    case %d:" % length)
            emit_tree(by_length[length], 2, o)
        o += ["    default:", "        return nullptr;", "    }", "}", ""]
    write_if_changed(os.path.join(out, "zuno_clcc_builtin_match.inc"), "\n".join(o) + "\n")


def write_if_changed(path, text):
    """Leaves an unchanged output alone, so nothing downstream rebuilds."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def read_known_extensions(path):
    with open(path) as f:
        names = re.findall(r'^CLCC_KNOWN_EXTENSION\("([a-z0-9_]+)"\)', f.read(), re.M)
    if not names:
        raise RuleError("%s lists no extension" % path)
    return names


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    try:
        known = read_known_extensions(argv[1])
        families = parse_rules(argv[3:], known)
        expanded = expand(families)
        os.makedirs(argv[2], exist_ok=True)
        entries = write_tables(expanded, families, known, argv[2])
        write_matchers(entries, argv[2])
    except RuleError as e:
        sys.stderr.write("clcc_builtins_gen.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

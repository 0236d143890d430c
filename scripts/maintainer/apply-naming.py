#!/usr/bin/python3
"""Applies the naming rule for free functions to the whole tree (maintainers only).

The rule (README, "Layout"): free functions are camelCase with no prefix; those a header
under src/<layer>/ declares live in the namespace of that layer (core, store, mail, engine,
framework, ui; src/app has none); functions of one .cpp only stay in its anonymous
namespace (or are static). A named namespace declared in a layer's header that holds
functions (mailplatform, CampaignStatistics, ...) moves as a whole into the layer's
namespace, keeping its name (mail::mailplatform).

The compiler decides what refers to what: every translation unit of build/compile_commands.json
(and the benchmark and fuzz sources, with the flags of a test) is parsed with libclang, and
only the places that refer to one of our free functions or moved namespaces are rewritten.
A reference outside the function's new namespace is qualified (core::execQuery); inside it,
it stays unqualified unless a member, a variable or a nearer function of the same name would
then be found instead. Declarations in headers are wrapped in `namespace <layer> {`; definitions
in .cpp files are written qualified. Comments follow for names that can only mean the
function (q-prefixed or with two capitals or more); README and docs/ are left to the reader.

Run it on a configured and built tree (the generated ui_*.h and *.moc files must exist):

    apt-get install python3-clang-14
    cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON   # with the usual options
    cmake --build build
    scripts/maintainer/apply-naming.py            # rewrites the tree in place
    scripts/maintainer/apply-naming.py --dry-run  # only prints what it would do

Running it again on its own result changes nothing. What it cannot do by itself is printed at
the end under "NOT HANDLED"; those places need a hand.
"""

import argparse
import collections
import ctypes
import json
import multiprocessing
import os
import re
import shlex
import sys

import clang.cindex as ci

ROOTS = ('src', 'tests', 'bench', 'tools')
LAYERS = ('core', 'store', 'mail', 'engine', 'framework', 'ui')
HEADER_EXT = ('.h', '.hpp')
# Names Qt or the toolchain look up by themselves, and entry points.
KEEP = {'main', 'qHash', 'qHashMulti', 'qHashRange', 'swap', 'begin', 'end',
        'LLVMFuzzerTestOneInput', 'LLVMFuzzerInitialize'}

K = ci.CursorKind
FUNC_KINDS = (K.FUNCTION_DECL, K.FUNCTION_TEMPLATE)
METHOD_KINDS = (K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR, K.CONVERSION_FUNCTION)
CLASS_KINDS = (K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL, K.CLASS_TEMPLATE,
               K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION)
VAR_KINDS = (K.VAR_DECL, K.PARM_DECL)

REPO = None


def new_name(name):
    """camelCase without the q prefix: qReadPicture -> readPicture, SQLText -> sqlText."""
    if re.match(r'q[A-Z]', name):
        name = name[1:]
    m = re.match(r'[A-Z]+', name)
    if not m:
        return name
    run = m.group(0)
    if len(run) == len(name):
        return name.lower()
    if len(run) > 1 and name[len(run)].islower():
        run = run[:-1]
    return run.lower() + name[len(run):]


def layer_of(rel):
    parts = rel.split('/')
    if len(parts) > 2 and parts[0] == 'src' and parts[1] in LAYERS:
        return parts[1]
    return None


def is_header(rel):
    return rel.endswith(HEADER_EXT)


# ---------------------------------------------------------------- libclang side (workers)

_lib = None
_file_cache = {}


def _setup_lib():
    global _lib
    _lib = ci.conf.lib
    _lib.clang_getFileLocation.argtypes = [ci.SourceLocation, ctypes.POINTER(ci.c_object_p),
                                           ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                                           ctypes.POINTER(ctypes.c_uint)]
    _lib.clang_getFileLocation.restype = None


def floc(loc):
    """(repo-relative file, byte offset) of a location: a macro argument's own place, a
    macro body's place of expansion. None outside the repository's roots."""
    f = ci.c_object_p()
    line = ctypes.c_uint()
    col = ctypes.c_uint()
    off = ctypes.c_uint()
    _lib.clang_getFileLocation(loc, ctypes.byref(f), ctypes.byref(line), ctypes.byref(col),
                               ctypes.byref(off))
    if not f:
        return None
    fid = ctypes.cast(f, ctypes.c_void_p).value
    name = _file_cache.get(fid)
    if name is None:
        full = os.path.realpath(ci.File(f).name)
        rel = os.path.relpath(full, REPO)
        name = rel if rel.split('/')[0] in ROOTS else ''
        _file_cache[fid] = name
    if not name:
        return None
    return (name, off.value)


def ns_path(cur):
    """Names of the namespaces that semantically contain cur, outermost first ('' = anonymous),
    or None when a class or function is in the way."""
    path = []
    p = cur.semantic_parent
    while p is not None and p.kind != K.TRANSLATION_UNIT:
        if p.kind != K.NAMESPACE:
            return None
        path.append(p.spelling)
        p = p.semantic_parent
    return tuple(reversed(path))


def func_key(cur):
    """Identity of a free function (all its overloads together), or None."""
    if cur.kind not in FUNC_KINDS:
        return None
    path = ns_path(cur)
    if path is None:
        return None
    internal = '' in path or cur.storage_class == ci.StorageClass.STATIC
    canon = floc(cur.canonical.location)
    if canon is None:
        return None
    owner = canon[0] if internal else ''
    return (owner, path, cur.spelling)


class Walker:
    def __init__(self):
        self.decls = {}      # (file, off) -> record
        self.refs = {}       # (file, off) -> record
        self.nsdecls = {}
        self.nsrefs = {}
        self.var_names = set()     # variables at namespace scope
        self.frames = []           # names of the locals and parameters of the functions being walked
        self.other_names = collections.defaultdict(set)   # spelling -> kinds (not free functions)
        self.seen_top = set()
        self.member_cache = {}
        self.walked_files = set()

    def members(self, cls):
        usr = cls.get_usr()
        if usr in self.member_cache:
            return self.member_cache[usr]
        names = set()
        self.member_cache[usr] = names
        for c in cls.get_children():
            if c.kind in METHOD_KINDS or c.kind in (K.FIELD_DECL, K.VAR_DECL, K.FUNCTION_TEMPLATE,
                                                    K.ENUM_CONSTANT_DECL):
                names.add(c.spelling)
            elif c.kind == K.ENUM_DECL:
                names.update(e.spelling for e in c.get_children())
            elif c.kind == K.CXX_BASE_SPECIFIER:
                base = c.type.get_declaration()
                if base is not None and base.kind in CLASS_KINDS:
                    names |= self.members(base)
        return names

    def run(self, tu):
        for c in tu.cursor.get_children():
            where = floc(c.location)
            if where is None:
                continue
            k = (where, c.kind.value)
            if k in self.seen_top:
                continue
            self.seen_top.add(k)
            self.walked_files.add(where[0])
            self.visit(c, (('ns', ()),), ())

    def visit(self, c, ctx, classes):
        kind = c.kind
        if kind == K.NAMESPACE:
            where = floc(c.location)
            if where:
                self.nsdecls[where] = dict(name=c.spelling, glob=c.lexical_parent.kind == K.TRANSLATION_UNIT,
                                           file=where[0], off=where[1])
            path = ns_path(c)
            inner = ctx + (('ns', (path or ()) + (c.spelling,)),)
            for ch in c.get_children():
                self.visit(ch, inner, classes)
            return
        if kind in FUNC_KINDS:
            key = func_key(c)
            if key is not None:
                self.record_decl(c, key)
                inner = ctx + (('fn', key),)
            else:
                inner = ctx
            self.frames.append(set())
            for ch in c.get_children():
                self.visit(ch, inner if ch.kind == K.COMPOUND_STMT else ctx, classes)
            self.frames.pop()
            return
        if kind in CLASS_KINDS or kind in METHOD_KINDS:
            if kind in CLASS_KINDS:
                cls = c
                self.other_names[c.spelling].add('class')
            else:
                cls = c.semantic_parent
                self.other_names[c.spelling].add('method')
            path = ns_path(cls) if cls is not None else None
            inner = ctx + (('class', path or ()),)
            inner_classes = classes + ((cls,) if cls is not None and cls.kind in CLASS_KINDS else ())
            if kind in METHOD_KINDS:
                self.frames.append(set())
            for ch in c.get_children():
                # The qualifier of an out-of-line definition is read where the definition stands.
                if kind in METHOD_KINDS and ch.kind in (K.NAMESPACE_REF, K.TYPE_REF):
                    self.visit(ch, ctx, classes)
                else:
                    self.visit(ch, inner, inner_classes)
            if kind in METHOD_KINDS:
                self.frames.pop()
            return
        if kind in (K.DECL_REF_EXPR, K.OVERLOADED_DECL_REF):
            self.record_ref(c, ctx, classes)
        elif kind == K.NAMESPACE_REF:
            r = c.referenced
            where = floc(c.location)
            if r is not None and where and r.semantic_parent is not None \
                    and r.semantic_parent.kind == K.TRANSLATION_UNIT:
                self.nsrefs[where] = dict(name=c.spelling, file=where[0], off=where[1], ctx=ctx[-1])
        elif kind in VAR_KINDS:
            (self.frames[-1] if self.frames else self.var_names).add(c.spelling)
            self.other_names[c.spelling].add('var')
        elif kind in (K.FIELD_DECL, K.ENUM_CONSTANT_DECL, K.TYPEDEF_DECL, K.TYPE_ALIAS_DECL, K.ENUM_DECL):
            self.other_names[c.spelling].add('other')
        for ch in c.get_children():
            self.visit(ch, ctx, classes)

    def record_decl(self, c, key):
        where = floc(c.location)
        if where is None or where in self.decls:
            return
        lp = c.lexical_parent
        start = floc(c.extent.start)
        end = floc(c.extent.end)
        self.decls[where] = dict(
            key=key, file=where[0], off=where[1], name=c.spelling,
            definition=c.is_definition(),
            lexical=lp.kind.name if lp is not None else 'NONE',
            start=start[1] if start and start[0] == where[0] else None,
            end=end[1] if end and end[0] == where[0] else None,
            extern_c=any(p.kind == K.LINKAGE_SPEC for p in [lp] if p is not None),
            in_header=is_header(where[0]))

    def record_ref(self, c, ctx, classes):
        targets = []
        if c.kind == K.OVERLOADED_DECL_REF:
            n = _lib.clang_getNumOverloadedDecls(c)
            for i in range(n):
                targets.append(_lib.clang_getOverloadedDecl(c, i))
        else:
            r = c.referenced
            if r is not None:
                targets.append(r)
        keys = set()
        for t in targets:
            if t is None or t.kind not in FUNC_KINDS:
                continue
            if t.kind == K.FUNCTION_DECL:
                tmpl = ci.conf.lib.clang_getSpecializedCursorTemplate(t)
                if tmpl is not None and tmpl.kind == K.FUNCTION_TEMPLATE:
                    t = tmpl
            k = func_key(t)
            if k is not None:
                keys.add(k)
        if not keys:
            return
        where = floc(c.location)
        if where is None:
            return
        shadow_members = set()
        for cls in classes:
            shadow_members |= self.members(cls)
        names = {k[2] for k in keys}
        shadow = {new_name(n) for n in names} & shadow_members
        local = set().union(*self.frames) if self.frames else set()
        local_shadow = {new_name(n) for n in names} & local
        self.refs[where] = dict(keys=sorted(keys), file=where[0], off=where[1], name=c.spelling,
                                ctx=ctx[-1], member_shadow=bool(shadow), local_shadow=bool(local_shadow))


def parse_args_of(entry):
    if 'arguments' in entry:
        args = list(entry['arguments'])
    else:
        args = shlex.split(entry['command'])
    out = []
    skip = False
    src = os.path.realpath(os.path.join(entry['directory'], entry['file']))
    # Drop the launcher and compiler, the output and the source itself.
    i = 0
    while i < len(args) and not args[i].startswith('-'):
        i += 1
    for a in args[i:]:
        if skip:
            skip = False
            continue
        if a in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if a in ('-c', '-MD', '-MMD') or a.startswith('-fdiagnostics'):
            continue
        if not a.startswith('-') and os.path.realpath(os.path.join(entry['directory'], a)) == src:
            continue
        if a.startswith('-I') and len(a) > 2 and not os.path.isabs(a[2:]):
            a = '-I' + os.path.join(entry['directory'], a[2:])
        out.append(a)
    return out + ['-Wno-everything', '-ferror-limit=0']


def work(job):
    global REPO
    REPO = job['repo']
    if _lib is None:
        _setup_lib()
    index = ci.Index.create()
    w = Walker()
    errors = []
    for path, args, cwd in job['tus']:
        os.chdir(cwd)
        _file_cache.clear()
        try:
            tu = index.parse(path, args=args,
                             options=ci.TranslationUnit.PARSE_INCOMPLETE | 0x200)  # KeepGoing
        except ci.TranslationUnitLoadError as e:
            errors.append('%s: %s' % (path, e))
            continue
        errs = [d for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
        if errs:
            errors.append('%s: %d errors, first: %s' % (os.path.relpath(path, REPO), len(errs), errs[0]))
        w.run(tu)
        del tu
    return dict(decls=w.decls, refs=w.refs, nsdecls=w.nsdecls, nsrefs=w.nsrefs,
                var_names=w.var_names, other_names=dict(w.other_names),
                walked=w.walked_files, errors=errors)


# ---------------------------------------------------------------- analysis (main process)

def collect(build, jobs):
    cc = json.load(open(os.path.join(build, 'compile_commands.json')))
    tus = []
    seen = set()
    fallback = None
    for e in cc:
        full = os.path.realpath(os.path.join(e['directory'], e['file']))
        rel = os.path.relpath(full, REPO)
        if rel.split('/')[0] not in ROOTS or full in seen:
            continue
        seen.add(full)
        args = parse_args_of(e)
        tus.append((full, args, e['directory']))
        if rel.startswith('tests/') and (fallback is None or len(args) > len(fallback[0])):
            fallback = (args, e['directory'])
    # Sources no target of this configuration builds (benchmarks, the fuzz target).
    for root in ROOTS:
        for d, _, files in os.walk(os.path.join(REPO, root)):
            for f in files:
                full = os.path.realpath(os.path.join(d, f))
                if f.endswith('.cpp') and full not in seen and fallback:
                    extra = ['-I' + d, '-DPELLIMORE_BASE_DB="none"']
                    tus.append((full, fallback[0] + extra, fallback[1]))
    # Spread the units in two interleaved halves; each worker skips headers it walked.
    chunks = [dict(repo=REPO, tus=tus[i::jobs]) for i in range(jobs)]
    # Smaller jobs keep the progress visible and the memory low.
    small = []
    for ch in chunks:
        for i in range(0, len(ch['tus']), 12):
            small.append(dict(repo=REPO, tus=ch['tus'][i:i + 12]))
    merged = dict(decls={}, refs={}, nsdecls={}, nsrefs={}, var_names=set(),
                  other_names=collections.defaultdict(set), walked=set(), errors=[])
    done = 0
    with multiprocessing.Pool(jobs) as pool:
        for res in pool.imap_unordered(work, small):
            for k in ('decls', 'refs', 'nsdecls', 'nsrefs'):
                for where, rec in res[k].items():
                    if k == 'refs' and where in merged[k]:
                        old = merged[k][where]
                        old['keys'] = sorted(set(old['keys']) | set(rec['keys']))
                        old['member_shadow'] = old['member_shadow'] or rec['member_shadow']
                        old['local_shadow'] = old['local_shadow'] or rec['local_shadow']
                    else:
                        merged[k].setdefault(where, rec)
            merged['var_names'] |= res['var_names']
            for n, kinds in res['other_names'].items():
                merged['other_names'][n] |= kinds
            merged['walked'] |= res['walked']
            merged['errors'] += res['errors']
            done += len(res['errors']) * 0 + 1
            print('  parsed %d/%d groups' % (done, len(small)), file=sys.stderr, flush=True)
    return merged, len(tus)


class Plan:
    def __init__(self, data):
        self.d = data
        self.unhandled = []
        self.edits = collections.defaultdict(list)   # file -> [(off, old, new)]
        self.wraps = collections.defaultdict(list)   # file -> [(startoff, endoff, nsname)]
        self.texts = {}
        self.renames = {}

    def text(self, f):
        if f not in self.texts:
            with open(os.path.join(REPO, f), 'rb') as fh:
                self.texts[f] = fh.read()
        return self.texts[f]

    def line_of(self, f, off):
        return self.text(f).count(b'\n', 0, off) + 1

    def note(self, f, off, why):
        self.unhandled.append('%s:%d: %s' % (f, self.line_of(f, off), why))

    def analyse(self):
        d = self.d
        decls_by_key = collections.defaultdict(list)
        for rec in d['decls'].values():
            decls_by_key[rec['key']].append(rec)
        self.all_keys = set(decls_by_key)

        # Named namespaces at file level that hold our functions, declared in a layer's header.
        ns_layers = collections.defaultdict(set)
        for rec in d['nsdecls'].values():
            if rec['glob'] and rec['name'] and is_header(rec['file']) and layer_of(rec['file']):
                ns_layers[rec['name']].add(layer_of(rec['file']))
        with_functions = {k[1][0] for k in self.all_keys if k[1] and k[1][0]}
        self.moved_ns = {}
        for name, layers in ns_layers.items():
            if name in LAYERS or name not in with_functions:
                continue
            if len(layers) > 1:
                self.unhandled.append('namespace %s is declared in the headers of %s: left where it is'
                                      % (name, ', '.join(sorted(layers))))
                continue
            self.moved_ns[name] = next(iter(layers))

        # Target namespace and name of each function.
        self.target = {}
        refs_by_key = collections.defaultdict(set)
        for ref in d['refs'].values():
            for k in ref['keys']:
                refs_by_key[(k[0], tuple(k[1]), k[2])].add(ref['file'])
        self.make_static = []
        for key, recs in decls_by_key.items():
            owner, path, name = key
            recs = [r for r in recs if self.text(r['file'])[r['off']:r['off'] + len(name)] == name.encode()]
            if not recs:
                continue   # made by a macro (Q_INIT_RESOURCE, Q_CONSTRUCTOR_FUNCTION...)
            if any(r['extern_c'] for r in recs) or name in KEEP or name.startswith(('operator', 'qt_', 'Q_')):
                continue
            target = self.post_ns(path)
            if not path and not owner:
                layers = {layer_of(r['file']) for r in recs if r['in_header'] and layer_of(r['file'])}
                if len(layers) > 1:
                    self.unhandled.append('%s is declared in the headers of %s: left where it is'
                                          % (name, ', '.join(sorted(layers))))
                    continue
                if layers:
                    target = (next(iter(layers)),)
                elif not any(r['in_header'] for r in recs) and recs[0]['file'].startswith('src/'):
                    # Used in its own .cpp only: static, as the rule says.
                    files = {r['file'] for r in recs} | refs_by_key.get(key, set())
                    defs = [r for r in recs if r['definition']]
                    if len(files) == 1 and len(recs) == 1 and defs and defs[0]['start'] is not None \
                            and self.text(defs[0]['file'])[defs[0]['start']:defs[0]['start'] + 8] != b'template':
                        self.make_static.append(defs[0])
                    else:
                        self.note(recs[0]['file'], recs[0]['off'],
                                  '%s has external linkage but no header declares it: make it static or '
                                  'declare it in a header' % name)
            nn = new_name(name)
            if '_' in nn:
                self.note(recs[0]['file'], recs[0]['off'], '%s has underscores: not renamed' % name)
                nn = name
            self.target[key] = (target, nn)

        # Names per final namespace, to find collisions and hidden names.
        final = collections.defaultdict(set)
        for key in self.all_keys:
            t, nn = self.target.get(key, (self.post_ns(key[1]), key[2]))
            final[(self.clean(t), nn)].add(key)
        for (t, nn), keys in final.items():
            if len(keys) < 2:
                continue
            for key in keys:
                # Two functions of one name clash unless each is private to its own .cpp.
                others = [k for k in keys if k != key and not (k[0] and key[0] and k[0] != key[0])
                          and self.meet(k, key, decls_by_key)]
                if others and key in self.target and self.target[key][1] != key[2]:
                    self.unhandled.append('%s would become %s, which %s already is%s: not renamed'
                                          % (key[2], '::'.join(t + (nn,)), ', '.join(k[2] for k in others),
                                             ' (in %s)' % others[0][0] if others[0][0] else ''))
                    self.target[key] = (self.target[key][0], key[2])
        self.final_names = collections.defaultdict(set)   # (owner, namespace) -> names
        for key in self.all_keys:
            t, nn = self.target.get(key, (self.post_ns(key[1]), key[2]))
            self.final_names[(key[0], self.clean(t))].add(nn)
        for key, (t, nn) in list(self.target.items()):
            if key[2] != nn and nn in d['other_names'] and 'class' in d['other_names'][nn]:
                self.unhandled.append('%s would become %s, the name of a type: not renamed' % (key[2], nn))
                self.target[key] = (t, key[2])
        for rec in self.make_static:
            self.edits[rec['file']].append((rec['start'], '', 'static '))
        self.renames = {k: v for k, v in self.target.items()
                        if v[1] != k[2] or self.clean(v[0]) != self.clean(self.post_ns(k[1]))}

    def meet(self, a, b, decls_by_key):
        """Whether two functions of one name can be seen together: both public, or the file
        of the private one includes a header that declares the other."""
        if not a[0] and not b[0]:
            return True
        private, public = (a, b) if a[0] else (b, a)
        headers = {os.path.basename(r['file']) for r in decls_by_key[public] if r['in_header']}
        text = self.text(private[0])
        return any(re.search(rb'#\s*include\s*["<]([^">]*/)?' + re.escape(h.encode()) + rb'[">]', text)
                   for h in headers) or not headers

    @staticmethod
    def clean(path):
        return tuple(p for p in path if p)

    def post_ns(self, path):
        path = tuple(path)
        if path and path[0] in self.moved_ns:
            return (self.moved_ns[path[0]],) + path
        return path

    def moves_alone(self, key):
        """The function itself goes into a layer namespace (not with its namespace)."""
        return key in self.renames and not key[1] and self.renames[key][0] != ()

    def scope_of(self, ctx):
        kind, val = ctx
        if kind == 'fn':
            if val in self.target:
                return self.clean(self.target[val][0])
            return self.clean(self.post_ns(val[1]))
        return self.clean(self.post_ns(val))

    # ------------------------------------------------------------ edits

    def replace(self, f, off, old, new):
        if self.text(f)[off:off + len(old.encode())] != old.encode():
            self.note(f, off, 'expected %s here (a macro?): left alone' % old)
            return
        self.edits[f].append((off, old, new))

    def qualified_before(self, f, off):
        """'name' when a qualifier such as X:: precedes, 'global' for a lone ::, else None."""
        t = self.text(f)
        i = off
        while i > 0 and t[i - 1:i] in b' \t':
            i -= 1
        if t[i - 2:i] != b'::':
            return None
        i -= 2
        while i > 0 and t[i - 1:i] in b' \t':
            i -= 1
        c = t[i - 1:i]
        if c and (c.isalnum() or c in b'_>'):
            return 'name'
        return 'global'

    def plan_refs(self):
        var_names = self.d['var_names']
        for where, ref in sorted(self.d['refs'].items()):
            keys = [tuple(k[:2]) + (k[2],) for k in ref['keys']]
            keys = [(k[0], tuple(k[1]), k[2]) for k in keys]
            mine = [k for k in keys if k in self.renames]
            if not mine:
                continue
            targets = {self.renames[k] for k in mine}
            if len(targets) > 1:
                self.note(ref['file'], ref['off'], '%s refers to several functions: left alone' % ref['name'])
                continue
            (target, nn), = targets
            key = mine[0]
            old = ref['name']
            if old != key[2]:
                self.note(ref['file'], ref['off'], 'expected %s here, found %s' % (key[2], old))
                continue
            f, off = ref['file'], ref['off']
            q = self.qualified_before(f, off)
            tgt = self.clean(target)
            if q == 'name':
                new = nn
            elif q == 'global':
                new = '::'.join(tgt + (nn,)) if key[1] == () else nn
            else:
                scope = self.scope_of(tuple(ref['ctx']) if not isinstance(ref['ctx'], tuple) else ref['ctx'])
                visible = scope[:len(tgt)] == tgt
                changed = nn != old or tgt != self.clean(self.post_ns(key[1]))
                hidden = False
                for n in range(len(tgt) + 1, len(scope) + 1):
                    if nn in self.final_names.get(('', scope[:n]), ()) or \
                            nn in self.final_names.get((f, scope[:n]), ()):
                        hidden = True
                shadow = changed and (ref['member_shadow'] or ref['local_shadow']
                                      or (nn != old and nn in var_names))
                if visible and not shadow and not hidden:
                    new = nn
                elif tgt:
                    new = '::'.join(tgt + (nn,))
                else:
                    new = '::' + nn
            if new != old:
                self.replace(f, off, old, new)

    def plan_decls(self):
        for where, rec in sorted(self.d['decls'].items()):
            key = rec['key']
            key = (key[0], tuple(key[1]), key[2])
            if key not in self.renames:
                continue
            target, nn = self.renames[key]
            f, off, old = rec['file'], rec['off'], rec['name']
            if not self.moves_alone(key) or rec['lexical'] == 'NAMESPACE':
                if nn != old:
                    self.replace(f, off, old, nn)
                continue
            if rec['lexical'] != 'TRANSLATION_UNIT':
                self.note(f, off, '%s is declared inside %s: move it to %s by hand'
                          % (old, rec['lexical'], '::'.join(target)))
                continue
            tgt = '::'.join(self.clean(target))
            if rec['definition'] and not rec['in_header']:
                self.replace(f, off, old, tgt + '::' + nn)
                continue
            if rec['start'] is None or rec['end'] is None:
                self.note(f, off, '%s: its declaration comes from a macro: wrap it by hand' % old)
                continue
            if nn != old:
                self.replace(f, off, old, nn)
            self.wraps[f].append((rec['start'], rec['end'], tgt, old))

    def plan_namespaces(self):
        for where, rec in sorted(self.d['nsdecls'].items()):
            if rec['glob'] and rec['name'] in self.moved_ns:
                layer = self.moved_ns[rec['name']]
                self.replace(rec['file'], rec['off'], rec['name'], layer + '::' + rec['name'])
        for where, ref in sorted(self.d['nsrefs'].items()):
            name = ref['name']
            if name not in self.moved_ns:
                continue
            layer = self.moved_ns[name]
            f, off = ref['file'], ref['off']
            if self.qualified_before(f, off) == 'name':
                continue
            scope = self.scope_of(tuple(ref['ctx']))
            if scope[:1] == (layer,):
                continue
            self.replace(f, off, name, layer + '::' + name)

    def plan_wraps(self):
        """Consecutive declarations with only blank or comment lines between them share one block."""
        self.insertions = collections.defaultdict(list)   # file -> [(off, text)]
        for f, items in self.wraps.items():
            t = self.text(f)
            lines = t.split(b'\n')
            starts = [0]
            for ln in lines:
                starts.append(starts[-1] + len(ln) + 1)

            def line_idx(o):
                lo, hi = 0, len(starts) - 1
                while lo < hi - 1:
                    mid = (lo + hi) // 2
                    if starts[mid] <= o:
                        lo = mid
                    else:
                        hi = mid
                return lo
            spans = []
            for start, end, ns, name in sorted(set(items)):
                a = line_idx(start)
                b = line_idx(end)
                if not re.fullmatch(rb'\s*(\[\[[^\]]*\]\]\s*)*', t[starts[a]:start]):
                    self.note(f, start, '%s shares its line with another declaration: wrap it by hand' % name)
                    continue
                rest = t[end:starts[b + 1] - 1] if b + 1 < len(starts) else t[end:]
                if not re.match(rb'^\s*;?\s*(//.*)?$', rest):
                    self.note(f, start, '%s: something follows it on its last line: wrap it by hand' % name)
                    continue
                # Its comment lines above go in with it.
                while a > 0:
                    above = lines[a - 1].strip()
                    if above.startswith(b'//'):
                        a -= 1
                    elif above.endswith(b'*/'):
                        while a > 0 and b'/*' not in lines[a - 1]:
                            a -= 1
                        a -= 1
                    else:
                        break
                spans.append([a, b, ns])
            spans.sort()
            merged = []
            for a, b, ns in spans:
                if merged and merged[-1][2] == ns:
                    between = lines[merged[-1][1] + 1:a]
                    if all(not x.strip() or x.strip().startswith((b'//', b'/*', b'*')) for x in between):
                        merged[-1][1] = max(merged[-1][1], b)
                        continue
                if merged and a <= merged[-1][1]:
                    self.note(f, starts[a], 'overlapping declarations: wrap by hand')
                    continue
                merged.append([a, b, ns])
            for a, b, ns in merged:
                self.insertions[f].append((starts[a], 'namespace %s {\n' % ns))
                self.insertions[f].append((starts[b + 1] if b + 1 < len(starts) else len(t),
                                           '} // namespace %s\n' % ns))

    # ------------------------------------------------------------ comments and documents

    def prose_names(self):
        """Old names that can only mean the function: q-prefixed or two capitals or more, and
        no other declaration spells them so."""
        out = {}
        counts = collections.Counter(k[2] for k in self.all_keys)
        for key, (target, nn) in self.renames.items():
            old = key[2]
            if old == nn or counts[old] > 1 or old in self.d['other_names']:
                continue
            if re.match(r'q[A-Z]', old) or len(re.findall(r'[A-Z]', old)) >= 2:
                out[old] = nn
        return out

    def plan_prose(self, dry):
        names = self.prose_names()
        if not names:
            return
        pat = re.compile(r'\b(' + '|'.join(sorted(map(re.escape, names), key=len, reverse=True)) + r')\b')
        files = []
        for root in ROOTS:
            for d, _, fs in os.walk(os.path.join(REPO, root)):
                for f in fs:
                    if f.endswith(('.h', '.cpp', '.hpp', '.in')):
                        files.append(os.path.relpath(os.path.join(d, f), REPO))
        leftovers = []
        for f in files:
            t = self.text(f).decode('utf-8', 'replace')
            for a, b, is_code in spans_of(t):
                for m in pat.finditer(t, a, b):
                    off = len(t[:m.start()].encode())
                    if is_code:
                        leftovers.append((f, off, m.group(1)))
                    else:
                        self.edits[f].append((off, m.group(1), names[m.group(1)]))
        return leftovers

    # ------------------------------------------------------------ writing

    def apply(self, dry):
        changed = []
        for f in sorted(set(self.edits) | set(getattr(self, 'insertions', {}))):
            t = self.text(f)
            ops = {}
            for off, old, new in self.edits.get(f, []):
                prev = ops.get(off)
                if prev and prev[0] and prev[3] != new.encode():
                    self.note(f, off, 'two different edits of %s: left alone' % old)
                    continue
                ops[off] = [len(old.encode()), b'', b'', new.encode()]
            for off, text in self.insertions.get(f, []):
                op = ops.setdefault(off, [0, b'', b'', b''])
                op[1 if text.startswith('}') else 2] += text.encode()
            self.realign(t, ops)
            out = []
            last = len(t)
            # At one offset: a closing line, then an opening one, then the replaced name.
            for off in sorted(ops, reverse=True):
                ln, closes, opens, repl = ops[off]
                tx = closes + opens + repl
                if off + ln > last:
                    self.note(f, off, 'overlapping edits: left alone')
                    continue
                out.append(t[off + ln:last])
                out.append(tx)
                last = off
            out.append(t[:last])
            new = b''.join(reversed(out))
            if new != t:
                changed.append(f)
                if not dry:
                    with open(os.path.join(REPO, f), 'wb') as fh:
                        fh.write(new)
        return changed


    @staticmethod
    def realign(t, ops):
        """Lines that continue a bracket, aligned just after it, move with it when a name
        before the bracket got longer or shorter."""
        line_starts = [0] + [m.end() for m in re.finditer(rb'\n', t)]

        def line_of(o):
            lo, hi = 0, len(line_starts)
            while lo < hi - 1:
                mid = (lo + hi) // 2
                if line_starts[mid] <= o:
                    lo = mid
                else:
                    hi = mid
            return lo
        deltas = collections.defaultdict(list)   # line -> [(offset, delta)]
        for off, (ln, closes, opens, repl) in ops.items():
            if repl and b'\n' not in repl and len(repl) != ln:
                deltas[line_of(off)].append((off, len(repl) - ln))
        if not deltas:
            return
        # The text of a raw string keeps its blanks.
        raw = [(m.start(), m.end()) for m in re.finditer(rb'R"([^(\s]{0,16})\(.*?\)\1"', t, re.S)]
        line = min(deltas)
        while line < len(line_starts):
            if line not in deltas:
                nxt = [x for x in deltas if x > line]
                if not nxt:
                    break
                line = min(nxt)
                continue
            start = line_starts[line]
            end = line_starts[line + 1] if line + 1 < len(line_starts) else len(t)
            for m in re.finditer(rb'[(\[{]', t[start:end]):
                p = start + m.start()
                shift = sum(d for o, d in deltas[line] if o <= p)
                if not shift:
                    continue
                match = matching(t, p)
                if match is None or match < end:
                    continue
                col = p - start
                for ln_ in range(line + 1, line_of(match) + 1):
                    ls = line_starts[ln_]
                    indent = len(t[ls:]) - len(t[ls:].lstrip(b' '))
                    if indent != col + 1 or indent + shift < 0 or any(o == ls for o, _ in deltas.get(ln_, ())) \
                            or any(a < ls < b for a, b in raw):
                        continue
                    op = ops.setdefault(ls, [0, b'', b'', b''])
                    if op[0]:
                        continue
                    if shift > 0:
                        op[3] = b' ' * shift + op[3]
                    else:
                        op[0] = -shift
                    deltas[ln_].append((ls, shift))
            line += 1


def matching(t, p):
    """Offset of the bracket that closes the one at p (strings and comments skipped)."""
    pairs = {ord('('): ord(')'), ord('['): ord(']'), ord('{'): ord('}')}
    stack = [pairs[t[p]]]
    i, n = p + 1, min(len(t), p + 20000)
    while i < n:
        c = t[i]
        if c in (ord('"'), ord("'")) and not (c == ord("'") and t[i - 1:i].isalnum()):
            j = i + 1
            while j < n and t[j] != c and t[j] != ord('\n'):
                j += 2 if t[j] == ord('\\') else 1
            i = j + 1
            continue
        if t.startswith(b'//', i):
            j = t.find(b'\n', i)
            i = n if j < 0 else j
            continue
        if c in pairs:
            stack.append(pairs[c])
        elif c in (ord(')'), ord(']'), ord('}')):
            if stack.pop() != c:
                return None
            if not stack:
                return i
        i += 1
    return None


def spans_of(t):
    """(start, end, is_code) pieces of C++ text: comments are not code; strings are skipped."""
    i, n = 0, len(t)
    code_start = 0
    res = []
    while i < n:
        c = t[i]
        if t.startswith('//', i):
            res.append((code_start, i, True))
            j = t.find('\n', i)
            j = n if j < 0 else j
            res.append((i, j, False))
            i = code_start = j
        elif t.startswith('/*', i):
            res.append((code_start, i, True))
            j = t.find('*/', i + 2)
            j = n if j < 0 else j + 2
            res.append((i, j, False))
            i = code_start = j
        elif c == 'R' and t.startswith('R"', i) and (i == 0 or not (t[i - 1].isalnum() or t[i - 1] == '_')):
            m = re.match(r'R"([^()\\ ]{0,16})\(', t[i:])
            if m:
                res.append((code_start, i, True))
                end = t.find(')' + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
                i = code_start = j
            else:
                i += 1
        elif c == '"' or (c == "'" and not (i > 0 and t[i - 1].isalnum())):
            res.append((code_start, i, True))
            j = i + 1
            while j < n and t[j] != c and t[j] != '\n':
                j += 2 if t[j] == '\\' else 1
            i = code_start = j + 1
        else:
            i += 1
    res.append((code_start, n, True))
    return res


def main():
    global REPO
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default='build', help='configured and built tree (default: build)')
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--dry-run', action='store_true', help='print the plan, change nothing')
    ap.add_argument('--data', help='keep (or reuse) the parse results in this JSON file')
    a = ap.parse_args()
    REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    build = os.path.join(REPO, a.build) if not os.path.isabs(a.build) else a.build
    if not os.path.exists(os.path.join(build, 'compile_commands.json')):
        sys.exit('%s/compile_commands.json is missing: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON '
                 'and build once' % build)
    _setup_lib()
    if a.data and os.path.exists(a.data):
        data = load_data(a.data)
    else:
        data, n = collect(build, a.jobs)
        print('parsed %d translation units' % n, file=sys.stderr)
        if a.data:
            save_data(data, a.data)
    if data['errors']:
        print('Parse errors (references in those places may be missed; build the tree first):',
              file=sys.stderr)
        for e in data['errors'][:40]:
            print('  ' + e, file=sys.stderr)
    plan = Plan(data)
    plan.analyse()
    plan.plan_namespaces()
    plan.plan_decls()
    plan.plan_refs()
    plan.plan_wraps()
    leftovers = plan.plan_prose(a.dry_run) or []
    # A name still written in code after the rewrite was not seen by the compiler (an
    # inactive #if branch, a file no target builds).
    edited = {(f, off) for f, es in plan.edits.items() for off, _, _ in es}
    for f, off, name in leftovers:
        if (f, off) not in edited:
            plan.note(f, off, '%s is still written here (not seen by the compiler): rename by hand' % name)

    print('Moved namespaces:')
    for n, layer in sorted(plan.moved_ns.items()):
        print('  %s -> %s::%s' % (n, layer, n))
    print('Functions:')
    for key, (target, nn) in sorted(plan.renames.items(), key=lambda kv: (kv[0][2], kv[0])):
        old = '::'.join(plan.clean(key[1]) + (key[2],))
        new = '::'.join(plan.clean(target) + (nn,))
        print('  %-45s -> %s%s' % (old, new, '   (%s)' % key[0] if key[0] else ''))
    changed = plan.apply(a.dry_run)
    print('%s %d files' % ('Would change' if a.dry_run else 'Changed', len(changed)))
    if plan.unhandled:
        print('NOT HANDLED (%d):' % len(plan.unhandled))
        for u in sorted(set(plan.unhandled)):
            print('  ' + u)


def save_data(data, path):
    def enc(d):
        return [[list(k), v] for k, v in d.items()]
    out = {k: enc(data[k]) for k in ('decls', 'refs', 'nsdecls', 'nsrefs')}
    out['var_names'] = sorted(data['var_names'])
    out['other_names'] = {k: sorted(v) for k, v in data['other_names'].items()}
    out['walked'] = sorted(data['walked'])
    out['errors'] = data['errors']
    with open(path, 'w') as fh:
        json.dump(out, fh)


def load_data(path):
    raw = json.load(open(path))

    def fix(rec):
        for k in ('key',):
            if k in rec:
                rec[k] = (rec[k][0], tuple(rec[k][1]), rec[k][2])
        if 'keys' in rec:
            rec['keys'] = [(k[0], tuple(k[1]), k[2]) for k in rec['keys']]
        if 'ctx' in rec:
            kind, val = rec['ctx']
            if kind == 'fn':
                val = (val[0], tuple(val[1]), val[2])
            else:
                val = tuple(val)
            rec['ctx'] = (kind, val)
        return rec
    data = {k: {tuple(w): fix(v) for w, v in raw[k]} for k in ('decls', 'refs', 'nsdecls', 'nsrefs')}
    data['var_names'] = set(raw['var_names'])
    data['other_names'] = {k: set(v) for k, v in raw['other_names'].items()}
    data['walked'] = set(raw['walked'])
    data['errors'] = raw['errors']
    return data


if __name__ == '__main__':
    main()

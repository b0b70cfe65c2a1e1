#!/usr/bin/python3
"""Makes the document readers' fixtures. Run by hand when fixtures change;
only its outputs are committed.

  make_fixtures.py OUT_DIR OFFICER_ROOT

OFFICER_ROOT is Debian's r-cran-officer package unpacked with
`apt-get download r-cran-officer && dpkg-deb -x r-cran-officer_*.deb ROOT`.
Needs python3-docx, python3-lxml, the zstd command and LibreOffice
(soffice); 7z checks the hand-built archives once.

Every .docx/.pptx fixture gets NAME.expected.txt beside it, worked out here
with lxml from the package's XML (independently of the reader under test).
"""
import bz2
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

from lxml import etree

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
R = "http://schemas.openxmlformats.org/package/2006/relationships"


# --- the oracle ---------------------------------------------------------------

def docx_expected(path):
    with zipfile.ZipFile(path) as z:
        target = "word/document.xml"
        rels = etree.fromstring(z.read("_rels/.rels"))
        for rel in rels.iter("{%s}Relationship" % R):
            if rel.get("Type", "").endswith("/officeDocument"):
                target = rel.get("Target").lstrip("/")
                break
        root = etree.fromstring(z.read(target))
    body = root.find("{%s}body" % W)

    def para(p):
        return "".join(t.text or "" for r in p.findall("{%s}r" % W) for t in r.findall("{%s}t" % W))

    blocks = []
    for child in body:
        if child.tag == "{%s}p" % W:
            text = para(child)
            if text:
                blocks.append(text)
        elif child.tag == "{%s}tbl" % W:
            rows = []
            for tr in child.findall("{%s}tr" % W):
                cells = ["".join(para(p) for p in tc.findall("{%s}p" % W)) for tc in tr.findall("{%s}tc" % W)]
                if any(cells):
                    rows.append("\t".join(cells))
            if rows:
                blocks.append("\n".join(rows))
    if not blocks:
        return "ERROR No content found: Document appears to be empty"
    return "\n".join(blocks)


def slide_text(xml):
    root = etree.fromstring(xml)
    paras = []
    for p in root.iter("{%s}p" % A):
        text = "".join(t.text or "" for t in p.iter("{%s}t" % A)).strip()
        if text:
            paras.append(text)
    return "\n".join(paras)


def slide_number(name):
    rest = name
    while rest.startswith("ppt/slides/slide"):
        rest = rest[len("ppt/slides/slide"):]
    while rest.startswith("ppt/notesSlides/notesSlide"):
        rest = rest[len("ppt/notesSlides/notesSlide"):]
    while rest.endswith(".xml"):
        rest = rest[:-4]
    if rest.startswith("+"):
        rest = rest[1:]
    if not re.fullmatch(r"[0-9]+", rest) or int(rest) > 0xFFFFFFFF:
        return 0
    return int(rest)


def pptx_expected(path):
    with zipfile.ZipFile(path) as z:
        names = [n for n in z.namelist()
                 if n.startswith("ppt/slides/slide") and n.endswith(".xml") and "_rels" not in n]
        names.sort(key=slide_number)
        if not names:
            return "ERROR No content found: No slides found in presentation"
        parts = []
        for k, name in enumerate(names, 1):
            text = slide_text(z.read(name))
            if text.strip():
                parts.append("=== Slide %d ===\n%s" % (k, text))
        listed = set(z.namelist())
        for i in range(1, len(names) + 1):
            name = "ppt/notesSlides/notesSlide%d.xml" % i
            if name in listed:
                text = slide_text(z.read(name))
                if text.strip():
                    parts.append("=== Slide %d Notes ===\n%s" % (i, text))
    if not parts:
        return "ERROR No content found: Presentation appears to be empty"
    return "\n\n".join(parts)


def write_expected(path):
    text = docx_expected(path) if path.endswith(".docx") else pptx_expected(path)
    with open(path + ".expected.txt", "w", encoding="utf-8") as f:
        f.write(text)


# --- python-docx ----------------------------------------------------------------

def make_python_docx(out):
    import docx
    from docx.oxml import OxmlElement
    from docx.oxml.ns import qn

    d = docx.Document()
    d.add_paragraph("A")
    d.add_paragraph("")
    d.add_paragraph("B")
    d.add_paragraph("Fish & Chips <hot> \"quoted\" 'single'")
    d.add_paragraph("Grüße – 日本語 – emoji 🎉")
    d.add_paragraph("   ")  # only white space: still a block
    p = d.add_paragraph()
    p.add_run("one")
    p.add_run().add_tab()
    p.add_run("two")
    p.add_run().add_break()
    p.add_run("three")
    # A run before and after a hyperlink: the hyperlink's text is not taken.
    p = d.add_paragraph()
    p.add_run("before ")
    link = OxmlElement("w:hyperlink")
    link.set(qn("w:anchor"), "top")
    inner = OxmlElement("w:r")
    t = OxmlElement("w:t")
    t.text = "LINKED"
    inner.append(t)
    link.append(inner)
    p._p.append(link)
    p.add_run("after")
    # Only a tracked insertion: no block.
    p = d.add_paragraph()
    ins = OxmlElement("w:ins")
    ins.set(qn("w:id"), "1")
    ins.set(qn("w:author"), "x")
    inner = OxmlElement("w:r")
    t = OxmlElement("w:t")
    t.text = "INSERTED"
    inner.append(t)
    ins.append(inner)
    p._p.append(ins)
    table = d.add_table(rows=3, cols=3)
    table.cell(0, 0).text = "a"
    table.cell(0, 2).text = "c"
    cell = table.cell(2, 1)
    cell.text = "x"
    cell.add_paragraph("y")
    nested = table.cell(2, 2).add_table(rows=1, cols=1)
    nested.cell(0, 0).text = "NESTED"
    d.add_paragraph("after the table")
    empty = d.add_table(rows=2, cols=2)  # all cells empty: no block
    d.save(os.path.join(out, "edge_cases.docx"))

    e = docx.Document()
    e.add_paragraph("")
    e.add_paragraph("")
    e.save(os.path.join(out, "empty_paragraphs.docx"))


# --- LibreOffice --------------------------------------------------------------

FODT = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>
  <text:h text:outline-level="1">Quarterly report</text:h>
  <text:p>Revenue grew by 12% in the third quarter &amp; costs fell.</text:p>
  <text:p/>
  <text:p>Second paragraph with <text:span>a span</text:span> inside.</text:p>
  <table:table table:name="T1">
   <table:table-column table:number-columns-repeated="2"/>
   <table:table-row><table:table-cell><text:p>Region</text:p></table:table-cell><table:table-cell><text:p>Sales</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell><text:p>North</text:p></table:table-cell><table:table-cell><text:p>1,200</text:p></table:table-cell></table:table-row>
  </table:table>
  <text:p>Schlußwort: ça va.</text:p>
 </office:text></office:body>
</office:document>
"""

FODP = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="one">
   <draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box>
    <text:p>Welcome &amp; overview</text:p><text:p>Second line</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame svg:x="1cm" svg:y="1cm" svg:width="15cm" svg:height="3cm"><draw:text-box>
    <text:p>Speaker notes for slide one</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
  <draw:page draw:name="two">
   <draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box>
    <text:p>Numbers &lt;2024&gt;</text:p></draw:text-box></draw:frame>
  </draw:page>
  <draw:page draw:name="three"/>
  <draw:page draw:name="four">
   <draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box>
    <text:p>Questions?</text:p></draw:text-box></draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
"""


def make_libreoffice(out):
    with tempfile.TemporaryDirectory() as work:
        for name, text, target in (("report.fodt", FODT, "docx"), ("deck.fodp", FODP, "pptx")):
            src = os.path.join(work, name)
            with open(src, "w", encoding="utf-8") as f:
                f.write(text)
            subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + work + "/profile",
                            "--convert-to", target, "--outdir", out, src], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# --- hand-built archives ------------------------------------------------------

def compress(method, data):
    if method == 0:
        return data
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == 12:
        return bz2.compress(data)
    if method == 93:
        return subprocess.run(["zstd", "-q", "-19", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
    raise ValueError(method)


def write_zip(path, entries, zip64=False, descriptor=False, overlap=False, truncate=None):
    """entries: (name, method, data[, flags, crc override, raw payload])."""
    out = bytearray()
    central = []
    for entry in entries:
        name, method, data = entry[:3]
        flags = entry[3] if len(entry) > 3 else 0
        crc = zlib.crc32(data) if len(entry) <= 4 or entry[4] is None else entry[4]
        payload = entry[5] if len(entry) > 5 and entry[5] is not None else compress(method, data)
        declared = entry[6] if len(entry) > 6 else len(data)
        if descriptor:
            flags |= 0x8
        offset = len(out)
        nb = name.encode()
        local_crc, local_c, local_u = (0, 0, 0) if descriptor else (crc, len(payload), declared)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63 if method == 93 else 20, flags, method, 0, 0x21,
                           local_crc, local_c, local_u, len(nb), 0) + nb + payload
        if descriptor:
            out += struct.pack("<IIII", 0x08074B50, crc, len(payload), declared)
        central.append((nb, flags, method, crc, len(payload), declared, offset))
    if overlap:  # every further central entry names the first local entry
        first = central[0]
        central = [first] + [(("copy%d" % i).encode(),) + first[1:] for i in range(1, 5)]
    dir_start = len(out)
    for nb, flags, method, crc, csize, usize, offset in central:
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
            out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, flags, method, 0, 0x21, crc,
                               0xFFFFFFFF, 0xFFFFFFFF, len(nb), len(extra), 0, 0, 0, 0, 0xFFFFFFFF) + nb + extra
        else:
            out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc, csize, usize,
                               len(nb), 0, 0, 0, 0, 0, offset) + nb
    dir_size = len(out) - dir_start
    if zip64:
        z64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(central), len(central), dir_size, dir_start)
        out += struct.pack("<IIQI", 0x07064B50, 0, z64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), dir_size, dir_start, 0)
    if truncate:
        out = out[:truncate]
    with open(path, "wb") as f:
        f.write(out)


def snappy_literal(data):
    """A raw Snappy block of literals only (a valid block for any decoder)."""
    n = len(data)
    out = bytearray()
    v = n
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            break
    pos = 0
    while pos < n:
        chunk = data[pos:pos + 65536]
        size = len(chunk) - 1
        if size < 60:
            out.append(size << 2)
        elif size < 256:
            out += bytes([60 << 2, size])
        else:
            out += bytes([61 << 2]) + struct.pack("<H", size)
        out += chunk
        pos += len(chunk)
    return bytes(out)


def chunk(kind, payload):
    return bytes([kind]) + struct.pack("<I", len(payload))[:3] + payload


def lp(text):
    b = text.encode()
    assert len(b) < 128
    return bytes([len(b)]) + b


WHITE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}
MARKERS = ["com.apple", "iwork", "tswp", "tst.", "tn.", "tsd.", "kn.", "uuid", "xmlns", "http://", "https://",
           ".framework", "objc", "class", "selector", "method"]


def iwa_scan(data):
    """The string scan over object data (ASCII fixtures: Python's classes agree
    with Unicode's there)."""
    found = []
    for i in range(len(data) - 1):
        at, value, shift, ok = i, 0, 0, False
        for _ in range(10):
            if at >= len(data):
                break
            b = data[at]
            at += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                ok = True
                break
        if not ok or not 1 <= value <= 10000 or value > len(data) - at:
            continue
        try:
            text = data[at:at + value].decode("utf-8")
        except UnicodeDecodeError:
            continue
        s, e = 0, len(text)
        while s < e and text[s] in WHITE:
            s += 1
        while e > s and text[e - 1] in WHITE:
            e -= 1
        text = text[s:e]
        if not 2 <= len(text.encode()) <= 5000:
            continue
        readable = sum(1 for c in text if c.isalnum() or c in WHITE or c in ".,!?;:'\"-()[]{}")
        if readable / len(text) < 0.8 or sum(1 for c in text if c.isalpha()) < 2:
            continue
        if any(m in text.lower() for m in MARKERS):
            continue
        found.append(text)
    return "\n".join(found)


def iwork_expected(streams):
    lines, seen = [], set()
    for data in streams:
        for line in iwa_scan(data).split("\n"):
            line = line.strip("".join(WHITE))
            if line and line not in seen:
                seen.add(line)
                lines.append(line)
    return "\n".join(lines)


def make_archives(out):
    doc = ("<?xml version=\"1.0\"?><w:document xmlns:w=\"%s\"><w:body>"
           "<w:p><w:r><w:t>Packed with %%s</w:t></w:r></w:p></w:body></w:document>" % W)
    rels = ("<?xml version=\"1.0\"?><Relationships xmlns=\"%s\"><Relationship Id=\"r1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
            "Target=\"word/document.xml\"/></Relationships>" % R).encode()
    for method, label in ((0, "stored"), (8, "deflate"), (12, "bzip2"), (93, "zstd")):
        write_zip(os.path.join(out, "method_%s.docx" % label),
                  [("_rels/.rels", method, rels), ("word/document.xml", method, (doc % label).encode())])
    write_zip(os.path.join(out, "zip64_descriptor.docx"),
              [("_rels/.rels", 8, rels), ("word/document.xml", 93, (doc % "zip64").encode())],
              zip64=True, descriptor=True)
    body = (doc % "x").encode()
    write_zip(os.path.join(out, "encrypted.docx"), [("_rels/.rels", 0, rels), ("word/document.xml", 8, body, 0x1)])
    write_zip(os.path.join(out, "method_lzma.docx"), [("_rels/.rels", 0, rels), ("word/document.xml", 14, body, 0, None, b"xx")])
    write_zip(os.path.join(out, "bad_crc.docx"), [("_rels/.rels", 0, rels), ("word/document.xml", 8, body, 0, 0x12345678)])
    write_zip(os.path.join(out, "truncated.docx"), [("_rels/.rels", 8, rels), ("word/document.xml", 8, body)], truncate=200)
    # The non-recursive bomb: five central entries share one local entry.
    write_zip(os.path.join(out, "overlap_bomb.docx"), [("word/document.xml", 8, b"<a>" + b"x" * 100000 + b"</a>")], overlap=True)
    # 130 MiB of zeros in a few hundred KB: refused from its declared size;
    # the same stream declared as 1000 bytes: cut off after 1000.
    zeros = b"\0" * (130 << 20)
    write_zip(os.path.join(out, "large_entry.docx"), [("_rels/.rels", 0, rels), ("word/document.xml", 8, zeros)])
    write_zip(os.path.join(out, "lying_size.docx"), [("_rels/.rels", 0, rels), ("word/document.xml", 8, zeros[:1 << 20], 0, None, None, 1000)])
    deep = ("<w:document xmlns:w=\"%s\"><w:body>" % W) + "<w:p>" * 100000 + "</w:p>" * 100000 + "</w:body></w:document>"
    write_zip(os.path.join(out, "deep_nesting.docx"), [("_rels/.rels", 8, rels), ("word/document.xml", 8, deep.encode())])

    # Slide order and headings: numbers sort as numbers, headings count
    # positions, relationship parts and other cases are no slides, notes
    # beyond the slide count are not read; entities are decoded and the
    # paragraph-properties element does not wipe the paragraph.
    def slide(*paras, prefix="a"):
        body = "".join("<%s:p><%s:pPr algn=\"l\"></%s:pPr>%s</%s:p>" % (prefix, prefix, prefix, p, prefix) for p in paras)
        return ("<?xml version=\"1.0\"?><p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                "xmlns:%s=\"%s\"><p:cSld><p:spTree><p:sp><p:txBody>%s</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"
                % (prefix, A, body)).encode()
    write_zip(os.path.join(out, "ordering.pptx"), [
        ("ppt/slides/slide1.xml", 8, slide("<a:r><a:t>Hello</a:t></a:r><a:br/><a:r><a:t>World</a:t></a:r>")),
        ("ppt/slides/slide10.xml", 8, slide("<d:r><d:t>Tenth &amp; last &#x263A;</d:t></d:r>", prefix="d")),
        ("ppt/slides/slide2.xml", 8, slide("<a:fld id=\"1\" type=\"slidenum\">stray</a:fld>")),
        ("ppt/slides/_rels/slide1.xml.rels", 8, b"<Relationships/>"),
        ("ppt/Slides/slide3.xml", 8, slide("<a:r><a:t>wrong case</a:t></a:r>")),
        ("ppt/notesSlides/notesSlide3.xml", 8, slide("<a:r><a:t>  third notes  </a:t></a:r>")),
        ("ppt/notesSlides/notesSlide4.xml", 8, slide("<a:r><a:t>beyond the slides</a:t></a:r>")),
    ])
    write_zip(os.path.join(out, "pictures_only.pptx"), [("ppt/slides/slide1.xml", 8, slide())])
    write_zip(os.path.join(out, "no_slides.pptx"), [("ppt/presentation.xml", 8, b"<p/>")])

    # iWork: chunks of type 0 (Snappy), 1 (stored) and 2 (skipped); a
    # repeated line and a filtered one; a package with no .iwa entry.
    stream = (chunk(0, snappy_literal(b"\x0a\x00" + lp("Hello World") + b"\x12" + lp("Quarterly plan for 2025")))
              + chunk(1, b"\x00" + lp("Hello World") + lp("See https://example.com now") + lp("  padded line  "))
              + chunk(2, lp("skipped chunk text")))
    metadata = lp("padded line") + lp("com.apple.iWork.Pages")
    write_zip(os.path.join(out, "sample.pages"), [("Index/Document.iwa", 0, stream),
                                                  ("Index/Metadata.iwa", 0, chunk(0, snappy_literal(metadata))),
                                                  ("preview.jpg", 0, b"\xff\xd8\xff")])
    document_data = (b"\x0a\x00" + lp("Hello World") + b"\x12" + lp("Quarterly plan for 2025")
                     + b"\x00" + lp("Hello World") + lp("See https://example.com now") + lp("  padded line  "))
    with open(os.path.join(out, "sample.pages.expected.txt"), "w") as f:
        f.write(iwork_expected([document_data, metadata]))
    write_zip(os.path.join(out, "no_iwa.key"), [("Metadata/Properties.plist", 0, b"<plist/>")])
    # Snappy block declaring 4 GiB - 1 bytes.
    huge = bytes([0xFF, 0xFF, 0xFF, 0xFF, 0x0F]) + b"\x00a"
    write_zip(os.path.join(out, "snappy_4gib.numbers"), [("Index/Document.iwa", 0, chunk(0, huge))])


def main():
    out, officer = sys.argv[1], sys.argv[2]
    for sub in ("officer", "python-docx", "libreoffice", "handmade"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    lib = os.path.join(officer, "usr/lib/R/site-library/officer")
    for rel in ("template/template.docx", "template/template.pptx", "doc_examples/example.docx", "doc_examples/example.pptx"):
        shutil.copyfile(os.path.join(lib, rel), os.path.join(out, "officer", os.path.basename(rel)))
    make_python_docx(os.path.join(out, "python-docx"))
    make_libreoffice(os.path.join(out, "libreoffice"))
    make_archives(os.path.join(out, "handmade"))
    for sub in ("officer", "python-docx", "libreoffice", "handmade"):
        for name in sorted(os.listdir(os.path.join(out, sub))):
            if name.endswith(".pptx") or (name.endswith(".docx") and sub != "handmade"):
                write_expected(os.path.join(out, sub, name))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Makes the spreadsheet reader's fixtures. Run by hand when fixtures change;
only its outputs are committed.

  make_spreadsheets.py FIXTURES_DIR R_ROOT

R_ROOT holds Debian's r-cran-readxl and r-cran-openxlsx unpacked with
`apt-get download r-cran-readxl r-cran-openxlsx` and `dpkg-deb -x`. Needs
python3-openpyxl, python3-xlrd, python3-xlsxwriter, python3-xlwt,
python3-odf, python3-lxml and LibreOffice (soffice).

Every workbook gets NAME.expected.txt beside it: the text the reader must
give, worked out here from what another reader sees in the file (openpyxl
for .xlsx/.xlsm, xlrd for .xls, lxml over content.xml for .ods), or from the
generator's own data for the hand-built .xlsb, whose twin .xlsx holds the
same cells and which LibreOffice's csv export cross-checks.
"""
import csv
import datetime
import io
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
from decimal import Decimal

import openpyxl
import openpyxl.worksheet._reader as openpyxl_reader
import xlrd
import xlsxwriter
import xlwt
from lxml import etree
from odf import opendocument, table, text as odftext, office, style, number

ERRORS = {"#DIV/0!": "Div0", "#N/A": "NA", "#NAME?": "Name", "#NULL!": "Null", "#NUM!": "Num",
          "#REF!": "Ref", "#VALUE!": "Value", "#GETTING_DATA": "GettingData"}


# --- the text of a cell ---------------------------------------------------------

class Serial(float):
    """A date cell's serial number."""


class Iso(str):
    """An ISO date-time or duration text."""


class Error(str):
    """An error cell, by its code (#DIV/0!)."""


def shortest(v):
    out = format(Decimal(repr(v)), "f")
    if "." in out:
        out = out.rstrip("0").rstrip(".")
    return out


def fmt_float(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    if v == math.trunc(v) and abs(v) < 1e15:
        return "%.0f" % v
    if abs(v) < 1e-4 or abs(v) > 1e10:
        mantissa, exponent = ("%.4e" % v).split("e")
        return "%se%d" % (mantissa, int(exponent))
    scaled = v * 10000.0
    rounded = math.copysign(math.floor(abs(scaled) + 0.5), scaled) / 10000.0
    return shortest(rounded)


def cell_text(value):
    if value is None:
        return ""
    if isinstance(value, Error):
        return "#ERR:" + ERRORS[value]
    if isinstance(value, Iso):
        return str(value)
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, Serial):
        return shortest(float(value))
    if isinstance(value, float):
        return fmt_float(value)
    if isinstance(value, int):
        return str(value)
    return value.replace("\t", "    ").replace("\n", " ").replace("\r", "")


def workbook_text(sheets):
    """sheets: [(name, {(row, col): value})] -> the reader's content."""
    if not sheets:
        return "ERROR No content found: Workbook has no sheets"
    blocks = []
    for n, (name, cells) in enumerate(sheets, 1):
        used = {k: v for k, v in cells.items() if v is not None}
        if not used:
            continue
        first = min(c for _, c in used)
        last = max(c for _, c in used)
        rows = []
        for r in sorted({r for r, _ in used}):
            texts = [cell_text(used.get((r, c))) for c in range(first, last + 1)]
            if any(texts):
                rows.append("\t".join(texts))
        if rows:
            blocks.append("# Sheet %d: %s\n# Rows: %d\n\n%s" % (n, name, len(rows), "\n".join(rows)))
    if not blocks:
        return "ERROR No content found: All sheets are empty"
    return "\n\n---\n\n".join(blocks)


# --- other readers: what they see in a file ---------------------------------------

def unescape_xstring(text):
    """The format's escapes for characters XML cannot hold ("_x000D_")."""
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text)


def openpyxl_sheets(path):
    # Dates as their serial numbers, the way the file stores them.
    openpyxl_reader.from_excel = lambda value, epoch=None, timedelta=False: Serial(value)
    # Every number of the format is a double ("-0" stays negative zero).
    openpyxl_reader._cast_number = float
    wb = openpyxl.load_workbook(path, data_only=True)
    sheets = []
    for ws in wb.worksheets + [cs for cs in wb.chartsheets]:
        cells = {}
        for (r, c), cell in getattr(ws, "_cells", {}).items():
            v = cell.value
            if v is None:
                continue
            if cell.data_type == "e":
                v = Error(v) if v in ERRORS else str(v)
            elif cell.data_type == "d" and not isinstance(v, Serial):
                v = Iso(v.isoformat() if hasattr(v, "isoformat") else v)
            elif isinstance(v, bool):
                pass
            elif isinstance(v, (int, float)) and not isinstance(v, Serial):
                v = float(v)  # every number of the format is a double
            elif isinstance(v, str):
                v = unescape_xstring(v)
            cells[(r, c)] = v
        sheets.append((ws.title, cells))
    # Sheets in workbook order.
    order = [s.title for s in wb._sheets]
    sheets.sort(key=lambda s: order.index(s[0]))
    return sheets


def xlrd_sheets(path):
    book = xlrd.open_workbook(path, formatting_info=False)
    sheets = []
    for sh in book.sheets():
        cells = {}
        for r in range(sh.nrows):
            for c in range(sh.ncols):
                cell = sh.cell(r, c)
                if cell.ctype in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                    continue
                if cell.ctype == xlrd.XL_CELL_TEXT:
                    v = cell.value
                elif cell.ctype == xlrd.XL_CELL_NUMBER:
                    v = float(cell.value)
                elif cell.ctype == xlrd.XL_CELL_DATE:
                    v = Serial(cell.value)
                elif cell.ctype == xlrd.XL_CELL_BOOLEAN:
                    v = bool(cell.value)
                else:
                    v = Error(xlrd.error_text_from_code[cell.value])
                cells[(r, c)] = v
        sheets.append((sh.name, cells))
    return sheets


O = "urn:oasis:names:tc:opendocument:xmlns:office:1.0"
T = "urn:oasis:names:tc:opendocument:xmlns:table:1.0"
X = "urn:oasis:names:tc:opendocument:xmlns:text:1.0"


def ods_paragraph(p):
    out = p.text or ""
    for child in p:
        tag = etree.QName(child.tag)
        if tag.namespace == X and tag.localname == "s":
            out += " " * int(child.get("{%s}c" % X, "1"))
        elif tag.namespace == X and tag.localname == "tab":
            out += "\t"
        elif tag.namespace == X and tag.localname == "line-break":
            out += "\n"
        elif tag.namespace == O and tag.localname == "annotation":
            pass
        else:
            out += ods_paragraph(child)
        out += child.tail or ""
    return out


def ods_sheets(path):
    with zipfile.ZipFile(path) as z:
        root = etree.fromstring(z.read("content.xml"))
    sheets = []
    for t in root.iter("{%s}table" % T):
        if t.getparent().tag != "{%s}spreadsheet" % O:
            continue
        cells = {}
        r = 0
        for row in t.iter("{%s}table-row" % T):
            rrep = int(row.get("{%s}number-rows-repeated" % T, "1"))
            c = 0
            rowcells = {}
            for cell in row:
                if etree.QName(cell.tag).localname not in ("table-cell", "covered-table-cell"):
                    continue
                crep = int(cell.get("{%s}number-columns-repeated" % T, "1"))
                vt = cell.get("{%s}value-type" % O)
                v = None
                if vt in ("float", "percentage", "currency"):
                    v = float(cell.get("{%s}value" % O))
                elif vt == "date":
                    v = Iso(cell.get("{%s}date-value" % O))
                elif vt == "time":
                    v = Iso(cell.get("{%s}time-value" % O))
                elif vt == "boolean":
                    v = cell.get("{%s}boolean-value" % O) == "true"
                elif vt == "string":
                    ps = [p for p in cell if p.tag == "{%s}p" % X]
                    v = "\n".join(ods_paragraph(p) for p in ps) if ps else cell.get("{%s}string-value" % O, "")
                if v is not None:
                    for k in range(crep):
                        rowcells[c + k] = v
                c += crep
            if rowcells:
                for k in range(rrep):
                    for cc, v in rowcells.items():
                        cells[(r + k, cc)] = v
            r += rrep
        sheets.append((t.get("{%s}name" % T), cells))
    return sheets


def expected_for(path):
    ext = os.path.splitext(path)[1].lower()
    if ext in (".xlsx", ".xlsm"):
        try:
            return workbook_text(openpyxl_sheets(path))
        except KeyError:
            # openpyxl stops at a drawing the package names but does not hold;
            # xlrd reads the cells all the same.
            return workbook_text(xlrd_sheets(path))
    if ext == ".xls":
        return workbook_text(xlrd_sheets(path))
    if ext == ".ods":
        return workbook_text(ods_sheets(path))
    raise ValueError(path)


def write_expected(path, text=None):
    with open(path + ".expected.txt", "w", encoding="utf-8") as f:
        f.write(expected_for(path) if text is None else text)


# --- our own content --------------------------------------------------------------

# The cases of the cell text: each value with what it must read as.
NUMBERS = [1234.5, 0.1 + 0.2, 1.234e-5, 12345678901.5, 1e15, -0.0, 1e-7, 3.0, 3.14159, 2.5, -42.0, 0.00015]
STRINGS = ["plain", "tab\there", "line\nbreak", "windows\r\nline", "  padded  ", "R&D <x> \"q\"", "caf\u00e9 \u4e2d\u6587 \U0001F600"]


def make_xlsxwriter(out):
    for name, options in (("cells.xlsx", {}), ("inline.xlsx", {"constant_memory": True})):
        path = os.path.join(out, name)
        wb = xlsxwriter.Workbook(path, options)
        date = wb.add_format({"num_format": "yyyy-mm-dd"})
        time = wb.add_format({"num_format": "hh:mm:ss"})
        elapsed = wb.add_format({"num_format": "[h]:mm"})
        ws = wb.add_worksheet("Data")
        ws.write_row(0, 0, ["Number", "Text", "Flag", "When"])
        for i in range(max(len(NUMBERS), len(STRINGS))):
            if i < len(NUMBERS):
                ws.write_number(i + 1, 0, NUMBERS[i])
            if i < len(STRINGS):
                ws.write_string(i + 1, 1, STRINGS[i])
            if i < 2:
                ws.write_boolean(i + 1, 2, i == 0)
        ws.write_datetime(1, 3, datetime.datetime(2024, 1, 1), date)
        ws.write_datetime(2, 3, datetime.datetime(2024, 1, 1, 12, 30), time)
        ws.write_number(3, 3, 45292.123456789, date)
        ws.write_number(4, 3, 1.75, elapsed)
        ws.write_formula(5, 3, "=1/0", None, "#DIV/0!")
        ws.write_formula(6, 3, "=\"a\"&\"b\"", None, "ab")
        ws.write_formula(7, 3, "=NA()", None, "#N/A")
        ws.write_formula(8, 3, "=1=1", None, True)
        wb.add_worksheet("Empty")
        off = wb.add_worksheet("Offset")
        off.write(2, 2, "starts at C3")
        off.write(3, 4, 7)
        off.write(10, 2, "")  # an empty string cell is written as a blank
        wb.close()
        write_expected(path)


def make_openpyxl(out):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet A"
    ws["B2"] = "x"
    ws["D2"] = 1
    ws["B3"] = None
    ws["C4"] = "y"
    ws["B5"] = 2.25
    ws["C6"] = datetime.datetime(2024, 3, 15, 6, 0)
    ws.merge_cells("B7:C8")
    ws["B7"] = "merged"
    second = wb.create_sheet("Second")
    for r in range(1, 200):
        second.append(["row %d" % r, r, r * 0.5, "" if r % 3 else None])
    for name in ("openpyxl.xlsx", "macro.xlsm"):
        path = os.path.join(out, name)
        wb.save(path)
        write_expected(path)


def make_odf(out):
    doc = opendocument.OpenDocumentSpreadsheet()
    t = table.Table(name="Repeats")
    doc.spreadsheet.addElement(t)

    def row(cells, repeat=None):
        r = table.TableRow(numberrowsrepeated=repeat) if repeat else table.TableRow()
        for c in cells:
            r.addElement(c)
        t.addElement(r)
        return r

    def p(*parts):
        para = odftext.P()
        for part in parts:
            if isinstance(part, str):
                para.addText(part)
            else:
                para.addElement(part)
        return para

    def scell(*paras, repeat=None, covered=False):
        kind = table.CoveredTableCell if covered else table.TableCell
        c = kind(valuetype="string", numbercolumnsrepeated=repeat) if repeat else kind(valuetype="string")
        for para in paras:
            c.addElement(para)
        return c

    row([table.TableCell(numbercolumnsrepeated=2), scell(p("after two empty"))])
    row([scell(p("twice"), repeat=2), table.TableCell(valuetype="float", value="2.5")], repeat=3)
    row([table.TableCell(numbercolumnsrepeated=5)], repeat=1000)
    merged = table.TableCell(valuetype="string", numbercolumnsspanned=2)
    merged.addElement(p("merged"))
    row([merged, table.CoveredTableCell(), scell(p("beside"))])
    note = table.TableCell(valuetype="string")
    ann = office.Annotation()
    ann.addElement(p("a comment"))
    note.addElement(ann)
    note.addElement(p("noted"))
    row([note, scell(p("one"), p("two")), scell(p("a", odftext.S(c=3), "b", odftext.Tab(), "c", odftext.LineBreak(), "d"))])
    row([table.TableCell(valuetype="date", datevalue="2024-01-01"), table.TableCell(valuetype="time", timevalue="PT12H30M00S"),
         table.TableCell(valuetype="boolean", booleanvalue="true"), table.TableCell(valuetype="percentage", value="0.125"),
         table.TableCell(valuetype="currency", currency="EUR", value="-3.5")])
    row([table.TableCell(numbercolumnsrepeated=1024)], repeat=1048576)
    t2 = table.Table(name="Blank")
    doc.spreadsheet.addElement(t2)
    r = table.TableRow(numberrowsrepeated=1048576)
    r.addElement(table.TableCell(numbercolumnsrepeated=1024))
    t2.addElement(r)
    path = os.path.join(out, "repeats.ods")
    doc.save(path)
    write_expected(path)


def make_xlwt(out):
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Cells")
    date = xlwt.easyxf(num_format_str="YYYY-MM-DD")
    ws.write(0, 0, "Numbers")
    for i, v in enumerate(NUMBERS):
        ws.write(i + 1, 0, v)
    for i, s in enumerate(STRINGS):
        ws.write(i + 1, 1, s)
    ws.write(1, 2, True)
    ws.write(2, 2, False)
    ws.write(1, 3, datetime.date(2024, 1, 1), date)
    ws.write(2, 3, 7)  # small integers are stored as RK numbers
    ws.write(3, 3, 123456)
    ws.write(4, 3, 1.25)
    # Enough distinct strings that the shared string table runs over several
    # CONTINUE records, some cut in the middle of a string.
    long_sheet = wb.add_sheet("Many strings")
    for i in range(1000):
        long_sheet.write(i, 0, "string number %d \u00e9\u4e2d %s" % (i, "x" * (i % 37)))
    path = os.path.join(out, "cells.xls")
    wb.save(path)
    write_expected(path)
    return path


def soffice_convert(src, fmt, outdir):
    subprocess.run(["soffice", "--headless", "--norestore", "--convert-to", fmt, "--outdir", outdir, src],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


def make_libreoffice(out, ods_source):
    with tempfile.TemporaryDirectory() as tmp:
        # A workbook of our own through LibreOffice's own writers: formulas
        # with string results (FORMULA then STRING), errors, merged cells.
        src = os.path.join(tmp, "calc.fods")
        with open(src, "w", encoding="utf-8") as f:
            f.write(FODS)
        for fmt, name in (("xlsx", "calc.xlsx"), ("xls", "calc.xls"), ("ods", "calc.ods")):
            soffice_convert(src, fmt, tmp)
            shutil.copy(os.path.join(tmp, name), os.path.join(out, name))
            write_expected(os.path.join(out, name))


FODS = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:automatic-styles>
  <number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
  <style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/>
 </office:automatic-styles>
 <office:body><office:spreadsheet>
  <table:table table:name="Budget">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Item</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Cost</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Label</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Due</text:p></table:table-cell>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Rent</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="1200"/>
    <table:table-cell table:formula="of:=CONCATENATE([.A2];&quot; costs &quot;;[.B2])" office:value-type="string" office:string-value="Rent costs 1200"><text:p>Rent costs 1200</text:p></table:table-cell>
    <table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2024-02-01"/>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Food</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="350.75"/>
    <table:table-cell table:formula="of:=UPPER([.A3])" office:value-type="string" office:string-value="FOOD"><text:p>FOOD</text:p></table:table-cell>
    <table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2024-02-15"/>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Total</text:p></table:table-cell>
    <table:table-cell table:formula="of:=SUM([.B2:.B3])" office:value-type="float" office:value="1550.75"/>
    <table:table-cell table:formula="of:=1=1" office:value-type="boolean" office:boolean-value="true"/>
    <table:table-cell table:formula="of:=[.B4]/3" office:value-type="float" office:value="516.916666666667"/>
   </table:table-row>
  </table:table>
  <table:table table:name="Nothing"><table:table-row><table:table-cell/></table:table-row></table:table>
  <table:table table:name="Late start">
   <table:table-row table:number-rows-repeated="4"><table:table-cell table:number-columns-repeated="6"/></table:table-row>
   <table:table-row><table:table-cell table:number-columns-repeated="3"/><table:table-cell office:value-type="string"><text:p>from D5</text:p></table:table-cell><table:table-cell table:number-columns-repeated="2"/><table:table-cell office:value-type="float" office:value="1E-7"/></table:table-row>
  </table:table>
 </office:spreadsheet></office:body>
</office:document>
"""


# --- a binary workbook of our own, with its twin ------------------------------------

def rec(rtype, payload=b""):
    def varint(v, limit):
        out = bytearray()
        for _ in range(limit):
            b = v & 0x7F
            v >>= 7
            out.append(b | (0x80 if v else 0))
            if not v:
                break
        return bytes(out)
    return varint(rtype, 2) + varint(len(payload), 4) + payload


def wide(s):
    data = s.encode("utf-16-le")
    return struct.pack("<I", len(data) // 2) + data


# The cells of the binary workbook: (sheet name, [(row, col, kind, value)]).
XLSB_SHEETS = [
    ("Figures", [
        (0, 0, "sst", "Name"), (0, 1, "sst", "Amount"), (0, 2, "sst", "Paid"), (0, 3, "sst", "On"),
        (1, 0, "sst", "North"), (1, 1, "rk_int", 1200), (1, 2, "bool", True), (1, 3, "date", 45292.0),
        (2, 0, "st", "South\tside"), (2, 1, "real", 350.75), (2, 2, "bool", False), (2, 3, "date", 45292.5),
        (3, 0, "sst", "East"), (3, 1, "rk_cent", 1999), (3, 2, "error", 0x07), (3, 3, "real", 1.234e-5),
        (4, 0, "fmla_str", "computed"), (4, 1, "fmla_num", 12345678901.5), (4, 2, "fmla_bool", True), (4, 3, "fmla_err", 0x2A),
        (6, 1, "rk_float", 0.5), (6, 3, "real", 1e15),
    ]),
    ("Blank", []),
    ("Shifted", [(4, 2, "sst", "from C5"), (5, 3, "real", -0.0), (5, 2, "st", "caf\u00e9")]),
]
XLSB_ERRORS = {0x07: "#DIV/0!", 0x2A: "#N/A"}


def formula(tokens):
    """The flags and parsed formula after a formula cell's value: a constant."""
    return struct.pack("<HI", 0, len(tokens)) + tokens + struct.pack("<I", 0)


def rk(value, cents=False, integer=False):
    if integer:
        return ((value << 2) | 2 | (1 if cents else 0)) & 0xFFFFFFFF
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    assert bits & 0xFFFFFFFF == 0
    return (bits >> 32) & 0xFFFFFFFC


def make_xlsb(out):
    strings = []
    for _, cells in XLSB_SHEETS:
        for _, _, kind, value in cells:
            if kind == "sst" and value not in strings:
                strings.append(value)
    parts = {}
    sst = rec(0x9F, struct.pack("<II", len(strings), len(strings)))
    for s in strings:
        sst += rec(0x13, b"\x00" + wide(s))
    parts["xl/sharedStrings.bin"] = sst + rec(0xA0)
    # Styles: cell format 0 general, 1 a date (built-in 14).
    styles = rec(0x269, struct.pack("<I", 2))
    styles += rec(0x2F, struct.pack("<HH", 0xFFFF, 0) + b"\x00" * 12)
    styles += rec(0x2F, struct.pack("<HH", 0, 14) + b"\x00" * 12)
    parts["xl/styles.bin"] = rec(0x116) + styles + rec(0x26A) + rec(0x117)
    book = rec(0x83) + rec(0x8F)
    rels = ['<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/>',
            '<Relationship Id="rIdY" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.bin"/>']
    for n, (name, cells) in enumerate(XLSB_SHEETS, 1):
        book += rec(0x9C, struct.pack("<II", 0, n) + wide("rId%d" % n) + wide(name))
        rels.append('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet%d.bin"/>' % (n, n))
        body = rec(0x81) + rec(0x91)
        for r in sorted({c[0] for c in cells}):
            body += rec(0x00, struct.pack("<I", r) + b"\x00" * 13)
            for _, col, kind, value in sorted((c for c in cells if c[0] == r), key=lambda c: c[1]):
                style = 1 if kind == "date" else 0
                head = struct.pack("<II", col, style)
                if kind == "sst":
                    body += rec(0x07, head + struct.pack("<I", strings.index(value)))
                elif kind == "st":
                    body += rec(0x06, head + wide(value))
                elif kind == "rk_int":
                    body += rec(0x02, head + struct.pack("<I", rk(value, integer=True)))
                elif kind == "rk_cent":
                    body += rec(0x02, head + struct.pack("<I", rk(value, cents=True, integer=True)))
                elif kind == "rk_float":
                    body += rec(0x02, head + struct.pack("<I", rk(value)))
                elif kind in ("real", "date"):
                    body += rec(0x05, head + struct.pack("<d", value))
                elif kind == "bool":
                    body += rec(0x04, head + bytes([1 if value else 0]))
                elif kind == "error":
                    body += rec(0x03, head + bytes([value]))
                elif kind == "fmla_str":
                    body += rec(0x08, head + wide(value) + formula(b"\x17" + struct.pack("<H", len(value)) + value.encode("utf-16-le")))
                elif kind == "fmla_num":
                    body += rec(0x09, head + struct.pack("<d", value) + formula(b"\x1f" + struct.pack("<d", value)))
                elif kind == "fmla_bool":
                    body += rec(0x0A, head + bytes([1 if value else 0]) + formula(b"\x1d" + bytes([1 if value else 0])))
                elif kind == "fmla_err":
                    body += rec(0x0B, head + bytes([value]) + formula(b"\x1c" + bytes([value])))
        parts["xl/worksheets/sheet%d.bin" % n] = body + rec(0x92) + rec(0x82)
    parts["xl/workbook.bin"] = book + rec(0x90) + rec(0x84)
    parts["xl/_rels/workbook.bin.rels"] = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                                           '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s</Relationships>' % "".join(rels))
    parts["_rels/.rels"] = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/>'
                            '</Relationships>')
    sheet_types = "".join('<Override PartName="/xl/worksheets/sheet%d.bin" ContentType="application/vnd.ms-excel.worksheet"/>' % n
                          for n in range(1, len(XLSB_SHEETS) + 1))
    parts["[Content_Types].xml"] = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
        + sheet_types +
        '<Override PartName="/xl/sharedStrings.bin" ContentType="application/vnd.ms-excel.sharedStrings"/>'
        '<Override PartName="/xl/styles.bin" ContentType="application/vnd.ms-excel.styles"/>'
        '</Types>')
    path = os.path.join(out, "generated.xlsb")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ["[Content_Types].xml", "_rels/.rels", "xl/workbook.bin", "xl/_rels/workbook.bin.rels",
                     "xl/styles.bin", "xl/sharedStrings.bin"] + ["xl/worksheets/sheet%d.bin" % n for n in range(1, len(XLSB_SHEETS) + 1)]:
            z.writestr(name, parts[name])

    # What the cells are, as the reader must give them.
    model = []
    for name, cells in XLSB_SHEETS:
        values = {}
        for r, c, kind, value in cells:
            if kind == "rk_cent":
                value = value / 100
            elif kind in ("rk_int", "fmla_num", "real", "rk_float"):
                value = float(value)
            elif kind == "date":
                value = Serial(value)
            elif kind in ("error", "fmla_err"):
                value = Error(XLSB_ERRORS[value])
            elif kind in ("bool", "fmla_bool"):
                value = bool(value)
            values[(r, c)] = value
        model.append((name, values))
    expected = workbook_text(model)
    with open(path + ".expected.txt", "w", encoding="utf-8") as f:
        f.write(expected)

    # The twin: the same cells written by xlsxwriter.
    twin = os.path.join(out, "generated_twin.xlsx")
    wb = xlsxwriter.Workbook(twin)
    date = wb.add_format({"num_format": 14})
    for name, cells in model:
        ws = wb.add_worksheet(name)
        for (r, c), v in cells.items():
            if isinstance(v, Error):
                ws.write_formula(r, c, "=NA()" if v == "#N/A" else "=1/0", None, str(v))
            elif isinstance(v, Serial):
                ws.write_number(r, c, float(v), date)
            elif isinstance(v, bool):
                ws.write_boolean(r, c, v)
            elif isinstance(v, float):
                ws.write_number(r, c, v)
            else:
                ws.write_string(r, c, v)
    wb.close()
    twin_expected = expected_for(twin)
    assert twin_expected == expected, (twin_expected, expected)
    write_expected(twin)

    # LibreOffice reads the binary workbook to the same cells (its csv export
    # of the first sheet, values as shown, so the date is formatted).
    with tempfile.TemporaryDirectory() as tmp:
        soffice_convert(path, "csv", tmp)
        with open(os.path.join(tmp, "generated.csv"), encoding="utf-8") as f:
            rows = list(csv.reader(f))
        values = {(r, c): v for r, row in enumerate(rows) for c, v in enumerate(row) if v != ""}
        figures = dict(model[0][1])
        for (r, c), v in figures.items():
            shown = values.get((r, c))
            if isinstance(v, Serial):
                assert shown is not None, (r, c)
            elif isinstance(v, Error):
                assert shown == str(v), (r, c, shown)
            elif isinstance(v, bool):
                # A formula's boolean shows as a number there.
                assert shown in (("TRUE", "1") if v else ("FALSE", "0")), (r, c, shown)
            elif isinstance(v, float):
                assert float(shown) == v or abs(float(shown) - v) < 1e-9 * max(1, abs(v)), (r, c, shown, v)
            else:
                assert shown == v, (r, c, shown, v)
        assert len(values) == len(figures), (sorted(values), sorted(figures))


# --- hostile compound files ------------------------------------------------------

def make_hostile(out, xls_path):
    with open(xls_path, "rb") as f:
        data = bytearray(f.read())
    shift = struct.unpack_from("<H", data, 0x1E)[0]
    size = 1 << shift
    fat_sector = struct.unpack_from("<I", data, 0x4C)[0]
    dir_sector = struct.unpack_from("<I", data, 0x30)[0]
    fat_offset = (fat_sector + 1) * size

    # The directory's chain points back at itself.
    cycle = bytearray(data)
    struct.pack_into("<I", cycle, fat_offset + 4 * dir_sector, dir_sector)
    with open(os.path.join(out, "fat_cycle.xls"), "wb") as f:
        f.write(cycle)
    # An allocation table of four billion sectors.
    huge = bytearray(data)
    struct.pack_into("<I", huge, 0x2C, 0xFFFFFFF0)
    with open(os.path.join(out, "huge_sector_count.xls"), "wb") as f:
        f.write(huge)
    # The workbook stream declares more bytes than its sector chain holds.
    short = bytearray(data)
    entry = short.find("Workbook".encode("utf-16-le"), (dir_sector + 1) * size)
    declared = struct.unpack_from("<I", short, entry + 0x78)[0]
    struct.pack_into("<I", short, entry + 0x78, declared + 64 * size)
    with open(os.path.join(out, "truncated_stream.xls"), "wb") as f:
        f.write(short)
    # The file's last sectors cut off (its allocation table with them).
    with open(os.path.join(out, "truncated_file.xls"), "wb") as f:
        f.write(data[: len(data) - 6 * size])

    # A sheet of a million repeated empty rows, then a row of repeated
    # content too large to keep.
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="%s" xmlns:table="%s" xmlns:text="%s">'
               '<office:body><office:spreadsheet><table:table table:name="Huge">'
               '<table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>'
               '<table:table-row table:number-rows-repeated="1048576"><table:table-cell office:value-type="string" table:number-columns-repeated="16384"><text:p>x</text:p></table:table-cell></table:table-row>'
               '</table:table></office:spreadsheet></office:body></office:document-content>') % (O, T, X)
    with zipfile.ZipFile(os.path.join(out, "repeated_content.ods"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content)


def main():
    out, r_root = sys.argv[1], sys.argv[2]
    lib = os.path.join(r_root, "usr/lib/R/site-library")
    for package, names in (("readxl", ["datasets.xlsx", "datasets.xls", "deaths.xlsx", "deaths.xls", "type-me.xlsx",
                                       "type-me.xls", "geometry.xlsx", "geometry.xls"]),
                           ("openxlsx", ["inlineStr.xlsx", "namedRegions.xlsx", "groupTest.xlsx"])):
        folder = os.path.join(out, package)
        os.makedirs(folder, exist_ok=True)
        for name in names:
            path = os.path.join(folder, name)
            shutil.copy(os.path.join(lib, package, "extdata", name), path)
            write_expected(path)
    for folder in ("xlsxwriter", "openpyxl", "odfpy", "xlwt", "libreoffice", "handmade"):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
    make_xlsxwriter(os.path.join(out, "xlsxwriter"))
    make_openpyxl(os.path.join(out, "openpyxl"))
    make_odf(os.path.join(out, "odfpy"))
    xls = make_xlwt(os.path.join(out, "xlwt"))
    make_libreoffice(os.path.join(out, "libreoffice"), None)
    make_xlsb(os.path.join(out, "handmade"))
    make_hostile(os.path.join(out, "handmade"), xls)


if __name__ == "__main__":
    main()

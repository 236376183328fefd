"""Writes the seed corpus of the workbook fuzz target: workbooks made by openpyxl, as whole files
(first byte 1) and as their XML parts joined by "@@@@" (first byte 0), plus hand-written parts in
forms other producers use (prefixed namespaces, rows and cells without references, rich text), and
the inputs kept in corpus/ beside this script (finds of earlier runs that must stay mended)."""
import os
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "importer", "workbook",
                                "tests"))
import xlsx_tool  # noqa: E402

SPEC = {"sheets": [
    {"name": "My Info", "rows": [["My Name", "My Phone"], ["Lab", 380501234567]], "widths": {"A": 30}},
    {"name": "Smile Dental", "rows": [["Work", "Unit Price", "Doctor"], ["Crown", 150.5, "Doctor: Ivan"],
                                      [None, -3, True], ["RICH:Ab|cd", 1e-05, {"date": "2024-01-31"}]],
     "cells": {"F9": "far", "B12": {"formula": "=B2*2"}}, "bold": ["A1"]},
    {"name": "Empty"}]}

HAND_WRITTEN = [
    ('<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>'
     '<x:row><x:c t="inlineStr"><x:is><x:t xml:space="preserve"> a_x000D_b </x:t></x:is></x:c><x:c t="b">'
     '<x:v>1</x:v></x:c><x:c t="e"><x:v>#N/A</x:v></x:c></x:row><x:row r="5"><x:c r="C5" t="s"><x:v>1</x:v>'
     '</x:c><x:c><x:v>1.5E+300</x:v></x:c></x:row></x:sheetData></x:worksheet>'),
    ('<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Work</t></si><si><r><t>U'
     '</t></r><r><rPr><b/></rPr><t>nit</t></r><rPh><t>x</t></rPh></si></sst>'),
]

# Sheets whose few cells span a huge grid: the whole sheet (XFD1048576, refused while reading) and a
# wide one that reads but would pad every row to 16,384 columns as a table.
HUGE_DIMENSIONS = {
    "huge_dimension": ('<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
                       '<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c></row><row r="1048576">'
                       '<c r="XFD1048576"><v>1</v></c></row></sheetData></worksheet>'),
    "wide_dimension": ('<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
                       '<row r="1"><c r="A1" t="inlineStr"><is><t>Work</t></is></c><c r="XFD1"><v>1</v></c></row>'
                       '<row r="200"><c r="A200"><v>2</v></c></row></sheetData></worksheet>'),
}


def main(out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    tmp = tempfile.mkdtemp()
    try:
        for name, extra in [("inline", {}), ("shared", {"shared_strings": True, "calc_chain": True})]:
            path = os.path.join(tmp, name + ".xlsx")
            xlsx_tool.make_from_spec(path, dict(SPEC, **extra))
            with open(path, "rb") as f:
                whole = f.read()
            with open(os.path.join(out, name + "_file"), "wb") as f:
                f.write(b"\x01" + whole)
            with zipfile.ZipFile(path) as z:
                parts = [z.read("xl/worksheets/sheet2.xml"),
                         z.read("xl/sharedStrings.xml") if "xl/sharedStrings.xml" in z.namelist() else b"",
                         z.read("xl/workbook.xml"), z.read("xl/_rels/workbook.xml.rels")]
            with open(os.path.join(out, name + "_parts"), "wb") as f:
                f.write(b"\x00" + b"@@@@".join(parts))
        with open(os.path.join(out, "hand_parts"), "wb") as f:
            f.write(b"\x00" + "@@@@".join(HAND_WRITTEN).encode("utf-8"))
        with zipfile.ZipFile(os.path.join(tmp, "shared.xlsx")) as z:
            package = {name: z.read(name) for name in z.namelist()}
        for name, sheet in HUGE_DIMENSIONS.items():
            with open(os.path.join(out, name + "_parts"), "wb") as f:
                f.write(b"\x00" + sheet.encode("utf-8"))
            path = os.path.join(tmp, name + ".xlsx")
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                for part, data in package.items():
                    z.writestr(part, sheet.encode("utf-8") if part == "xl/worksheets/sheet2.xml" else data)
            with open(path, "rb") as f:
                whole = f.read()
            with open(os.path.join(out, name + "_file"), "wb") as f:
                f.write(b"\x01" + whole)
        kept = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
        for name in sorted(os.listdir(kept)):
            shutil.copyfile(os.path.join(kept, name), os.path.join(out, "kept_" + name))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main(sys.argv[1])

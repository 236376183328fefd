"""Makes and reads workbooks with openpyxl, so that tests check against another program.

make <path>   reads a JSON description from stdin and writes the workbook:
              {"sheets": [{"name": "...", "rows": [[...], ...], "cells": {"C5": value},
                           "widths": {"A": 30}, "bold": ["A1"]}],
               "calc_chain": false, "shared_strings": false, "one_part": false}
              With "shared_strings" the texts move to a shared string table (openpyxl writes them
              inline); a text "RICH:ab|cd" becomes a rich text of two runs with a phonetic hint.
              A value is a JSON scalar, or {"date": "2024-01-31"} or {"formula": "=A1+1"}.
              With "one_part" every sheet's relationship points at the first sheet's part, so
              all sheets show its cells (as some programs write a workbook).
dump <path>   prints the workbook as JSON: sheets in order with their rows (values),
              custom column widths and the fonts of cells that have a non-default one.
"""
import datetime
import json
import re
import sys
import zipfile

import openpyxl
from openpyxl.styles import Font


def to_cell(value):
    if isinstance(value, dict) and "date" in value:
        return datetime.datetime.fromisoformat(value["date"])
    if isinstance(value, dict) and "formula" in value:
        return value["formula"]
    return value


def make(path):
    make_from_spec(path, json.load(sys.stdin))


def make_from_spec(path, spec):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in spec["sheets"]:
        ws = wb.create_sheet(sheet["name"])
        for row in sheet.get("rows", []):
            ws.append([to_cell(v) for v in row])
        for ref, value in sheet.get("cells", {}).items():
            ws[ref] = to_cell(value)
        for letter, width in sheet.get("widths", {}).items():
            ws.column_dimensions[letter].width = width
        for ref in sheet.get("bold", []):
            ws[ref].font = Font(name="Times New Roman", size=15, bold=True)
    wb.save(path)
    if spec.get("calc_chain"):
        add_calc_chain(path)
    if spec.get("shared_strings"):
        share_strings(path)
    if spec.get("one_part"):
        point_sheets_at_one_part(path)


def rewrite_parts(path, change):
    with zipfile.ZipFile(path) as z:
        items = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    extra = {}
    items = [(name, change(name, data, extra)) for name, data in items]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items + sorted(extra.items()):
            z.writestr(name, data)


def share_strings(path):
    table = []

    def item(match):
        inner = match.group(3)
        text = re.match(r"<t[^>]*>(.*)</t>$", inner, re.S)
        if text and text.group(1).startswith("RICH:"):
            first, second = text.group(1)[5:].split("|")
            inner = (f"<r><t>{first}</t></r><r><rPr><b/></rPr><t>{second}</t></r>"
                     f"<rPh sb=\"0\" eb=\"1\"><t>hint</t></rPh>")
        table.append(f"<si>{inner}</si>")
        return f'<c r="{match.group(1)}"{match.group(2) or ""} t="s"><v>{len(table) - 1}</v></c>'

    def change(name, data, extra):
        if name.startswith("xl/worksheets/"):
            text = re.sub(r'<c r="([A-Z]+[0-9]+)"( s="[0-9]+")? t="inlineStr"><is>(.*?)</is></c>', item,
                          data.decode("utf-8"), flags=re.S)
            return text.encode("utf-8")
        if name == "xl/_rels/workbook.xml.rels":
            return data.replace(b"</Relationships>", b'<Relationship Id="rIdStr" Type="http://schemas.'
                                b'openxmlformats.org/officeDocument/2006/relationships/sharedStrings" '
                                b'Target="sharedStrings.xml"/></Relationships>')
        if name == "[Content_Types].xml":
            return data.replace(b"</Types>", b'<Override PartName="/xl/sharedStrings.xml" ContentType='
                                b'"application/vnd.openxmlformats-officedocument.spreadsheetml.'
                                b'sharedStrings+xml"/></Types>')
        return data

    rewrite_parts(path, change)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/sharedStrings.xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><sst xmlns="http://schemas.'
                   f'openxmlformats.org/spreadsheetml/2006/main" count="{len(table)}" '
                   f'uniqueCount="{len(table)}">' + "".join(table) + "</sst>")


def point_sheets_at_one_part(path):
    def change(name, data, extra):
        if name == "xl/_rels/workbook.xml.rels":
            return re.sub(rb"worksheets/sheet[0-9]+\.xml", b"worksheets/sheet1.xml", data)
        return data

    rewrite_parts(path, change)


def add_calc_chain(path):
    """Adds a calculation chain part, as spreadsheet programs write one for formulas."""
    def change(name, data, extra):
        if name == "xl/_rels/workbook.xml.rels":
            return data.replace(b"</Relationships>", b'<Relationship Id="rIdCalc" Type="http://schemas.'
                                b'openxmlformats.org/officeDocument/2006/relationships/calcChain" '
                                b'Target="calcChain.xml"/></Relationships>')
        if name == "[Content_Types].xml":
            return data.replace(b"</Types>", b'<Override PartName="/xl/calcChain.xml" ContentType="application/'
                                b'vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>')
        return data

    rewrite_parts(path, change)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/calcChain.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><calcChain xmlns='
                   '"http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="A1" i="1"/></calcChain>')


def plain(value):
    if isinstance(value, (datetime.datetime, datetime.date)):
        return {"date": value.isoformat()}
    return value


def dump(path):
    wb = openpyxl.load_workbook(path)
    out = {"sheets": []}
    for ws in wb.worksheets:
        rows = [[plain(v) for v in row] for row in ws.iter_rows(values_only=True)]
        widths = {letter: dim.width for letter, dim in ws.column_dimensions.items() if dim.customWidth}
        fonts = {}
        for row in ws.iter_rows():
            for cell in row:
                f = cell.font
                if f is not None and (f.name, f.sz, bool(f.b)) != ("Calibri", 11, False):
                    fonts[cell.coordinate] = {"name": f.name, "size": f.sz, "bold": bool(f.b)}
        out["sheets"].append({"name": ws.title, "rows": rows, "widths": widths, "fonts": fonts})
    with zipfile.ZipFile(path) as z:
        out["parts"] = sorted(z.namelist())
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    {"make": make, "dump": dump}[sys.argv[1]](sys.argv[2])

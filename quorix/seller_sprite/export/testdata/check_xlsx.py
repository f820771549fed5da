"""Reads an XLSX workbook with openpyxl and prints what the tests check, as one JSON map.

Usage: check_xlsx.py WORKBOOK.xlsx

{"sheets": [{"name", "freeze", "widths": {letter: width}, "cells": [[coordinate, value,
data_type]], "header": [{"value", "bold", "fill", "fg"}]}]}
Only cells that hold a value are listed, row by row.
"""
import json
import math
import sys

import openpyxl


def plain(value):
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def describe(path):
    book = openpyxl.load_workbook(path)
    sheets = []
    for ws in book.worksheets:
        cells = []
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is not None:
                    cells.append([cell.coordinate, plain(cell.value), cell.data_type])
        header = []
        if cells:
            for cell in next(ws.iter_rows(min_row=1, max_row=1)):
                fg = cell.fill.fgColor
                header.append({
                    "value": plain(cell.value),
                    "bold": bool(cell.font.b),
                    "fill": cell.fill.fill_type,
                    "fg": fg.rgb if fg is not None and fg.type == "rgb" else None,
                })
        widths = {key: dim.width for key, dim in ws.column_dimensions.items()
                  if dim.customWidth}
        sheets.append({"name": ws.title, "freeze": ws.freeze_panes, "widths": widths,
                       "cells": cells, "header": header})
    return {"sheets": sheets}


if __name__ == "__main__":
    print(json.dumps(describe(sys.argv[1]), ensure_ascii=False))

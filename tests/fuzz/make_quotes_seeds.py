"""Seeds for the quotes fuzz target: futures JSON answers and stock XML
answers, each behind the byte that picks its reader (0/1: JSON with binary
or text bar times; 2/3/4: XML with minute, daily or option bar times)."""
import json
import os
import sys


def futures(table, code="IF1909", error=None):
    return json.dumps({"error": error, "result": {"data": [{"4": code, "table": table}, {"4": "x"}]}})


def xml(records, code="SH600000"):
    body = "".join("<Record>" + "".join('<Item Id="%s"><Value>%s</Value></Item>' % item for item in record)
                   + "</Record>" for record in records)
    return '<?xml version="1.0"?><Root><DataResult><CodeIndex Code="%s">%s</CodeIndex></DataResult></Root>' % (
        code, body)


def seeds():
    yield b"\x00" + futures([{"1": 130591326, "7": 350.2, "5": "x", "65": 900}, {"1": 130591327, "7": "350.3"}]).encode()
    yield b"\x01" + futures([{"1": "20240821093100", "7": 1, "8": None, "9": [1, {"a": 2}], "7": True}]).encode()
    yield b"\x01" + futures([{"1": 20240821, "13": "\uff11"}], code=[1, 2.5]).encode()
    yield b"\x01" + b'{"error": [[[[1, {"a": "\\u00e9"}]]]], "error": null, "result": {"data": []}}'
    yield b"\x00" + b'{"error": null, "result": {"data": [{"4": "c", "table": [{"7": 1}, {"10": 1}, 2]}]}}'
    yield b"\x02" + xml([[("5", "x"), ("1", "3408210931"), ("11", "10.5"), ("13", "")]]).encode()
    yield b"\x03" + xml([[("1", "20240821"), ("7", "1<!-- c -->2&#x33;<![CDATA[.5]]>")]]).encode()
    yield b"\x04" + xml([[("1", "20240821"), ("72", "0.2")], [("1", "3408210931")]]).encode()
    yield b"\x02" + b'<!DOCTYPE Root [<!ENTITY a "b">]><Root><a x="/>&#9;"><b/></a></Root>'


def main(out):
    os.makedirs(out, exist_ok=True)
    for k, data in enumerate(seeds()):
        with open(os.path.join(out, "seed%02d" % k), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])

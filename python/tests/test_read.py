"""Reading: every value as the export gives it, records by number, key
passes against a sorted model, the frame of to_pandas."""
import datetime
import decimal
import os

import pytest

import clalib
from conftest import export_rows


def as_export(v):
    """A value of the module in the export's JSON form."""
    if isinstance(v, list):
        return [as_export(x) for x in v]
    if isinstance(v, datetime.date):
        return v.isoformat()
    if isinstance(v, datetime.time):
        return f"{v.hour:02}:{v.minute:02}:{v.second:02}.{v.microsecond // 10000:02}"
    if isinstance(v, bytes):
        return v.hex().upper()
    if isinstance(v, float):
        return decimal.Decimal(repr(v)) if v == v and abs(v) != float("inf") else None
    if isinstance(v, decimal.Decimal):
        return v
    return v


def test_every_field_type_reads_as_the_export(cla, types_table):
    with clalib.open(types_table) as t:
        kinds = {f["python"] for f in t.fields}
        recs = list(t)
    assert kinds == {"int", "float", "str", "decimal", "date", "time", "bytes"}
    exported = export_rows(cla, types_table)
    assert [{k: as_export(v) for k, v in r.items()} for r in recs] == [
        {k: (decimal.Decimal(v) if isinstance(v, int) and k in ("AMOUNT", "BIG") else v) for k, v in e.items()}
        for e in exported]
    # the values the export writes in words of their own come back typed
    first = recs[0]
    assert isinstance(first["AMOUNT"], decimal.Decimal) and isinstance(first["WHEN"], datetime.date)
    assert first["GRID"] == [[100, 101, 102], [103, 104, 105]] and first["TAGS"][2] == "äxyz"
    assert recs[12]["AMOUNT"] is None                      # a digit above 9
    assert [r["WHEN"] for r in recs if r.number % 9 == 0] == [None] * 4
    assert recs[0]["BIG"] == decimal.Decimal("1111111111111111117")   # beyond a double


def test_records_by_number_held_and_deleted(types_table):
    with clalib.open(types_table) as t:
        assert len(t) == 38
        numbers = [r.number for r in t]
        assert 21 not in numbers and 30 not in numbers and len(numbers) == 38
        held = t[17]
        assert held.held and held.number == 17 and held["NUM"] == 170
        assert [r.number for r in t if r.held] == [17]
        assert [(r.number, r.held) for r in t.key("BYNUM").find(170)] == [(17, True)]   # reported in key order too
        assert t[5].as_dict() == next(r for r in t if r.number == 5).as_dict()
        for n in (21, 30, 0, -1, 41, 2**40):
            with pytest.raises(KeyError):
                t[n]
        with pytest.raises(KeyError):
            t[1]["NOSUCH"]


def model(recs, field):
    return sorted(recs, key=lambda r: (r[field], r.number))


def test_unique_key_find_and_ranges_follow_a_sorted_model(types_table):
    with clalib.open(types_table) as t:
        recs = list(t)
        k = t.key("BYNUM")
        order = [r.number for r in model(recs, "NUM")]
        assert [r.number for r in k] == order
        assert [r.number for r in reversed(k)] == order[::-1]
        for lo, hi in [(-10000, 100), (100, 200), (115, 116), (-1, -1), (400, 10**6), (None, 0), (0, None)]:
            want = [r.number for r in model(recs, "NUM")
                    if (lo is None or r["NUM"] >= lo) and (hi is None or r["NUM"] <= hi)]
            assert [r.number for r in k.range(lo, hi)] == want, (lo, hi)
            assert [r.number for r in reversed(k.range(lo, hi))] == want[::-1], (lo, hi)
        assert [r.number for r in k.find(-7000)] == [7]
        assert list(k.find(11)) == []


def test_key_without_case_and_of_two_fields(types_table):
    with clalib.open(types_table) as t:
        recs = list(t)
        name = t.key("byname")
        want = sorted(r.number for r in recs if r["NAME"].upper() == "MILLER")
        for probe in ("Miller", "miller", "MILLER"):
            assert [r.number for r in name.find(probe)] == want
            assert [r.number for r in reversed(name.find(probe))] == want[::-1]
        assert [r.number for r in name.find("")] == sorted(r.number for r in recs if r["NAME"] == "")
        when = t.key("BYWHEN")
        d = recs[3]["WHEN"]
        assert [r.number for r in when.find(d)] == sorted(r.number for r in recs if r["WHEN"] == d)
        assert [r.number for r in when.find((d, recs[3]["SMALL"]))] == [recs[3].number]
        # no date sorts first, its records by their second field
        nodate = sorted((r["SMALL"], r.number) for r in recs if r["WHEN"] is None)
        assert [r.number for r in when.find(None)] == [n for _, n in nodate]
        lo, hi = datetime.date(2000, 1, 1), datetime.date(2010, 12, 31)
        inside = sorted(((r["WHEN"], r["SMALL"], r.number) for r in recs
                         if r["WHEN"] is not None and lo <= r["WHEN"] <= hi))
        assert [r.number for r in when.range(lo, hi)] == [n for *_, n in inside]
        with pytest.raises(KeyError):
            t.key("NOSUCH")
        with pytest.raises(ValueError, match="component"):
            when.find((d, 1, 2))


def test_a_pass_sees_changes_made_while_it_runs(types_table):
    with clalib.open(types_table) as ro, clalib.open(types_table, mode="rw") as rw:
        it = iter(ro.key("BYNUM").range(100, 300))
        first = next(it)
        rw.update(first.number + 1, {"NUM": 10**6})   # moved out of the range ahead of the pass
        rest = [r["NUM"] for r in it]
        assert 10**6 not in rest and rest == sorted(rest)


def test_pandas_frame_values_and_dtypes(cla, types_table):
    pd = pytest.importorskip("pandas") if not os.environ.get("CI") else __import__("pandas")
    with clalib.open(types_table) as t:
        df = t.to_pandas()
        recs = list(t)
    assert list(df.index) == [r.number for r in recs] and df.index.name == "_record"
    dtypes = {c: str(d) for c, d in df.dtypes.items()}
    assert dtypes["NUM"] == dtypes["SMALL"] == dtypes["FLAG"] == dtypes["GRID[2][3]"] == "int64"
    assert dtypes["PRICE"] == "float64" and dtypes["WHEN"] == "datetime64[ns]"
    assert all(dtypes[c] == "object" for c in ("NAME", "AMOUNT", "AT", "CODE", "RAW", "TAGS[1]", "BIG"))
    # one column per exported column, in the CSV export's names
    header = export_rows(cla, types_table)[0]
    assert [c for c in df.columns if "[" not in c] == [c for c in header if not isinstance(header[c], list)]
    for r, (_, row) in zip(recs, df.iterrows()):
        assert row["NAME"] == r["NAME"] and row["AMOUNT"] == r["AMOUNT"] or (row["AMOUNT"] is None and r["AMOUNT"] is None)
        assert row["GRID[2][1]"] == r["GRID"][1][0] and row["TAGS[3]"] == r["TAGS"][2]
        assert (pd.isna(row["WHEN"]) if r["WHEN"] is None else row["WHEN"].date() == r["WHEN"])
        assert row["PRICE"] == r["PRICE"] and row["AT"] == r["AT"] and row["RAW"] == r["RAW"]


def test_open_refuses_what_is_not_a_table(tmp_path):
    fifo = tmp_path / "f.dat"
    os.mkfifo(fifo)
    bad = tmp_path / "bad.dat"
    bad.write_bytes(b"X" * 200)
    cases = [(tmp_path / "none.dat", clalib.FileError, 8), (fifo, clalib.FileError, 8),
             (tmp_path, clalib.FileError, 8), (bad, clalib.Corrupted, 15)]
    for path, cls, code in cases:
        with pytest.raises(cls) as e:
            clalib.open(path)
        assert e.value.code == code and e.value.name == {8: "ERR_OPEN", 15: "ERR_FILE_CORRUPTED"}[code]
        assert isinstance(e.value, clalib.Error) and str(path) in str(e.value)
    with pytest.raises(ValueError):
        clalib.open(bad, mode="w")
    with pytest.raises(ValueError):
        clalib.open(bad, encoding="no-such-set")


def test_closed_table_and_help(types_table):
    t = clalib.open(types_table)
    assert "ro" in repr(t)
    t.close()
    assert t.closed
    with pytest.raises(ValueError):
        len(t)
    text = __import__("pydoc").render_doc(clalib)
    for word in ("clalib.open", "to_pandas", "KeyViolation", "Threads"):
        assert word in text


def test_a_table_cut_inside_a_record_reads_up_to_it_then_raises(types_table):
    os.truncate(types_table, os.path.getsize(types_table) - 10)    # record 40 is no longer whole
    with clalib.open(types_table) as t:
        seen = []
        with pytest.raises(clalib.FileError) as e:
            for r in t:
                seen.append(r.number)
        assert e.value.code == 4 and "record 40" in str(e.value)
        assert len(seen) == 37 and seen[-1] == 39
        with pytest.raises(clalib.FileError):
            t[40]
        with pytest.raises(clalib.FileError):
            t.to_pandas()
        assert [r.number for r in t.key("BYNUM").find(390)] == [39]

"""Writing: values of every type round-trip and the table checks clean;
refusals of every kind leave the files byte for byte as they were."""
import datetime
import threading
from decimal import Decimal

import pytest

import clalib
from conftest import check_clean, export_rows, family_bytes

NEW = {"NUM": 1037, "NAME": "Zoé ñ", "SMALL": -32768, "FLAG": 255, "PRICE": -1.5e-300,
       "AMOUNT": Decimal("-1234567.89"), "WHEN": datetime.date(2099, 12, 30),
       "AT": datetime.time(23, 59, 59, 990000), "CODE": "12-345", "RAW": b"\x00\x01\x02",
       "GRID": [[1, 2, 3], [4, 5, -6]], "TAGS": ["a", "", "ÄÖÜ"], "BIG": Decimal("-9999999999999999999")}


def test_add_update_delete_round_trip_and_check_clean(cla, types_table):
    with clalib.open(types_table, mode="rw") as t:
        n = t.add(NEW)
        assert n == 21                                  # the table reuses a freed slot
        assert t[n].as_dict() == NEW
        t.update(n, {"AMOUNT": Decimal("13.00"), "WHEN": None, "AT": None, "name": "New"})
        got = t[n]
        assert got["AMOUNT"] == Decimal("13") and got["WHEN"] is None and got["AT"] is None
        assert got["NAME"] == "New" and got["GRID"] == NEW["GRID"]   # the fields not given stay
        m = t.add({"NUM": 1038, "AMOUNT": 5})                         # the rest empty
        assert t[m]["NAME"] == "" and t[m]["WHEN"] is None and t[m]["AMOUNT"] == Decimal("5")
        t.delete(5)
        with pytest.raises(KeyError):
            t[5]
        assert [r.number for r in t.key("BYNUM").find(1037)] == [n]
        assert [r.number for r in t.key("BYNAME").find("NEW")] == [n]
        assert len(t) == 39
    check_clean(cla, types_table)
    rows = {r["NUM"]: r for r in export_rows(cla, types_table)}
    assert rows[1037]["NAME"] == "New" and rows[1037]["AMOUNT"] == Decimal("13.00")


REFUSED = [
    ({"SMALL": 40000}, "SHORT holds -32768 to 32767"),
    ({"FLAG": 256}, "BYTE holds 0 to 255"),
    ({"FLAG": True}, "takes an int"),
    ({"NUM": 2**63}, "NUM"),
    ({"NUM": "12"}, "takes an int"),
    ({"PRICE": "1.5"}, "takes a float"),
    ({"NAME": "x" * 13}, "13 bytes are more than its 12"),
    ({"NAME": "€"}, "cp437 cannot hold"),
    ({"NAME": 5}, "takes a str"),
    ({"AMOUNT": Decimal("1.234")}, "keeps 2 digit(s) after the point"),
    ({"AMOUNT": Decimal("12345678")}, "too large"),
    ({"AMOUNT": 1.5}, "decimal.Decimal or an int"),
    ({"AMOUNT": Decimal("NaN")}, "not a number"),
    ({"WHEN": datetime.date(1700, 1, 1)}, "YYYY-MM-DD"),
    ({"WHEN": datetime.datetime(2000, 1, 1)}, "datetime.date"),
    ({"WHEN": "2000-01-01"}, "datetime.date"),
    ({"AT": datetime.time(1, 2, 3, 1)}, "hundredths"),
    ({"RAW": b"\x00"}, "exactly 3 bytes"),
    ({"GRID": [1, 2, 3]}, "list of 2"),
    ({"GRID": [[1, 2, 3], [4, 5, 70000]]}, "GRID[2][3]: value 70000"),
    ({"TAGS": ["a", "b"]}, "list of 3"),
]


@pytest.mark.parametrize("values,why", REFUSED, ids=[repr(v) for v, _ in REFUSED])
def test_a_value_that_does_not_fit_is_refused_naming_field_and_value(types_table, values, why):
    before = family_bytes(types_table)
    (field, value), = values.items()
    with clalib.open(types_table, mode="rw") as t:
        for write in (lambda: t.add(values), lambda: t.update(3, values)):
            with pytest.raises(ValueError) as e:
                write()
            assert field in str(e.value) and why in str(e.value)
            if not isinstance(value, list):
                assert repr(value)[:40] in str(e.value)
    assert family_bytes(types_table) == before


def test_engine_refusals_leave_the_files_as_they_were(types_table):
    before = family_bytes(types_table)
    with clalib.open(types_table, mode="rw") as t:
        with pytest.raises(clalib.KeyViolation) as e:
            t.add({"NUM": 10})
        assert e.value.code == 17 and e.value.name == "ERR_KEYVIOL" and "BYNUM" in str(e.value)
        with pytest.raises(clalib.KeyViolation):
            t.update(2, {"NUM": 10})
        with pytest.raises(clalib.Locked) as e:
            t.update(17, {"NUM": 5})                     # held by another program
        assert e.value.code == 16 and "held" in str(e.value)
        with pytest.raises(clalib.Locked):
            t.delete(17)
        for n in (21, 0, 99):
            with pytest.raises(KeyError):
                t.delete(n)
            with pytest.raises(KeyError):
                t.update(n, {"NUM": 1})
        with pytest.raises(KeyError):
            t.add({"NOSUCH": 1})
    with clalib.open(types_table) as t:
        with pytest.raises(clalib.ReadOnly):
            t.add({"NUM": 5})
        with pytest.raises(clalib.ReadOnly):
            t.delete(1)
    assert family_bytes(types_table) == before


def test_a_missing_key_file_refuses_writes(types_table):
    import os
    os.remove(types_table[:-4] + ".k02")
    with clalib.open(types_table, mode="rw") as t:
        assert len(list(t)) == 38
        with pytest.raises(clalib.FileError, match="k02 is missing"):
            t.add({"NUM": 5})
        with pytest.raises(clalib.FileError, match="k02 is missing"):
            t.key("BYNAME")
        assert [r.number for r in t.key("BYNUM").find(170)] == [17]


def test_threads_share_one_table_and_read_others(cla, types_table, big_table):
    """Several threads on one table object (serialised by it), on objects
    of their own of the same table and on other tables at once: every add
    lands, every pass reads whole."""
    with clalib.open(big_table) as b:
        whole = [r.as_dict() for r in b]
    errors = []
    with clalib.open(types_table, mode="rw") as t, clalib.open(big_table) as shared:
        def adder(base):
            try:
                for i in range(50):
                    t.add({"NUM": base + i, "NAME": f"T{base}"})
            except Exception as e:          # noqa: BLE001 - reported below
                errors.append(e)

        def own_adder(base):
            """An object of its own on the same table: its updates run
            beside the shared object's."""
            try:
                with clalib.open(types_table, mode="rw") as mine:
                    for i in range(50):
                        n = mine.add({"NUM": base + i, "NAME": f"T{base}"})
                        mine.update(n, {"SMALL": i})
            except Exception as e:          # noqa: BLE001
                errors.append(e)

        def reader():
            try:
                for _ in range(3):
                    assert [r.as_dict() for r in shared] == whole
                    with clalib.open(big_table) as own:
                        assert len(own) == len(whole)
                        assert [r["NUMBER"] for r in own.key("BYNUMBER").range(100, 120)] == list(range(100, 121))
            except Exception as e:          # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=adder, args=(10**5 * (k + 1),)) for k in range(4)]
        threads += [threading.Thread(target=own_adder, args=(10**5 * (k + 1),)) for k in range(4, 6)]
        threads += [threading.Thread(target=reader) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert errors == []
        assert len(t) == 38 + 300
        for k in range(6):
            assert len(list(t.key("BYNAME").find(f"T{10**5 * (k + 1)}"))) == 50
    check_clean(cla, types_table)


ADDER = r"""
import sys, clalib
path, base = sys.argv[1], int(sys.argv[2])
done = []
with clalib.open(path, mode="rw") as t:
    for i in range(150):
        done.append((base + i, t.add({"NUM": base + i, "NAME": "P%d" % base})))
        if i % 10 == 0:
            t.update(done[-1][1], {"SMALL": i})
print(" ".join("%d:%d" % d for d in done))
"""


def test_other_processes_write_while_this_one_reads_and_writes(cla, types_table):
    """Two other processes add and update through the module while this
    one passes over the keys and adds too: every acknowledged record is
    found through its key by its own (value, number) pair."""
    import os
    import subprocess
    import sys
    env = dict(os.environ)
    procs = [subprocess.Popen([sys.executable, "-c", ADDER, types_table, str(b)], stdout=subprocess.PIPE,
                              text=True, env=env) for b in (200000, 300000)]
    acknowledged = {}
    early = clalib.open(types_table)     # its header is read before the others add
    with clalib.open(types_table, mode="rw") as t:
        for i in range(100):
            acknowledged[400000 + i] = t.add({"NUM": 400000 + i})
            nums = [r["NUM"] for r in t.key("BYNUM").range(0, 10**6)]
            assert nums == sorted(nums) and len(nums) == len(set(nums))
            assert [r.number for r in t.key("BYNUM").find(400000 + i)] == [acknowledged[400000 + i]]
    for p in procs:
        out, _ = p.communicate(timeout=120)
        assert p.returncode == 0
        acknowledged.update({int(v): int(n) for v, n in (pair.split(":") for pair in out.split())})
    with early, clalib.open(types_table) as t:
        for table in (t, early):
            key = table.key("BYNUM")
            for value, number in acknowledged.items():
                assert [r.number for r in key.find(value)] == [number]
        assert len(t) == len(early) == 38 + 400
    check_clean(cla, types_table)


def table_files(path):
    """The table's own files (a journal beside them comes and goes)."""
    return {n: b for n, b in family_bytes(path).items() if not n.endswith(".jnl")}


def test_a_transaction_is_all_or_nothing(cla, types_table):
    before = table_files(types_table)
    with clalib.open(types_table, mode="rw") as t:
        with pytest.raises(RuntimeError):
            with t.transaction():
                n = t.add({"NUM": 1037, "NAME": "New"})
                t.update(n, {"AMOUNT": Decimal("13.00")})
                t.delete(5)
                assert t[n]["AMOUNT"] == Decimal("13.00") and len(t) == 38   # its own changes are seen
                raise RuntimeError("the block fails")
        assert table_files(types_table) == before                          # nothing of it stays
        assert t[5]["NUM"] == 50 and not list(t.key("BYNUM").find(1037))
        with t.transaction():
            n = t.add({"NUM": 1037, "NAME": "New"})
            with pytest.raises(clalib.KeyViolation):
                t.add({"NUM": 1037})                  # one failed call is taken back alone
            t.update(n, {"AMOUNT": Decimal("13.00")})
            t.delete(5)
            with pytest.raises(clalib.Error, match="open already"):
                t.transaction().__enter__()
        assert [r.number for r in t.key("BYNUM").find(1037)] == [n] and 5 not in [r.number for r in t]
    check_clean(cla, types_table)
    with clalib.open(types_table) as t:
        with pytest.raises(clalib.ReadOnly):
            t.transaction().__enter__()


def test_other_threads_wait_for_a_transaction_of_the_same_object(types_table):
    with clalib.open(types_table, mode="rw") as t:
        seen = []
        started = threading.Event()

        def other():
            started.set()
            seen.append(len(t))                        # waits for the block's end

        with t.transaction():
            t.add({"NUM": 5000})
            th = threading.Thread(target=other)
            th.start()
            started.wait()
            th.join(0.2)
            assert th.is_alive() and seen == []
            t.add({"NUM": 5001})
        th.join()
        assert seen == [40]

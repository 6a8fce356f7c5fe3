#!/bin/sh
# The main job: builds a Release tree, writes the sample tables with our own
# code, and runs the tools on them: cla first (list, describe, export, query,
# check, prove an export, repair a key), then the older single-purpose
# tools. Run from anywhere inside a clone.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
bin=$root/build/release
PATH=$bin/tools/cla:$bin/tools/mksample:$bin/tools/datinfo:$bin/tools/keytree:$bin/tools/keycheck:$bin/demo:$PATH
export PATH

# The command as one would type it: arguments with blanks in quotes.
show() {
  line='$'
  for a in "$@"; do
    case $a in
      *[!A-Za-z0-9_./,=:%+-]* | '') line="$line \"$a\"" ;;
      *) line="$line $a" ;;
    esac
  done
  echo "$line"
}

run() {
  show "$@"
  "$@"
  echo
}

# A command whose failure is the point of showing it.
run_fails() {
  show "$@"
  "$@" || echo "(exit status $?)"
  echo
}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLA_TESTS=OFF >/dev/null
cmake --build build/release

echo
rm -rf out/sample
run mksample out/sample
cd out/sample

# What is there, what one table holds, its records as CSV.
run cla ls .
run cla info orders.dat
run cla export orders.dat --fields NUMBER,CUSTOMER,DATE,AMOUNT,CUSTNO --record-number

# SQL where the tables lie: a key range, a join with the customer table
# brought from a DOS machine (upper-case names, text in code page 850), and
# an update that the key files follow.
run cla sql orders.dat "SELECT NUMBER, CUSTOMER, AMOUNT FROM orders WHERE NUMBER BETWEEN 1003 AND 1005" -f table
run cla guess-encoding CUSTOMER.DAT
run cla sql orders.dat CUSTOMER.DAT --as customers --encoding cp850 -f table \
  "SELECT o.NUMBER, c.NAME, c.CITY FROM orders o JOIN customers c ON c.CUSTNO = o.CUSTNO WHERE o.NUMBER BETWEEN 1001 AND 1003"
run cla sql orders.dat "UPDATE orders SET STATUS = 2 WHERE NUMBER = 1004"
run cla check orders.dat

# The whole folder into one SQLite database, with a manifest, and the proof
# that the database holds every record as the tables do.
run cla export . -f sqlite -o all.db --record-number --encoding cp850 --manifest all.json
run cla verify orders.dat all.db
run cla verify CUSTOMER.DAT all.db --encoding cp850

# A key file lost and rebuilt from the records.
echo '$ rm orders.k02'
rm orders.k02
echo
run_fails cla check orders.dat
run cla rebuild orders.dat --key 2 --no-backup
run cla check orders.dat

# The older tools: isamtest fills tst.dat through the object layer; datinfo
# dumps a header, keytree prints a key tree, keycheck checks and rebuilds.
echo '$ echo 5 | isamtest'
echo 5 | isamtest
echo
run datinfo tst.dat
run keytree tst.k01
run keycheck tst.dat
run datinfo orders.dat
run keytree orders.k01
run keycheck orders.dat

// The table the journal target works on, made the same way by the target
// and by the seed writer: a small table with two keys whose update (records
// added, one rewritten, one deleted, as one unit) is captured as the bytes of
// every file before and after it and as the journal the update left, put
// back to pending (the done mark undone), as if the program had stopped
// just before marking it done.
#pragma once
#include <string>
#include <vector>

namespace fz {

struct JournalCase {
  std::vector<std::string> names;   // file names inside the folder: t.dat, t.k01, t.k02
  std::vector<std::string> before;  // each file's bytes before the update
  std::vector<std::string> after;   // and after it
  std::string journal;              // the pending journal of the update
};

// Builds the case in folder dir (which it leaves holding the files as after
// the update, and t.jnl). Aborts when the engine refuses a step.
JournalCase make_journal_case(const std::string &dir);

// Puts the head's total length (bytes 8..11) to the journal's size.
void journal_fix_length(std::string &j);
// Makes the checksum anew in the head and the trailer (and the trailer's
// magic), so that a change elsewhere is judged on its own merits.
void journal_reseal(std::string &j);

} // namespace fz

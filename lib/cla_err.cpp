/*
** cla_err.cpp: the engine's error codes and their texts. The text of a code
** is its symbolic name; the last entry stands for every unknown code.
*/
#include "cla_int.h"

extern "C" {

const str_errdef err_list[22] = {
    {"ERR_NONE", ERR_NONE, 0},
    {"ERR_INVALID_DATE", ERR_INVALID_DATE, 0},
    {"ERR_INVALID_TIME", ERR_INVALID_TIME, 0},
    {"ERR_INVALID_POINTER", ERR_INVALID_POINTER, 0},
    {"ERR_READ", ERR_READ, 0},
    {"ERR_LOCK_FAIL", ERR_LOCK_FAIL, 0},
    {"ERR_UNLOCK_FAIL", ERR_UNLOCK_FAIL, 0},
    {"ERR_MEM", ERR_MEM, 0},
    {"ERR_OPEN", ERR_OPEN, 0},
    {"ERR_CLOSE", ERR_CLOSE, 0},
    {"ERR_NOT_FOUND", ERR_NOT_FOUND, 0},
    {"ERR_ACCESS", ERR_ACCESS, 0},
    {"ERR_WRITE", ERR_WRITE, 0},
    {"ERR_DELETED", ERR_DELETED, 0},
    {"ERR_TOO_SMALL", ERR_TOO_SMALL, 0},
    {"ERR_FILE_CORRUPTED", ERR_FILE_CORRUPTED, 0},
    {"ERR_LOCKED", ERR_LOCKED, 0},
    {"ERR_KEYVIOL", ERR_KEYVIOL, 0},
    {"ERR_UNDO_FAIL", ERR_UNDO_FAIL, 0},
    {"ERR_JOURNAL", ERR_JOURNAL, 0},
    {"ERR_TXN", ERR_TXN, 0},
    {"ERR_UNDEFINED", ERR_UNDEFINED, 0},
};

/* Copies the text of err into s (len bytes: at most len - 1 characters, the
** rest of the buffer zero-filled). Returns the length of the whole text plus
** 1 whether or not it fitted, so a call with a null s tells the size needed. */
int16_t cla_errstring(int16_t err, char *s, int16_t len) {
  const int last = static_cast<int>(sizeof err_list / sizeof err_list[0]) - 1;
  int i = 0;
  while (i < last && err_list[i].err != err) ++i;
  const char *text = err_list[i].s;
  size_t n = std::strlen(text);
  if (s && len > 0) {
    size_t room = static_cast<size_t>(len) - 1;
    size_t k = n < room ? n : room;
    std::memcpy(s, text, k);
    std::memset(s + k, 0, room - k + 1);
  }
  return static_cast<int16_t>(n + 1);
}

} // extern "C"

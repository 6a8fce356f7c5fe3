# Makes the Windows zip: the programs, the static libraries with their
# headers (for building other programs with mingw-w64), the README with the
# pages it links (docs/*.md and their figures) and the
# licence texts of what is linked into them (the GCC runtime with its runtime library
# exception, the mingw-w64 runtime and its thread library, SQLite's notice).
# Run by the `zip` target:
#   cmake -DSTAGE=dir -DZIP=file -DPROGRAMS="a.exe|b.exe" -DLIBRARIES="a.a|b.a"
#         -DHEADERS="a.h|b.h" -DREADME=README.md -DDOCS=docs -DSQLITE_HEADER=sqlite3.h
#         -P windows-zip.cmake
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/licences)
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")
string(REPLACE "|" ";" HEADERS "${HEADERS}")
file(COPY ${PROGRAMS} DESTINATION ${STAGE})
file(COPY ${LIBRARIES} DESTINATION ${STAGE}/lib)
file(COPY ${HEADERS} DESTINATION ${STAGE}/include/clalib)
file(COPY ${README} DESTINATION ${STAGE})
if(DOCS)
  file(GLOB pages ${DOCS}/*.md ${DOCS}/*.png)
  file(COPY ${pages} DESTINATION ${STAGE}/docs)
endif()

set(licences
  "/usr/share/doc/gcc-mingw-w64-base/copyright|gcc-runtime.txt"
  "/usr/share/common-licenses/GPL-3|GPL-3.txt"
  "/usr/share/doc/mingw-w64-common/copyright|mingw-w64-runtime.txt")
foreach(pair ${licences})
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "licence text ${from} is missing")
  endif()
  configure_file(${from} ${STAGE}/licences/${to} COPYONLY)
endforeach()

# SQLite's own notice: the comment at the top of its header.
if(SQLITE_HEADER)
  file(READ ${SQLITE_HEADER} head LIMIT 600)
  string(FIND "${head}" "*****" cut)
  string(SUBSTRING "${head}" 0 ${cut} notice)
  file(STRINGS ${SQLITE_HEADER} version REGEX "^#define SQLITE_VERSION ")
  file(WRITE ${STAGE}/licences/sqlite.txt "SQLite, linked into cla.exe\n${version}\n\n${notice}\n")
endif()

file(WRITE ${STAGE}/licences/README.txt
  "The programs are linked statically. Inside them are:\n"
  "- the GCC runtime (libgcc, libstdc++): GPL 3 with the GCC Runtime Library Exception (gcc-runtime.txt, GPL-3.txt);\n"
  "- the mingw-w64 runtime and winpthreads: the permissive licences in mingw-w64-runtime.txt;\n"
  "- SQLite (cla.exe only): public domain (sqlite.txt).\n")

get_filename_component(stage_name ${STAGE} NAME)
get_filename_component(stage_parent ${STAGE} DIRECTORY)
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${stage_name}
  WORKING_DIRECTORY ${stage_parent} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "making ${ZIP} failed")
endif()

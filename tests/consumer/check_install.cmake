# Installs the build tree into a fresh prefix, then builds the consumer
# project against it twice: with find_package(clalib), and the C program
# alone with the flags pkg-config gives. Runs every program it built.
# Expects BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR, C_COMPILER, CXX_COMPILER,
# C_LINKER (the driver that links the C program), GENERATOR and FLAGS (extra
# compile and link flags, e.g. the sanitizers).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/clalib/clalib.h include/clalib/cla_io.h include/clalib/claobj.h
          include/clalib/isamfile.h include/clalib/filters.h bin/isamtest
          ${LIBDIR}/pkgconfig/clalib.pc ${LIBDIR}/cmake/clalib/clalibConfig.cmake
          bin/cla share/man/man1/cla.1 share/man/man1/datinfo.1 share/man/man1/keytree.1
          share/man/man1/keycheck.1 share/man/man1/isamtest.1 share/bash-completion/completions/cla)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
foreach(exe engine_user objects_user)
  run(${WORK_DIR}/build/${exe})
  if(NOT LAST_OUT STREQUAL "ERR_OPEN\n")
    message(FATAL_ERROR "${exe} printed '${LAST_OUT}'")
  endif()
endforeach()

find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config not found: the pkg-config build is skipped")
  return()
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs clalib)
string(STRIP "${LAST_OUT}" pcflags)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
run(${C_COMPILER} ${extra} ${pcflags} -c ${SOURCE_DIR}/engine_user.c -o ${WORK_DIR}/engine_user_pc.o)
run(${C_LINKER} ${extra} ${WORK_DIR}/engine_user_pc.o ${pcflags} -o ${WORK_DIR}/engine_user_pc)
run(${WORK_DIR}/engine_user_pc)
if(NOT LAST_OUT STREQUAL "ERR_OPEN\n")
  message(FATAL_ERROR "engine_user_pc printed '${LAST_OUT}'")
endif()
